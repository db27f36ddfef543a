/*
 * Writes the asset records as JSON and reads them back. The writers nest: the one for an outer
 * record calls those of the records inside it, so a demand's text holds its source and slot in the
 * same form they have alone. The readers fill a default record member by member without checking
 * for errors as they go; the public Decode functions hand them to json::DecodeWhole, which returns
 * the record or the error. Asset references have their own parser, which also rejects a blank
 * identifier.
 */
#include "compiler/assets.h"

#include <algorithm>
#include <limits>

#include "compiler/text.h"
#include "platform/json_record.h"

namespace ozt::compiler {

namespace {

// Writes an empty list as null, not []. The vector has no separate absent state, so a reader gets
// the same empty list back from null.
void writeOptionalList(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

}  // namespace

void WriteJSON(json::Writer& w, const AssetRef& v) {
  w.beginObject();
  w.key("assetId").string(v.AssetID);
  if (!v.Version.empty()) w.key("version").string(v.Version);
  // Alt is optional, so an alt text that is present but empty is still written as "", unlike an
  // empty version, which is dropped.
  if (v.Alt) w.key("alt").string(*v.Alt);
  w.endObject();
}

void WriteJSON(json::Writer& w, const SlotOutput& v) {
  w.beginObject();
  w.key("aspectRatio").string(v.AspectRatio);
  w.key("widths");
  if (v.Widths.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (int width : v.Widths) w.integer(width);
    w.endArray();
  }
  if (v.Media) w.key("media").string(*v.Media);
  w.endObject();
}

void WriteJSON(json::Writer& w, const ImageSlotContract& v) {
  w.beginObject();
  w.key("outputs");
  if (v.Outputs.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& output : v.Outputs) WriteJSON(w, output);
    w.endArray();
  }
  w.key("formats");
  writeOptionalList(w, v.Formats);
  w.key("sizes").string(v.Sizes);
  w.endObject();
}

void WriteJSON(json::Writer& w, const ComponentContract& v) {
  w.beginObject();
  w.key("name").string(v.Name);
  if (!v.ImageSlots.empty()) {
    w.key("imageSlots").beginObject();
    // ImageSlots is a std::map, so the slots come out sorted by name and equal contracts give
    // equal text.
    for (const auto& [name, slot] : v.ImageSlots) {
      w.key(name);
      WriteJSON(w, slot);
    }
    w.endObject();
  }
  w.endObject();
}

void WriteJSON(json::Writer& w, const AssetDemandSource& v) {
  w.beginObject();
  w.key("key").string(v.Key);
  w.key("sha256").string(v.SHA256);
  w.key("byteSize").integer(v.ByteSize);
  w.key("mime").string(v.MIME);
  w.key("originalFilename").string(v.OriginalFilename);
  w.key("width").integer(v.Width);
  w.key("height").integer(v.Height);
  w.endObject();
}

void WriteJSON(json::Writer& w, const ResolvedAssetDemand& v) {
  // Renders the slot to text first and passes it on, so both overloads share one field order and
  // cannot drift apart.
  WriteJSON(w, v, ToJSON(v.Slot));
}

// v.Slot is not read here: the slot member is slotJSON as given. The caller must pass the text of
// this demand's own slot, or the record will state a contract it does not have.
void WriteJSON(json::Writer& w, const ResolvedAssetDemand& v, std::string_view slotJSON) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("assetId").string(v.AssetID);
  w.key("versionId").string(v.VersionID);
  w.key("alt").string(v.Alt);
  w.key("source");
  WriteJSON(w, v.Source);
  w.key("slot").written(slotJSON);
  w.endObject();
}

// Checks the deepest case first. An output with widths {320} gives 5, the same output without
// widths gives 4 even if formats are set, formats alone give 3, and an empty slot gives 2. The
// result must follow the writers: a container added there, or an empty list written as [] instead
// of null, changes these numbers.
size_t NestingDepth(const ResolvedAssetDemand& demand) {
  // record > slot > outputs > output > widths, each level only when it is written as one.
  const ImageSlotContract& slot = demand.Slot;
  // One output with widths is enough, since the depth is that of the deepest branch.
  bool widths = std::any_of(slot.Outputs.begin(), slot.Outputs.end(),
                            [](const SlotOutput& output) { return !output.Widths.empty(); });
  if (widths) return 5;
  if (!slot.Outputs.empty()) return 4;
  if (!slot.Formats.empty()) return 3;
  return 2;
}

void WriteJSON(json::Writer& w, const ImageSource& v) {
  w.beginObject();
  w.key("src").string(v.Src);
  w.key("width").integer(v.Width);
  w.key("height").integer(v.Height);
  w.key("type").string(v.Type);
  w.endObject();
}

void WriteJSON(json::Writer& w, const PictureSource& v) {
  w.beginObject();
  // Media and Sizes are plain strings here, so empty means absent and the member is left out; in
  // SlotOutput an empty media would be written.
  if (!v.Media.empty()) w.key("media").string(v.Media);
  w.key("type").string(v.Type);
  w.key("srcset").string(v.Srcset);
  if (!v.Sizes.empty()) w.key("sizes").string(v.Sizes);
  w.endObject();
}

void WriteJSON(json::Writer& w, const CorvaneImage& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("assetId").string(v.AssetID);
  w.key("versionId").string(v.VersionID);
  w.key("alt").string(v.Alt);
  w.key("fallback");
  WriteJSON(w, v.Fallback);
  w.key("sources");
  if (v.Sources.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& source : v.Sources) WriteJSON(w, source);
    w.endArray();
  }
  w.endObject();
}

namespace {

// Members that are not in the JSON leave the defaults of out. Errors stay with the reader, so the
// returned record counts only once the caller has checked for them.
SlotOutput decodeSlotOutput(json::RecordReader& r) {
  SlotOutput out;
  r.text("aspectRatio", out.AspectRatio);
  r.integerList("widths", out.Widths);
  r.text("media", out.Media);
  return out;
}

ImageSlotContract decodeImageSlotContract(json::RecordReader& r) {
  ImageSlotContract out;
  if (const json::Array* outputs = r.list("outputs", "[]SlotOutput")) {
    for (const auto& item : *outputs) {
      json::RecordReader output = r.item("outputs", item, "SlotOutput");
      // An item that yields no reader still adds an empty output, which keeps the positions in
      // Outputs equal to those in the JSON array.
      out.Outputs.push_back(output ? decodeSlotOutput(output) : SlotOutput{});
    }
  }
  r.textList("formats", out.Formats);
  r.text("sizes", out.Sizes);
  return out;
}

ComponentContract decodeComponentContract(json::RecordReader& r) {
  ComponentContract out;
  r.text("name", out.Name);
  if (const json::Object* slots = r.map("imageSlots", "map[string]ImageSlotContract")) {
    for (const auto& [name, slotValue] : *slots) {
      json::RecordReader slot = r.item("imageSlots", slotValue, "ImageSlotContract");
      // The slot name is kept even when its value yields no reader; it then maps to an empty
      // contract.
      out.ImageSlots[name] = slot ? decodeImageSlotContract(slot) : ImageSlotContract{};
    }
  }
  return out;
}

AssetDemandSource decodeAssetDemandSource(json::RecordReader& r) {
  AssetDemandSource out;
  r.text("key", out.Key);
  r.text("sha256", out.SHA256);
  r.integer("byteSize", out.ByteSize);
  r.text("mime", out.MIME);
  r.text("originalFilename", out.OriginalFilename);
  r.integer("width", out.Width);
  r.integer("height", out.Height);
  return out;
}

ResolvedAssetDemand decodeResolvedAssetDemand(json::RecordReader& r) {
  ResolvedAssetDemand out;
  r.text("$type", out.Type);
  r.text("assetId", out.AssetID);
  r.text("versionId", out.VersionID);
  r.text("alt", out.Alt);
  // Without a usable source record, out.Source keeps its empty strings and zero sizes; the slot
  // below works the same way.
  if (json::RecordReader source = r.record("source", "AssetDemandSource")) {
    out.Source = decodeAssetDemandSource(source);
  }
  if (json::RecordReader slot = r.record("slot", "ImageSlotContract")) {
    out.Slot = decodeImageSlotContract(slot);
  }
  return out;
}

CorvaneImage decodeCorvaneImage(json::RecordReader& r) {
  CorvaneImage out;
  r.text("$type", out.Type);
  r.text("assetId", out.AssetID);
  r.text("versionId", out.VersionID);
  r.text("alt", out.Alt);
  if (json::RecordReader f = r.record("fallback", "ImageSource")) {
    f.text("src", out.Fallback.Src);
    f.integer("width", out.Fallback.Width);
    f.integer("height", out.Fallback.Height);
    f.text("type", out.Fallback.Type);
  }
  if (const json::Array* sources = r.list("sources", "[]PictureSource")) {
    for (const auto& item : *sources) {
      PictureSource source;
      if (json::RecordReader s = r.item("sources", item, "PictureSource")) {
        s.text("media", source.Media);
        s.text("type", source.Type);
        s.text("srcset", source.Srcset);
        s.text("sizes", source.Sizes);
      }
      // Stands outside the if so that each array element adds one source, if need be an empty one.
      out.Sources.push_back(std::move(source));
    }
  }
  return out;
}

}  // namespace

Result<SlotOutput> DecodeSlotOutput(const json::Value& value) {
  return json::DecodeWhole<SlotOutput>(value, "SlotOutput", decodeSlotOutput);
}
Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value) {
  return json::DecodeWhole<ImageSlotContract>(value, "ImageSlotContract", decodeImageSlotContract);
}
Result<ComponentContract> DecodeComponentContract(const json::Value& value) {
  return json::DecodeWhole<ComponentContract>(value, "ComponentContract", decodeComponentContract);
}
Result<AssetDemandSource> DecodeAssetDemandSource(const json::Value& value) {
  return json::DecodeWhole<AssetDemandSource>(value, "AssetDemandSource", decodeAssetDemandSource);
}
Result<ResolvedAssetDemand> DecodeResolvedAssetDemand(const json::Value& value) {
  return json::DecodeWhole<ResolvedAssetDemand>(value, "ResolvedAssetDemand", decodeResolvedAssetDemand);
}
Result<CorvaneImage> DecodeCorvaneImage(const json::Value& value) {
  return json::DecodeWhole<CorvaneImage>(value, "CorvaneImage", decodeCorvaneImage);
}

bool isAssetRefObject(const json::Object& object) {
  const json::Value* type = object.find("$type");
  // The order matters: the null test guards the type test, and asString is reached only for a
  // string.
  return type != nullptr && type->isString() && type->asString() == kAssetRefType;
}

bool isAssetRefObject(const json::Value& value) {
  return value.isObject() && isAssetRefObject(value.asObject());
}

// Does not look at "$type"; callers that need that test use isAssetRefObject first.
Result<AssetRef> parseAssetRef(const json::Object& object) {
  AssetRef ref;
  json::RecordDecoder d;
  json::RecordReader r = d.record(object, "AssetRef");
  r.text("assetId", ref.AssetID);
  r.text("version", ref.Version);
  r.text("alt", ref.Alt);
  // Comes before the blank check, so a decoding error is reported as itself and not as a missing
  // assetId.
  if (!d.ok()) return Fail(d.error());
  // Trimming serves the test only: "  " is rejected, while " a1 " is accepted and stays in ref
  // with its spaces.
  if (trimSpace(ref.AssetID).empty()) return Fail(NewError("dam.assetRef assetId is required"));
  return ref;
}

}  // namespace ozt::compiler
