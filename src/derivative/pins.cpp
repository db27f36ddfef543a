/*
 * Gathers the pins of many manifests into one and writes the result as JSON. Pins with the same
 * asset, version and source hash share one entry, to which later usages and derivatives are added
 * if new; Manifest sorts copies of these lists on the way out. Add, AddUse and Manifest of the
 * collector hold its mutex throughout, while the free Add and Manifest also accept a null
 * collector. The WriteJSON overloads nest: manifest, then pin, then derivative.
 */
#include "derivative/pins.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>
#include <utility>

namespace ozt::derivative {

// Asset "a", version "v2" and hash "9f" give "a|v2|9f". The source's key, MIME type and file name
// play no part: of pins that differ only there, the collector keeps the source record that came
// first.
std::string pinKey(std::string_view assetID, std::string_view versionID, std::string_view sha256) {
  std::string key;
  key.reserve(assetID.size() + versionID.size() + sha256.size() + 2);
  key.append(assetID).append("|").append(versionID).append("|").append(sha256);
  return key;
}

std::string pinKey(const AssetPin& pin) {
  return pinKey(pin.AssetID, pin.VersionID, pin.Source.SHA256);
}

// An empty media with "image/webp", "100vw", "1:1" and "webp" gives "|image/webp|100vw|1:1|webp".
// Width is left out, so two widths of one format can get the same text.
std::string derivativeSortKey(const DerivativeInfo& info) {
  return info.Media + "|" + info.ContentType + "|" + info.Sizes + "|" + info.AspectRatio + "|" +
         info.Format;
}

// The first of equal usages wins and order is kept; repeats already inside `into` go too. `seen`
// holds views into both arguments, so `into` may be replaced only after the last lookup.
void mergeUsages(std::vector<AssetUsage>& into, const std::vector<AssetUsage>& add) {
  std::set<std::pair<std::string_view, std::string_view>> seen;
  std::vector<AssetUsage> merged;
  merged.reserve(into.size() + add.size());
  auto keep = [&](const AssetUsage& usage) {
    if (seen.emplace(usage.PayloadID, usage.JSONPath).second) merged.push_back(usage);
  };
  for (const AssetUsage& usage : into) keep(usage);
  for (const AssetUsage& usage : add) keep(usage);
  into = std::move(merged);
}

// Works like mergeUsages, but Key alone decides equality: a later record with the same key is
// dropped whole, even if its URL or size differs.
void mergeDerivatives(std::vector<DerivativeInfo>& into, const std::vector<DerivativeInfo>& add) {
  std::set<std::string_view> seen;
  std::vector<DerivativeInfo> merged;
  merged.reserve(into.size() + add.size());
  auto keep = [&](const DerivativeInfo& info) {
    if (seen.insert(info.Key).second) merged.push_back(info);
  };
  for (const DerivativeInfo& info : into) keep(info);
  for (const DerivativeInfo& info : add) keep(info);
  into = std::move(merged);
}

namespace {

std::string usageIdentity(const AssetUsage& usage) {
  std::string id;
  id.reserve(usage.PayloadID.size() + 1 + usage.JSONPath.size());
  id.append(usage.PayloadID).push_back('\0');
  id.append(usage.JSONPath);
  return id;
}

}  // namespace

// Indexes what the pin already holds but leaves its lists as given; `repeats` only records that a
// usage or key occurs twice, and the first merge does the cleaning up.
PinCollector::heldPin::heldPin(AssetPin stored) : pin(std::move(stored)) {
  for (const AssetUsage& usage : pin.UsedBy) {
    repeats |= !usages.insert(usageIdentity(usage)).second;
  }
  for (const DerivativeInfo& info : pin.Derivatives) {
    repeats |= !derivatives.insert(info.Key).second;
  }
}

void PinCollector::heldPin::merge(const std::vector<AssetUsage>& usedBy,
                                  const std::vector<DerivativeInfo>& derived) {
  if (repeats) {
    // Rare: only a manifest built by hand repeats a usage or derivative within one pin.
    std::vector<AssetUsage> keptUsages = std::move(pin.UsedBy);
    std::vector<DerivativeInfo> keptDerivatives = std::move(pin.Derivatives);
    pin.UsedBy.clear();
    pin.Derivatives.clear();
    usages.clear();
    derivatives.clear();
    // Must be false before the nested call, or that call would enter this branch again without
    // end. It puts the old entries back into the emptied lists, each once, before the new ones
    // follow below.
    repeats = false;
    merge(keptUsages, keptDerivatives);
  }
  for (const AssetUsage& usage : usedBy) {
    if (usages.insert(usageIdentity(usage)).second) pin.UsedBy.push_back(usage);
  }
  for (const DerivativeInfo& info : derived) {
    if (derivatives.insert(info.Key).second) pin.Derivatives.push_back(info);
  }
}

void PinCollector::Add(const AssetPinManifest& manifest) {
  std::lock_guard lock(mu_);
  // The first non-empty ID sticks; those of later manifests are ignored.
  if (releaseID_.empty()) releaseID_ = manifest.ReleaseID;
  for (const AssetPin& pin : manifest.Pins) {
    std::string key = pinKey(pin);
    auto it = pins_.find(key);
    if (it == pins_.end()) {
      pins_.emplace(std::move(key), heldPin(pin));
      continue;
    }
    it->second.merge(pin.UsedBy, pin.Derivatives);
  }
}

void PinCollector::AddUse(const AssetPin& identity, AssetUsage usage,
                          const std::vector<DerivativeInfo>& derivatives) {
  std::lock_guard lock(mu_);
  std::string key = pinKey(identity);
  auto it = pins_.find(key);
  if (it == pins_.end()) {
    // Only the identity fields are copied: usages or derivatives carried by `identity` are
    // ignored, and the merge below adds this use to empty lists.
    AssetPin fresh;
    fresh.AssetID = identity.AssetID;
    fresh.VersionID = identity.VersionID;
    fresh.Source = identity.Source;
    it = pins_.emplace(std::move(key), heldPin(std::move(fresh))).first;
  }
  it->second.merge({std::move(usage)}, derivatives);
}

AssetPinManifest PinCollector::Manifest() const {
  std::lock_guard lock(mu_);
  AssetPinManifest out;
  out.Type = std::string(kAssetPinsType);
  out.ReleaseID = releaseID_;
  out.Pins.reserve(pins_.size());
  // The map already orders pins by pin key.
  for (const auto& [key, held] : pins_) {
    // A copy is sorted, so the held pin keeps its order of arrival.
    AssetPin pin = held.pin;
    std::stable_sort(pin.UsedBy.begin(), pin.UsedBy.end(), [](const auto& a, const auto& b) {
      return std::tie(a.PayloadID, a.JSONPath) < std::tie(b.PayloadID, b.JSONPath);
    });
    // Width is compared as a number, so 640 comes before 1280, where text would put "1280" first.
    // Records equal in all six fields keep the order they arrived in.
    std::stable_sort(pin.Derivatives.begin(), pin.Derivatives.end(),
                     [](const DerivativeInfo& a, const DerivativeInfo& b) {
                       // Field by field rather than on the joined text, so that an empty
                       // media condition sorts first even against one starting with "(",
                       // which is below "|".
                       return std::tie(a.Media, a.ContentType, a.Sizes, a.AspectRatio,
                                       a.Format, a.Width) <
                              std::tie(b.Media, b.ContentType, b.Sizes, b.AspectRatio,
                                       b.Format, b.Width);
                     });
    out.Pins.push_back(std::move(pin));
  }
  return out;
}

std::unique_ptr<PinCollector> NewPinCollector(std::string releaseID) {
  return std::make_unique<PinCollector>(std::move(releaseID));
}

void Add(PinCollector* collector, const AssetPinManifest& manifest) {
  if (collector != nullptr) collector->Add(manifest);
}

AssetPinManifest Manifest(const PinCollector* collector) {
  // The type is set even without a collector, so the result can be written like any other
  // manifest, with an empty release ID and no pins.
  if (collector == nullptr) return AssetPinManifest{std::string(kAssetPinsType), {}, {}};
  return collector->Manifest();
}

void WriteJSON(json::Writer& w, const DerivativeInfo& v) {
  w.beginObject();
  w.key("key").string(v.Key);
  w.key("url").string(v.URL);
  // Left out while empty, as for an object whose bytes haven't been made yet; media and sizes are
  // likewise written only when set, and the other fields always appear.
  if (!v.SHA256.empty()) w.key("sha256").string(v.SHA256);
  w.key("transformSha256").string(v.TransformSHA256);
  w.key("byteSize").integer(v.ByteSize);
  w.key("contentType").string(v.ContentType);
  w.key("aspectRatio").string(v.AspectRatio);
  w.key("strategy").string(v.Strategy);
  w.key("format").string(v.Format);
  if (!v.Media.empty()) w.key("media").string(v.Media);
  if (!v.Sizes.empty()) w.key("sizes").string(v.Sizes);
  w.key("width").integer(v.Width);
  w.key("height").integer(v.Height);
  w.key("encoderVersion").string(v.EncoderVersion);
  w.endObject();
}

void WriteJSON(json::Writer& w, const AssetPin& v) {
  w.beginObject();
  w.key("assetId").string(v.AssetID);
  w.key("versionId").string(v.VersionID);
  w.key("source").beginObject();
  w.key("key").string(v.Source.Key);
  w.key("sha256").string(v.Source.SHA256);
  w.key("byteSize").integer(v.Source.ByteSize);
  w.key("mime").string(v.Source.MIME);
  w.key("originalFilename").string(v.Source.OriginalFilename);
  w.endObject();
  w.key("usedBy").beginArray();
  for (const auto& usage : v.UsedBy) {
    w.beginObject();
    w.key("payloadId").string(usage.PayloadID);
    w.key("jsonPath").string(usage.JSONPath);
    w.endObject();
  }
  w.endArray();
  // An empty list is still written as an empty array, so usedBy and derivatives appear in every
  // pin.
  w.key("derivatives").beginArray();
  for (const auto& info : v.Derivatives) WriteJSON(w, info);
  w.endArray();
  w.endObject();
}

void WriteJSON(json::Writer& w, const AssetPinManifest& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("releaseId").string(v.ReleaseID);
  w.key("pins").beginArray();
  for (const auto& pin : v.Pins) WriteJSON(w, pin);
  w.endArray();
  w.endObject();
}

}  // namespace ozt::derivative
