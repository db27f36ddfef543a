/*
 * Turns full manifests into rows of table indexes and back again. Hold breaks a manifest into
 * texts, pin identities and derivative records, adds each to its table and queues the indexes;
 * Release takes rows off the front of that queue through rebuild, and Drop takes them off the
 * back. Both rely on payload numbers rising from front to back. An index is only good while its
 * table is kept, so the tables are emptied only when no row is left.
 */
#include "derivative/held_pins.h"

#include <algorithm>

namespace ozt::derivative {

namespace {

// Every field, so that records that differ anywhere stay apart.
std::string identityOf(const AssetPin& pin) {
  const PinnedSource& s = pin.Source;
  std::string id;
  // The NUL after each text keeps neighbours apart: without it, asset "a1" with version "2" and
  // asset "a" with version "12" would share one entry.
  for (const std::string* part : {&pin.AssetID, &pin.VersionID, &s.Key, &s.SHA256, &s.MIME,
                                  &s.OriginalFilename}) {
    id.append(*part).push_back('\0');
  }
  id.append(std::to_string(s.ByteSize));
  return id;
}

std::string identityOf(const DerivativeInfo& d) {
  std::string id;
  for (const std::string* part :
       {&d.Key, &d.URL, &d.SHA256, &d.TransformSHA256, &d.ContentType, &d.AspectRatio,
        &d.Strategy, &d.Format, &d.Media, &d.Sizes, &d.EncoderVersion}) {
    id.append(*part).push_back('\0');
  }
  id.append(std::to_string(d.ByteSize)).push_back('\0');
  id.append(std::to_string(d.Width)).push_back('\0');
  id.append(std::to_string(d.Height));
  return id;
}

}  // namespace

void HeldPins::Hold(size_t payload, const AssetPinManifest& manifest) {
  heldPayload held{payload, text(manifest.ReleaseID), {}};
  held.pins.reserve(manifest.Pins.size());
  for (const AssetPin& pin : manifest.Pins) {
    AssetPin identity;
    identity.AssetID = pin.AssetID;
    identity.VersionID = pin.VersionID;
    identity.Source = pin.Source;
    // The identity was built without UsedBy and Derivatives, so pins that differ only there share
    // an entry; rebuild copies that entry and fills both lists again from this row.
    heldPin h{identities_.add(identityOf(identity), identity), {}, {}};
    h.usedBy.reserve(pin.UsedBy.size());
    for (const AssetUsage& usage : pin.UsedBy) {
      h.usedBy.emplace_back(text(usage.PayloadID), text(usage.JSONPath));
    }
    h.derivatives.reserve(pin.Derivatives.size());
    for (const DerivativeInfo& info : pin.Derivatives) {
      h.derivatives.push_back(derivatives_.add(identityOf(info), info));
    }
    held.pins.push_back(std::move(h));
  }
  payloads_.push_back(std::move(held));
}

AssetPinManifest HeldPins::rebuild(const heldPayload& held) const {
  AssetPinManifest manifest{std::string(kAssetPinsType), texts_.values[held.releaseID], {}};
  manifest.Pins.reserve(held.pins.size());
  for (const heldPin& h : held.pins) {
    AssetPin pin = identities_.values[h.identity];
    pin.UsedBy.reserve(h.usedBy.size());
    for (const auto& [payloadID, path] : h.usedBy) {
      pin.UsedBy.push_back({texts_.values[payloadID], texts_.values[path]});
    }
    pin.Derivatives.reserve(h.derivatives.size());
    for (uint32_t d : h.derivatives) pin.Derivatives.push_back(derivatives_.values[d]);
    manifest.Pins.push_back(std::move(pin));
  }
  return manifest;
}

std::optional<size_t> HeldPins::Release(Context& ctx, size_t bound,
                                        const std::function<void(AssetPinManifest&)>& each) {
  size_t released = 0;
  while (!payloads_.empty() && payloads_.front().payload < bound) {
    // The context is looked at before the 1st, 1025th, 2049th payload of this call and so on. The
    // front one is still queued then, so its number is the first not handed on.
    if (released++ % 1024 == 0 && ctx.Done()) return payloads_.front().payload;
    AssetPinManifest manifest = rebuild(payloads_.front());
    payloads_.pop_front();
    each(manifest);
  }
  if (payloads_.empty()) {
    // Nothing waits: let the tables go with the last payload that used them.
    texts_ = {};
    identities_ = {};
    derivatives_ = {};
  }
  return std::nullopt;
}

void HeldPins::Drop(size_t payload) {
  while (!payloads_.empty() && payloads_.back().payload >= payload) payloads_.pop_back();
}

}  // namespace ozt::derivative
