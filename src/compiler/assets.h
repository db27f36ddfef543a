// DAM asset references and the asset demands that replace them.
//
// Content names an image as {"$type":"dam.assetRef","assetId":...}. Resolution turns each
// such object into a ResolvedAssetDemand: which asset version, its stored master file, and
// the image slot contract the frontend needs. The records below are written as JSON with
// their fields in declared order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::compiler {

struct AssetRef {
  std::string AssetID;                // "assetId", required
  std::string Version;                // "version", left out when empty
  std::optional<std::string> Alt;     // "alt", left out when absent
  bool operator==(const AssetRef&) const = default;
};

struct SlotOutput {
  std::string AspectRatio;            // "aspectRatio"
  std::vector<int> Widths;            // "widths" (empty is written as null)
  std::optional<std::string> Media;   // "media", left out when absent
  bool operator==(const SlotOutput&) const = default;
};

struct ImageSlotContract {
  std::vector<SlotOutput> Outputs;    // "outputs" (empty is written as null)
  std::vector<std::string> Formats;   // "formats" (empty is written as null)
  std::string Sizes;                  // "sizes"
  bool operator==(const ImageSlotContract&) const = default;
};

struct ComponentContract {
  std::string Name;                                   // "name"
  std::map<std::string, ImageSlotContract> ImageSlots;  // "imageSlots", left out when empty
  bool operator==(const ComponentContract&) const = default;
};

struct AssetDemandSource {
  std::string Key;               // "key"
  std::string SHA256;            // "sha256"
  int64_t ByteSize = 0;          // "byteSize"
  std::string MIME;              // "mime"
  std::string OriginalFilename;  // "originalFilename"
  int Width = 0;                 // "width"
  int Height = 0;                // "height"
  bool operator==(const AssetDemandSource&) const = default;
};

inline constexpr std::string_view kAssetRefType = "dam.assetRef";
inline constexpr std::string_view kAssetDemandType = "corvane.assetDemand";

struct ResolvedAssetDemand {
  std::string Type;        // "$type"
  std::string AssetID;     // "assetId"
  std::string VersionID;   // "versionId"
  std::string Alt;         // "alt"
  AssetDemandSource Source;  // "source"
  ImageSlotContract Slot;    // "slot"
  bool operator==(const ResolvedAssetDemand&) const = default;
};

inline constexpr std::string_view kImageType = "corvane.image";

// The fulfilled image record that replaces a demand once its derivatives exist.
struct ImageSource {
  std::string Src;   // "src"
  int Width = 0;     // "width"
  int Height = 0;    // "height"
  std::string Type;  // "type"
  bool operator==(const ImageSource&) const = default;
};

struct PictureSource {
  std::string Media;   // "media", left out when empty
  std::string Type;    // "type"
  std::string Srcset;  // "srcset"
  std::string Sizes;   // "sizes", left out when empty
  bool operator==(const PictureSource&) const = default;
};

struct CorvaneImage {
  std::string Type;       // "$type"
  std::string AssetID;    // "assetId"
  std::string VersionID;  // "versionId"
  std::string Alt;        // "alt"
  ImageSource Fallback;   // "fallback"
  std::vector<PictureSource> Sources;  // "sources" (empty is written as null)
  bool operator==(const CorvaneImage&) const = default;
};

// Writers: each record as one JSON value, fields in declared order.
void WriteJSON(json::Writer& w, const ImageSource& v);
void WriteJSON(json::Writer& w, const PictureSource& v);
void WriteJSON(json::Writer& w, const CorvaneImage& v);
void WriteJSON(json::Writer& w, const AssetRef& v);
void WriteJSON(json::Writer& w, const SlotOutput& v);
void WriteJSON(json::Writer& w, const ImageSlotContract& v);
void WriteJSON(json::Writer& w, const ComponentContract& v);
void WriteJSON(json::Writer& w, const AssetDemandSource& v);
void WriteJSON(json::Writer& w, const ResolvedAssetDemand& v);
// The same, with the slot contract given as the compact text WriteJSON wrote of it.
void WriteJSON(json::Writer& w, const ResolvedAssetDemand& v, std::string_view slotJSON);

// How many containers deep the JSON form of a demand nests (2 at least: the record and its
// "source").
size_t NestingDepth(const ResolvedAssetDemand& demand);

// Compact JSON of a record.
template <typename T>
std::string ToJSON(const T& record) {
  json::Writer w;
  WriteJSON(w, record);
  return w.take();
}

// Readers of the same JSON forms. Unknown members are ignored, null leaves a field empty, a
// member of another type fails.
Result<SlotOutput> DecodeSlotOutput(const json::Value& value);
Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value);
Result<ComponentContract> DecodeComponentContract(const json::Value& value);
Result<AssetDemandSource> DecodeAssetDemandSource(const json::Value& value);
Result<ResolvedAssetDemand> DecodeResolvedAssetDemand(const json::Value& value);
Result<CorvaneImage> DecodeCorvaneImage(const json::Value& value);

// Whether the value is an object whose "$type" is "dam.assetRef".
bool isAssetRefObject(const json::Value& value);
bool isAssetRefObject(const json::Object& object);

// The AssetRef of an asset reference object; "dam.assetRef assetId is required" when the
// identifier is blank.
Result<AssetRef> parseAssetRef(const json::Object& object);

}  // namespace ozt::compiler
