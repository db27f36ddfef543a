// A payload in two steps, and the image work apart. Planning walks the payload, decides every
// derivative each demand needs and asks the store which exist (no image is read for those);
// the missing ones go to a DeferredImages, which a build shares across all its payloads so
// that each source is decoded once per build. Assembly then builds the records, image
// objects and pins in the payload's own order: none of it depends on pixels, so the payload
// is final before its images are made. FulfillPayload does one payload's work at once.
#include "derivative/planner.h"

#include <map>
#include <optional>

#include "compiler/text.h"
#include "dam/source_digests.h"
#include "derivative/deferred_images.h"
#include "platform/ascii_text.h"
#include "platform/mime.h"
#include "storage/digest.h"
#include "storage/errors.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

namespace {

using compiler::trimSpace;

// An empty digest stays empty, so a stored object without a recorded digest gives no value instead
// of a bare "sha256:".
std::string withSHAPrefix(std::string_view hex) {
  if (hex.empty() || hex.starts_with("sha256:")) return std::string(hex);
  return "sha256:" + std::string(hex);
}

// Trimming comes first, so " sha256:ab" and "ab" both give "ab" and lead to the same transform
// hash.
std::string stripSHAPrefix(std::string_view sha) {
  sha = trimSpace(sha);
  if (sha.starts_with("sha256:")) sha.remove_prefix(7);
  return std::string(sha);
}

struct Settings {
  std::string base;
  std::string release;
  std::string encoder;
  std::string strategy;
  std::vector<std::string> formats;
  float quality = kDefaultQuality;
  int roundedQuality = 82;
  int threads = 0;
};

Settings withDefaults(const Planner& p) {
  Settings s;
  s.base = p.PublicBaseURL;
  s.release = p.ReleaseID.empty() ? std::string(kDefaultReleaseID) : p.ReleaseID;
  s.encoder = p.EncoderVersion.empty() ? std::string(kDefaultEncoderVersion) : p.EncoderVersion;
  s.strategy = p.Strategy.empty() ? std::string(kStrategyCenterCrop) : p.Strategy;
  s.formats = p.Formats.empty() ? std::vector<std::string>{"webp"} : p.Formats;
  s.quality = p.Quality > 0 ? p.Quality : kDefaultQuality;
  // Only the rounded number enters the transform hash, so 81.6 and 82.4 both count as 82 and share
  // keys; 82.5 rounds away from zero to 83.
  s.roundedQuality = static_cast<int>(std::lround(s.quality));
  s.threads = p.Threads;
  return s;
}

std::string formatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// One place a derivative is used: the output's own view of a (possibly shared) object.
struct DerivativeUse {
  std::string key;
  std::string ratioText;
  std::string media;
  std::string sizes;
  int width = 0;
  int height = 0;
};

// What walk learned about one demand, kept for assemble. Either `passthrough` is set or `uses` is
// filled, not both. `slot` points into the parsed payload, so that tree must outlive the plan and
// keep its shape until assemble has run.
struct DemandPlan {
  json::Value* slot = nullptr;
  std::string path;
  compiler::ResolvedAssetDemand demand;
  std::optional<DerivativeInfo> passthrough;
  std::vector<std::vector<DerivativeUse>> uses;  // per output, widths ascending
};

// The work on one payload: walk must succeed before assemble is called, and assemble runs once.
// The object holds references to the store, the context and the shared images, so it must not
// outlive them.
class planState {
 public:
  planState(const Planner& planner, Context& ctx, std::string payloadID, DeferredImages& images,
            size_t payload)
      : settings_(withDefaults(planner)),
        store_(*planner.Store),
        ctx_(ctx),
        payloadID_(std::move(payloadID)),
        images_(images),
        payload_(payload),
        pins_(settings_.release) {}

  // Goes depth first and builds the path on the way down: a demand in the first item of member "a"
  // gets "$.a[0]". The first error ends the walk. Nothing in the tree is changed here, which keeps
  // the collected slot pointers valid.
  Status walk(json::Value& value, const std::string& path) {
    if (value.isObject()) {
      const json::Value* type = value.find("$type");
      if (type != nullptr && type->isString() && type->asString() == compiler::kAssetDemandType) {
        // The walk does not go into a demand's own members, so no slot lies inside another.
        return planDemand(value, path);
      }
      for (auto& member : value.asObject()) {
        if (auto ok = walk(member.value, path + "." + member.name); !ok) return ok;
      }
      return {};
    }
    if (value.isArray()) {
      auto& items = value.asArray();
      for (size_t i = 0; i < items.size(); ++i) {
        if (auto ok = walk(items[i], path + "[" + std::to_string(i) + "]"); !ok) return ok;
      }
    }
    return {};
  }

  // Works through the demands in walk order and reads only their decoded copies, because writing a
  // slot destroys the demand that stood there. No step here asks the store or needs pixels;
  // digests and sizes of objects not yet made are still unset in the result.
  AssetPinManifest assemble() {
    for (DemandPlan& plan : demands_) {
      const auto& d = plan.demand;
      compiler::CorvaneImage image;
      image.Type = std::string(compiler::kImageType);
      image.AssetID = d.AssetID;
      image.VersionID = d.VersionID;
      image.Alt = d.Alt;
      std::vector<DerivativeInfo> written;
      if (plan.passthrough) {
        const DerivativeInfo& info = *plan.passthrough;
        written.push_back(info);
        // The record may stem from an earlier demand with the same key, so the dimensions and
        // sizes are taken from this demand.
        image.Fallback = {info.URL, d.Source.Width, d.Source.Height, info.ContentType};
        image.Sources.push_back({"", info.ContentType, info.URL, d.Slot.Sizes});
      } else {
        const DerivativeInfo* fallback = nullptr;
        for (size_t o = 0; o < plan.uses.size(); ++o) {
          std::string srcset;
          for (const DerivativeUse& use : plan.uses[o]) {
            DerivativeInfo info = recordFor(use);
            if (!srcset.empty()) srcset += ", ";
            // Builds entries such as "a.webp 400w, b.webp 800w"; the separator goes in only once
            // the text is non-empty.
            srcset += info.URL + " " + std::to_string(use.width) + "w";
            written.push_back(std::move(info));
          }
          // Each use of an output carries that output's media condition, so the first one speaks
          // for all; an output without widths has none to ask.
          image.Sources.push_back({plan.uses[o].empty() ? "" : plan.uses[o].front().media,
                                   "image/webp", srcset, d.Slot.Sizes});
        }
        // Runs only after `written` is complete, since a growing vector could move its elements
        // and leave `fallback` dangling. The strict comparison keeps the earlier output on a tie:
        // with 400 and 800 in the first and 800 in the second, the first output's 800 wins.
        for (const DerivativeInfo& info : written) {
          if (fallback == nullptr || info.Width > fallback->Width) fallback = &info;
        }
        if (fallback != nullptr) {
          image.Fallback = {fallback->URL, fallback->Width, fallback->Height,
                            fallback->ContentType};
        }
      }
      addPin(plan.path, written, d);
      // The record's own writer fixes the member set; parse it back as a plain object.
      auto value = json::Parse(compiler::ToJSON(image));
      // Slots do not nest, so replacing this one leaves the pointers of the remaining plans
      // intact.
      if (value) *plan.slot = std::move(*value);
    }
    return pins_.Manifest();
  }

  const Settings& settings() const { return settings_; }

 private:
  // Decides between passing the source through and planning one derivative per output and width.
  // The plan joins demands_ only when all its parts succeeded, so assemble does not meet a
  // half-planned demand.
  Status planDemand(json::Value& value, const std::string& path) {
    auto decoded = compiler::DecodeResolvedAssetDemand(value);
    if (!decoded) return Fail(Errorf("decode asset demand at {}: {}", path, decoded.error()));
    DemandPlan plan;
    plan.slot = &value;
    plan.path = path;
    plan.demand = std::move(*decoded);
    const auto& d = plan.demand;
    if (trimSpace(d.Source.Key).empty()) {
      return Fail(Errorf("asset demand at {} is missing source key", path));
    }
    int W = d.Source.Width, H = d.Source.Height;
    auto outputs = normalizedOutputs(d.Slot.Outputs, W, H);
    // One output with another ratio is enough to clear this: "original" beside "16:9" sends both
    // through planDerivative.
    bool allOriginal = true;
    for (const auto& o : outputs) {
      if (!EqualFoldASCII(trimSpace(o.AspectRatio), "original")) allOriginal = false;
    }
    // The file name is compared in lower case, so "Logo.SVG" passes through even when isSVGSource
    // does not recognise the source.
    if (isSVGSource(d.Source) || LowerASCII(d.Source.OriginalFilename).ends_with(".svg") ||
        allOriginal) {
      auto info = passthrough(d);
      if (!info) return Fail(info.error());
      plan.passthrough = std::move(*info);
      demands_.push_back(std::move(plan));
      return {};
    }
    for (const auto& output : outputs) {
      std::vector<DerivativeUse> uses;
      for (int requested : output.Widths) {
        auto use = planDerivative(d, output, requested);
        if (!use) return Fail(use.error());
        uses.push_back(std::move(*use));
      }
      plan.uses.push_back(std::move(uses));
    }
    demands_.push_back(std::move(plan));
    return {};
  }

  // Computes the key first, then looks for it in ever more costly places: this payload's finds,
  // the shared images, the store. Only a key absent from all of them becomes a pending object. The
  // caller gets just the use; recordFor fetches the full record by key later.
  Result<DerivativeUse> planDerivative(const compiler::ResolvedAssetDemand& d,
                                       const NormalizedOutput& output, int requested) {
    // Strategy and formats are checked here and not at the start, so a payload whose demands all
    // pass through is planned whatever these settings say.
    if (settings_.strategy != kStrategyCenterCrop) {
      return Fail(Errorf("unsupported derivative strategy {}", Quote(settings_.strategy)));
    }
    if (settings_.formats.size() != 1 || settings_.formats[0] != "webp") {
      return Fail(Errorf("unsupported derivative formats {}", formatList(settings_.formats)));
    }
    int W = d.Source.Width, H = d.Source.Height;
    OutputRatio ratio = outputRatio(output.AspectRatio, W, H);
    // A request below 1 takes the source width, or 1200 when that is unknown: 0 becomes 640 for a
    // source 640 wide.
    int width = requested >= 1 ? requested : (W >= 1 ? W : 1200);
    int height = derivativeHeight(width, ratio.Ratio);
    derivativeTransformSpec spec;
    spec.SourceSHA256 = stripSHAPrefix(d.Source.SHA256);
    // The source key stands in only when there is no digest. Equal bytes under two source keys
    // thus share one derivative, while sources without a digest are still told apart.
    if (spec.SourceSHA256.empty()) spec.SourceKey = d.Source.Key;
    spec.Strategy = settings_.strategy;
    spec.AspectRatio = ratio.Text;
    spec.Width = width;
    spec.Height = height;
    spec.Format = "webp";
    spec.Quality = settings_.roundedQuality;
    spec.EncoderVersion = settings_.encoder;
    std::string hash = transformHash(spec);
    DerivativeUse use{derivativeKey(hash), ratio.Text, output.Media, d.Slot.Sizes, width, height};
    // A known key keeps the record of whoever planned it first; this use's own media and sizes
    // travel in `use`.
    if (existing_.contains(use.key) || images_.Find(use.key) != nullptr) return use;

    DerivativeInfo info;
    info.Key = use.key;
    info.URL = publicURL(settings_.base, use.key);
    info.TransformSHA256 = "sha256:" + hash;
    info.ContentType = "image/webp";
    info.AspectRatio = ratio.Text;
    info.Strategy = settings_.strategy;
    info.Format = "webp";
    info.Media = output.Media;
    info.Sizes = d.Slot.Sizes;
    info.Width = width;
    info.Height = height;
    info.EncoderVersion = settings_.encoder;

    auto head = headObject(use.key);
    if (head) {
      // The digest and size come from the store's answer, so the object itself need not be read. A
      // non-blank stored content type replaces the assumed one.
      info.SHA256 = withSHAPrefix(metadataValue(head->Metadata, "output-sha256"));
      info.ByteSize = head->Size;
      if (!trimSpace(head->ContentType).empty()) info.ContentType = head->ContentType;
      existing_.emplace(use.key, std::move(info));
      return use;
    }
    // Only a definite "not found" leads to making the image. Any other failure ends the planning,
    // since it does not tell whether the object exists.
    if (!Is(head.error(), errors::ErrNotFound())) {
      return Fail(Errorf("head derivative {}: {}", use.key, head.error()));
    }
    // Info has no SHA-256 or size yet because the bytes do not exist; FillManifest supplies both
    // in the manifest.
    PendingObject object;
    object.Info = std::move(info);
    object.Options.ContentType = "image/webp";
    object.Options.CacheControl = std::string(kDerivativeCacheControl);
    // The transform hash is stored here as bare hex, unlike Info.TransformSHA256, which carries
    // the "sha256:" prefix.
    object.Options.Metadata = {
        {"format", "webp"},
        {"asset-id", d.AssetID},
        {"version-id", d.VersionID},
        {"source-sha256", d.Source.SHA256},
        {"aspect-ratio", ratio.Text},
        {"strategy", settings_.strategy},
        {"encoder-version", settings_.encoder},
        {"transform-sha256", hash},
        {"transform-quality", std::to_string(settings_.roundedQuality)},
    };
    object.SourceKey = d.Source.Key;
    object.SourceSHA256 = dam::RecordedSHA256(d.Source.SHA256);
    object.AssetID = d.AssetID;
    object.Payload = payload_;
    images_.Add(std::move(object));
    return use;
  }

  // Copies the shared record and lays this use's ratio, media, sizes and dimensions over it,
  // leaving the shared one unchanged. The use must come from planDerivative on this same object:
  // that call left its key in existing_ or in images_, which is why the result of Find is
  // dereferenced without a check.
  DerivativeInfo recordFor(const DerivativeUse& use) const {
    DerivativeInfo info;
    if (auto it = existing_.find(use.key); it != existing_.end()) {
      info = it->second;
    } else {
      info = images_.Find(use.key)->Info;
    }
    info.AspectRatio = use.ratioText;
    info.Media = use.media;
    info.Sizes = use.sizes;
    info.Width = use.width;
    info.Height = use.height;
    return info;
  }

  // Plans the source file itself as the derivative. Width, height and quality stay 0 in the spec,
  // so the key does not depend on them. Unlike planDerivative, this hashes the source key together
  // with the digest, so equal bytes under two source keys get two objects.
  Result<DerivativeInfo> passthrough(const compiler::ResolvedAssetDemand& d) {
    std::string ext = passthroughExtension(d.Source);
    derivativeTransformSpec spec;
    spec.SourceSHA256 = stripSHAPrefix(d.Source.SHA256);
    spec.SourceKey = d.Source.Key;
    spec.Strategy = "passthrough";
    spec.AspectRatio = "original";
    // Drops the leading dot: ".svg" becomes "svg", and an empty extension or a lone dot gives an
    // empty format.
    spec.Format = ext.size() > 1 ? ext.substr(1) : "";
    spec.EncoderVersion = std::string(kPassthroughEncoderVersion);
    std::string hash = transformHash(spec);
    std::string key = originalKey(hash, ext);
    if (auto it = existing_.find(key); it != existing_.end()) return it->second;
    if (const PendingObject* pending = images_.Find(key)) return pending->Info;

    std::string contentType;
    // The recorded MIME type wins, then the extension of the original file name, then the generic
    // binary type.
    if (!trimSpace(d.Source.MIME).empty()) {
      contentType = d.Source.MIME;
    } else if (auto byExt = contentTypeForExtension(mime::Extension(d.Source.OriginalFilename));
               !byExt.empty()) {
      contentType = byExt;
    } else {
      contentType = "application/octet-stream";
    }
    DerivativeInfo info;
    info.Key = key;
    info.URL = publicURL(settings_.base, key);
    info.TransformSHA256 = "sha256:" + hash;
    info.ContentType = contentType;
    info.AspectRatio = "original";
    info.Strategy = "passthrough";
    // Derived from the planned content type, so a different type reported by the store below
    // changes ContentType but not Format.
    info.Format = passthroughFormat(contentType, key);
    info.Sizes = d.Slot.Sizes;
    info.Width = d.Source.Width;
    info.Height = d.Source.Height;
    info.EncoderVersion = std::string(kPassthroughEncoderVersion);

    auto head = headObject(key);
    if (head) {
      info.SHA256 = withSHAPrefix(metadataValue(head->Metadata, "output-sha256"));
      info.ByteSize = head->Size;
      if (!trimSpace(head->ContentType).empty()) info.ContentType = head->ContentType;
      existing_.emplace(key, info);
      return info;
    }
    if (!Is(head.error(), errors::ErrNotFound())) {
      return Fail(Errorf("head derivative {}: {}", key, head.error()));
    }
    PendingObject object;
    object.Info = info;
    object.Options.ContentType = contentType;
    object.Options.CacheControl = std::string(kDerivativeCacheControl);
    object.Options.Metadata = {
        {"format", info.Format},
        {"asset-id", d.AssetID},
        {"version-id", d.VersionID},
        {"source-sha256", d.Source.SHA256},
        {"strategy", "passthrough"},
        {"encoder-version", std::string(kPassthroughEncoderVersion)},
        {"transform-sha256", hash},
    };
    object.SourceKey = d.Source.Key;
    object.SourceSHA256 = dam::RecordedSHA256(d.Source.SHA256);
    object.AssetID = d.AssetID;
    object.Payload = payload_;
    object.Passthrough = true;
    images_.Add(std::move(object));
    return info;
  }

  // Finds are shared through images_, so an object one payload has found need not be asked for
  // again by a later one. Misses are not noted here; the callers turn them into pending objects,
  // which Find then reports.
  Result<storage::ObjectInfo> headObject(const std::string& key) {
    if (const storage::ObjectInfo* found = images_.FoundInStore(key)) return *found;
    auto head = store_.HeadObject(ctx_, key);
    if (head) images_.NoteFoundInStore(*head);
    return head;
  }

  static std::string metadataValue(const storage::StringMap& metadata, std::string_view name) {
    auto it = metadata.find(std::string(name));
    return it == metadata.end() ? std::string() : it->second;
  }

  // The identity goes in without usages or derivatives, as AddUse expects. The digest is passed as
  // the demand gave it, and since it is part of the pin key, "sha256:ab" and "ab" make separate
  // pins.
  void addPin(const std::string& path, const std::vector<DerivativeInfo>& derivatives,
              const compiler::ResolvedAssetDemand& d) {
    AssetPin identity;
    identity.AssetID = d.AssetID;
    identity.VersionID = d.VersionID;
    identity.Source = {d.Source.Key, d.Source.SHA256, d.Source.ByteSize, d.Source.MIME,
                       d.Source.OriginalFilename};
    pins_.AddUse(identity, AssetUsage{payloadID_, path}, derivatives);
  }

  // Must stay declared before pins_: members are initialised in declaration order, and pins_ reads
  // settings_.release.
  Settings settings_;
  ObjectStore& store_;
  Context& ctx_;
  std::string payloadID_;
  std::vector<DemandPlan> demands_;
  DeferredImages& images_;
  size_t payload_;
  std::map<std::string, DerivativeInfo> existing_;  // found in the store
  PinCollector pins_;
};

}  // namespace

DeferredImagesSettings Planner::ImageSettings() const {
  DeferredImagesSettings settings;
  // Has to follow the same default rule as withDefaults, because the rounded form of this quality
  // is part of each derivative's key.
  settings.Quality = Quality > 0 ? Quality : kDefaultQuality;
  settings.Threads = Threads;
  return settings;
}

// Parses, walks, assembles and writes the payload back. `images` may hold objects from other
// payloads; this call only adds to it and makes no image itself.
Result<FulfilledPayload> Planner::PlanPayload(Context& ctx, DeferredImages& images, size_t index,
                                              std::string_view payloadID,
                                              std::string_view payload) const {
  if (!Store) return Fail(NewError("derivative planner requires an object store"));
  auto root = json::Parse(payload);
  if (!root) return Fail(Errorf("decode compiled payload {}: {}", payloadID, root.error()));
  std::string id(trimSpace(payloadID));
  // A blank ID becomes "payload" in the pins, while the decode error above quotes the ID as it was
  // passed.
  if (id.empty()) id = "payload";
  planState state(*this, ctx, id, images, index);
  if (auto ok = state.walk(*root, "$"); !ok) return Fail(ok.error());
  // Must come before json::Write, since it is what replaces the demands inside `root`.
  AssetPinManifest manifest = state.assemble();
  return FulfilledPayload{json::Write(*root), std::move(manifest)};
}

Result<FulfilledPayload> Planner::FulfillPayload(Context& ctx, std::string_view payloadID,
                                                 std::string_view payload) const {
  // PlanPayload checks this too, but the store is already handed to DeferredImages before that
  // call.
  if (!Store) return Fail(NewError("derivative planner requires an object store"));
  DeferredImages images(Store, ImageSettings());
  auto planned = PlanPayload(ctx, images, 0, payloadID, payload);
  if (!planned) return Fail(planned.error());
  if (auto failed = images.Complete(ctx, 1)) return Fail(failed->Cause);
  // Only after Complete has succeeded are the digests and sizes of the new objects known, so this
  // step cannot move up.
  images.FillManifest(planned->Manifest);
  return planned;
}

}  // namespace ozt::derivative
