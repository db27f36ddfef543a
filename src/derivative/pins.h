// Asset pins: which asset versions a release uses, where, and which stored derivatives each
// use needed. The planner gathers the pins of one payload; PinCollector merges the pins of
// many payloads (from any number of threads) and hands them out in a stable order.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.h"

namespace ozt::derivative {

inline constexpr std::string_view kAssetPinsType = "corvane.assetPins.v1";

struct PinnedSource {
  std::string Key;               // "key"
  std::string SHA256;            // "sha256", as the demand gave it
  int64_t ByteSize = 0;          // "byteSize"
  std::string MIME;              // "mime"
  std::string OriginalFilename;  // "originalFilename"
  bool operator==(const PinnedSource&) const = default;
};

struct AssetUsage {
  std::string PayloadID;  // "payloadId"
  std::string JSONPath;   // "jsonPath"
  bool operator==(const AssetUsage&) const = default;
};

struct DerivativeInfo {
  std::string Key;              // "key"
  std::string URL;              // "url"
  std::string SHA256;           // "sha256", left out when empty
  std::string TransformSHA256;  // "transformSha256"
  int64_t ByteSize = 0;         // "byteSize"
  std::string ContentType;      // "contentType"
  std::string AspectRatio;      // "aspectRatio"
  std::string Strategy;         // "strategy"
  std::string Format;           // "format"
  std::string Media;            // "media", left out when empty
  std::string Sizes;            // "sizes", left out when empty
  int Width = 0;                // "width"
  int Height = 0;               // "height"
  std::string EncoderVersion;   // "encoderVersion"
  bool operator==(const DerivativeInfo&) const = default;
};

struct AssetPin {
  std::string AssetID;                      // "assetId"
  std::string VersionID;                    // "versionId"
  PinnedSource Source;                      // "source"
  std::vector<AssetUsage> UsedBy;           // "usedBy"
  std::vector<DerivativeInfo> Derivatives;  // "derivatives"
  bool operator==(const AssetPin&) const = default;
};

struct AssetPinManifest {
  std::string Type;            // "$type"
  std::string ReleaseID;       // "releaseId"
  std::vector<AssetPin> Pins;  // "pins"
  bool operator==(const AssetPinManifest&) const = default;
};

// Asset ID, version ID and source SHA-256 joined with "|".
std::string pinKey(const AssetPin& pin);
std::string pinKey(std::string_view assetID, std::string_view versionID, std::string_view sha256);
// Media, content type, sizes, aspect ratio and format joined with "|". Sorting compares the
// parts one by one, so an empty media condition comes first.
std::string derivativeSortKey(const DerivativeInfo& info);

// Appends, then keeps the first occurrence of each payload ID and path.
void mergeUsages(std::vector<AssetUsage>& into, const std::vector<AssetUsage>& add);
// Appends, then keeps the first occurrence of each key.
void mergeDerivatives(std::vector<DerivativeInfo>& into, const std::vector<DerivativeInfo>& add);

// A build adds one manifest per payload, and nearly every payload of a large site uses the
// same few images (a logo, a hero), so one pin may gather a usage from each of 100,000
// payloads. Each held pin therefore keeps the identities of its usages and derivatives in
// hash sets beside its lists: a merge costs what it adds, never what the pin holds, and the
// lists keep the order of first occurrence that mergeUsages and mergeDerivatives define.
class PinCollector {
 public:
  explicit PinCollector(std::string releaseID) : releaseID_(std::move(releaseID)) {}

  // Merges the manifest's pins; the first non-empty release ID sticks.
  void Add(const AssetPinManifest& manifest);
  // Gathering of one demand: merges one usage and the demand's derivatives into the pin of
  // `identity`'s asset, version and source, started from `identity` with no usages or
  // derivatives when there is none yet.
  void AddUse(const AssetPin& identity, AssetUsage usage,
              const std::vector<DerivativeInfo>& derivatives);
  // The pins so far: usages by payload ID then path, derivatives by sort key then width,
  // pins by pin key.
  AssetPinManifest Manifest() const;

 private:
  struct heldPin {
    AssetPin pin;
    std::unordered_set<std::string> usages;       // payload ID, NUL, path
    std::unordered_set<std::string> derivatives;  // keys
    // A pin stored unchanged may repeat an identity; the next merge keeps its first.
    bool repeats = false;

    explicit heldPin(AssetPin stored);
    void merge(const std::vector<AssetUsage>& usedBy,
               const std::vector<DerivativeInfo>& derived);
  };
  mutable std::mutex mu_;
  std::string releaseID_;
  std::map<std::string, heldPin> pins_;
};

std::unique_ptr<PinCollector> NewPinCollector(std::string releaseID);

// The absent-collector forms: Add does nothing, Manifest has only the type.
void Add(PinCollector* collector, const AssetPinManifest& manifest);
AssetPinManifest Manifest(const PinCollector* collector);

void WriteJSON(json::Writer& w, const DerivativeInfo& v);
void WriteJSON(json::Writer& w, const AssetPin& v);
void WriteJSON(json::Writer& w, const AssetPinManifest& v);

}  // namespace ozt::derivative
