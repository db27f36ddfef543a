// Planner: turns every asset demand of a compiled payload into a fulfilled image record,
// writing each image derivative (centre crop, Catmull-Rom scale, lossy WebP) it needs into
// an object store under a key derived from everything that determines its bytes. Existing
// keys are reused without reading them, so a rebuild of unchanged content does no image
// work. SVG sources and slots that ask only for the source's own aspect pass the stored
// file through unchanged.
//
// Folder derivative/: image derivatives: this planner with its rules, pins and render
// batch, and the local derivative store and payload transformer of a local build. It may
// use platform, storage, compiler and contentbuild; frontend uses it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/assets.h"
#include "derivative/deferred_images.h"
#include "derivative/object_store.h"
#include "derivative/pins.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::derivative {

using Strategy = std::string;
using Format = std::string;

inline constexpr std::string_view kDefaultReleaseID = "local-preview";
inline constexpr std::string_view kDefaultEncoderVersion = "center-crop-webp-v1";
inline constexpr std::string_view kStrategyCenterCrop = "center_crop";
inline constexpr std::string_view kPassthroughEncoderVersion = "original-passthrough-v1";
inline constexpr float kDefaultQuality = 82;
inline constexpr std::string_view kDerivativeCacheControl = "public, max-age=31536000, immutable";

struct FulfilledPayload {
  std::string Payload;
  AssetPinManifest Manifest;
};

struct Planner {
  std::shared_ptr<ObjectStore> Store;  // required
  std::string PublicBaseURL;           // empty: root-relative URLs
  std::string ReleaseID;               // default "local-preview"
  std::string EncoderVersion;          // default "center-crop-webp-v1"
  derivative::Strategy Strategy;       // default "center_crop", the only one supported
  std::vector<derivative::Format> Formats;  // default {"webp"}, the only list supported
  float Quality = 0;                   // 0 or less: 82
  // Image worker threads including the caller's; 0 means one per core. The output does not
  // depend on it.
  int Threads = 0;

  // The payload with every demand replaced by a "corvane.image" record, and its pins.
  Result<FulfilledPayload> FulfillPayload(Context& ctx, std::string_view payloadID,
                                          std::string_view payload) const;

  // The same for one payload of a build whose image work is gathered in `images` (its
  // store must be this planner's): the payload is final, the objects still missing are
  // only noted, for images.Complete. `index` is the payload's place in listing order. The
  // derivatives made later get their SHA-256 and size in the manifest from
  // images.FillManifest.
  Result<FulfilledPayload> PlanPayload(Context& ctx, DeferredImages& images, size_t index,
                                       std::string_view payloadID, std::string_view payload) const;

  // Settings of a DeferredImages that makes this planner's derivatives.
  DeferredImagesSettings ImageSettings() const;
};

// ---- The rules the planner applies, exposed for their tests ----

struct NormalizedOutput {
  std::string AspectRatio;
  std::vector<int> Widths;
  std::string Media;
};

// Drops widths below 1, widths beyond a known source width and repeats, falls back to the
// source width (or 1200 when it is unknown), sorts.
std::vector<int> normalizedWidths(const std::vector<int>& widths, int sourceWidth);
std::vector<NormalizedOutput> normalizedOutputs(const std::vector<compiler::SlotOutput>& outputs,
                                                int sourceWidth, int sourceHeight);

struct OutputRatio {
  std::string Text;
  double Ratio = 1;
};
OutputRatio outputRatio(std::string_view text, int sourceWidth, int sourceHeight);

// Height of a derivative of this width at this ratio: rounded half away from zero, at least 1.
int derivativeHeight(int width, double ratio);

struct derivativeTransformSpec {
  std::string SourceSHA256;  // "sourceSha256", left out when empty
  std::string SourceKey;     // "sourceKey", left out when empty
  std::string Strategy;      // "strategy"
  std::string AspectRatio;   // "aspectRatio"
  int Width = 0;             // "width"
  int Height = 0;            // "height"
  std::string Format;        // "format"
  int Quality = 0;           // "quality"
  std::string EncoderVersion;  // "encoderVersion"
};

// Compact JSON, keys in declared order, "<", ">" and "&" escaped.
std::string canonicalTransformSpec(const derivativeTransformSpec& spec);
// Lower-case hex SHA-256 of the canonical text.
std::string transformHash(const derivativeTransformSpec& spec);

// ".corvane-dam/derivatives/sha256/ab/cd/<hash>.webp"
std::string derivativeKey(std::string_view hash);
// ".corvane-dam/originals/sha256/ab/cd/<hash><ext>"
std::string originalKey(std::string_view hash, std::string_view ext);

std::string publicURL(std::string_view base, std::string_view key);

bool isSVGSource(const compiler::AssetDemandSource& source);
std::string passthroughExtension(const compiler::AssetDemandSource& source);
std::string contentTypeForExtension(std::string_view ext);
std::string passthroughFormat(std::string_view contentType, std::string_view key);

}  // namespace ozt::derivative
