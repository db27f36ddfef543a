#include "compiler/assets.h"

#include <limits>

#include "compiler/text.h"

namespace ozt::compiler {

namespace {

void writeOptionalList(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

Error typeError(std::string_view record, std::string_view key, const json::Value& got,
                std::string_view want) {
  return Errorf("cannot unmarshal {} into field {}.{} of type {}", json::TypeName(got.type()),
                record, key, want);
}

// Field readers: absent or null leave the target as it is.
Status readString(const json::Object& obj, std::string_view record, std::string_view key,
                  std::string& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) return Fail(typeError(record, key, *v, "string"));
  out = v->asString();
  return {};
}

Status readOptString(const json::Object& obj, std::string_view record, std::string_view key,
                     std::optional<std::string>& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) return Fail(typeError(record, key, *v, "string"));
  out = v->asString();
  return {};
}

template <typename Int>
Status readInt(const json::Object& obj, std::string_view record, std::string_view key, Int& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return {};
  if (!v->isNumber()) return Fail(typeError(record, key, *v, "integer"));
  auto i = v->asInt64();
  if (!i || *i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) {
    return Fail(Errorf("cannot unmarshal number {} into field {}.{} of type integer",
                       json::Write(*v), record, key));
  }
  out = static_cast<Int>(*i);
  return {};
}

Result<const json::Object*> asObject(const json::Value& value, std::string_view record) {
  if (!value.isObject()) {
    return Fail(Errorf("cannot unmarshal {} into {}", json::TypeName(value.type()), record));
  }
  return &value.asObject();
}

#define OZT_TRY(expr)                          \
  do {                                         \
    auto _st = (expr);                         \
    if (!_st) return Fail(_st.error());        \
  } while (0)

}  // namespace

void WriteJSON(json::Writer& w, const AssetRef& v) {
  w.beginObject();
  w.key("assetId").string(v.AssetID);
  if (!v.Version.empty()) w.key("version").string(v.Version);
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
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("assetId").string(v.AssetID);
  w.key("versionId").string(v.VersionID);
  w.key("alt").string(v.Alt);
  w.key("source");
  WriteJSON(w, v.Source);
  w.key("slot");
  WriteJSON(w, v.Slot);
  w.endObject();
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

Result<SlotOutput> DecodeSlotOutput(const json::Value& value) {
  auto obj = asObject(value, "SlotOutput");
  if (!obj) return Fail(obj.error());
  SlotOutput out;
  OZT_TRY(readString(**obj, "SlotOutput", "aspectRatio", out.AspectRatio));
  if (const json::Value* widths = (*obj)->find("widths"); widths && !widths->isNull()) {
    if (!widths->isArray()) return Fail(typeError("SlotOutput", "widths", *widths, "[]integer"));
    for (const auto& item : widths->asArray()) {
      json::Object holder;
      holder.set("widths", item);
      int width = 0;
      OZT_TRY(readInt(holder, "SlotOutput", "widths", width));
      out.Widths.push_back(width);
    }
  }
  OZT_TRY(readOptString(**obj, "SlotOutput", "media", out.Media));
  return out;
}

Result<ImageSlotContract> DecodeImageSlotContract(const json::Value& value) {
  auto obj = asObject(value, "ImageSlotContract");
  if (!obj) return Fail(obj.error());
  ImageSlotContract out;
  if (const json::Value* outputs = (*obj)->find("outputs"); outputs && !outputs->isNull()) {
    if (!outputs->isArray()) {
      return Fail(typeError("ImageSlotContract", "outputs", *outputs, "[]SlotOutput"));
    }
    for (const auto& item : outputs->asArray()) {
      auto output = DecodeSlotOutput(item);
      if (!output) return Fail(output.error());
      out.Outputs.push_back(std::move(*output));
    }
  }
  if (const json::Value* formats = (*obj)->find("formats"); formats && !formats->isNull()) {
    if (!formats->isArray()) {
      return Fail(typeError("ImageSlotContract", "formats", *formats, "[]string"));
    }
    for (const auto& item : formats->asArray()) {
      if (item.isNull()) {
        out.Formats.emplace_back();
        continue;
      }
      if (!item.isString()) return Fail(typeError("ImageSlotContract", "formats", item, "string"));
      out.Formats.push_back(item.asString());
    }
  }
  OZT_TRY(readString(**obj, "ImageSlotContract", "sizes", out.Sizes));
  return out;
}

Result<ComponentContract> DecodeComponentContract(const json::Value& value) {
  auto obj = asObject(value, "ComponentContract");
  if (!obj) return Fail(obj.error());
  ComponentContract out;
  OZT_TRY(readString(**obj, "ComponentContract", "name", out.Name));
  if (const json::Value* slots = (*obj)->find("imageSlots"); slots && !slots->isNull()) {
    if (!slots->isObject()) {
      return Fail(typeError("ComponentContract", "imageSlots", *slots, "map"));
    }
    for (const auto& [name, slotValue] : slots->asObject()) {
      auto slot = DecodeImageSlotContract(slotValue);
      if (!slot) return Fail(slot.error());
      out.ImageSlots[name] = std::move(*slot);
    }
  }
  return out;
}

Result<AssetDemandSource> DecodeAssetDemandSource(const json::Value& value) {
  auto obj = asObject(value, "AssetDemandSource");
  if (!obj) return Fail(obj.error());
  AssetDemandSource out;
  const json::Object& o = **obj;
  OZT_TRY(readString(o, "AssetDemandSource", "key", out.Key));
  OZT_TRY(readString(o, "AssetDemandSource", "sha256", out.SHA256));
  OZT_TRY(readInt(o, "AssetDemandSource", "byteSize", out.ByteSize));
  OZT_TRY(readString(o, "AssetDemandSource", "mime", out.MIME));
  OZT_TRY(readString(o, "AssetDemandSource", "originalFilename", out.OriginalFilename));
  OZT_TRY(readInt(o, "AssetDemandSource", "width", out.Width));
  OZT_TRY(readInt(o, "AssetDemandSource", "height", out.Height));
  return out;
}

Result<ResolvedAssetDemand> DecodeResolvedAssetDemand(const json::Value& value) {
  auto obj = asObject(value, "ResolvedAssetDemand");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  ResolvedAssetDemand out;
  OZT_TRY(readString(o, "ResolvedAssetDemand", "$type", out.Type));
  OZT_TRY(readString(o, "ResolvedAssetDemand", "assetId", out.AssetID));
  OZT_TRY(readString(o, "ResolvedAssetDemand", "versionId", out.VersionID));
  OZT_TRY(readString(o, "ResolvedAssetDemand", "alt", out.Alt));
  if (const json::Value* source = o.find("source"); source && !source->isNull()) {
    auto decoded = DecodeAssetDemandSource(*source);
    if (!decoded) return Fail(decoded.error());
    out.Source = std::move(*decoded);
  }
  if (const json::Value* slot = o.find("slot"); slot && !slot->isNull()) {
    auto decoded = DecodeImageSlotContract(*slot);
    if (!decoded) return Fail(decoded.error());
    out.Slot = std::move(*decoded);
  }
  return out;
}

Result<CorvaneImage> DecodeCorvaneImage(const json::Value& value) {
  auto obj = asObject(value, "CorvaneImage");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  CorvaneImage out;
  OZT_TRY(readString(o, "CorvaneImage", "$type", out.Type));
  OZT_TRY(readString(o, "CorvaneImage", "assetId", out.AssetID));
  OZT_TRY(readString(o, "CorvaneImage", "versionId", out.VersionID));
  OZT_TRY(readString(o, "CorvaneImage", "alt", out.Alt));
  if (const json::Value* fallback = o.find("fallback"); fallback && !fallback->isNull()) {
    auto f = asObject(*fallback, "ImageSource");
    if (!f) return Fail(f.error());
    OZT_TRY(readString(**f, "ImageSource", "src", out.Fallback.Src));
    OZT_TRY(readInt(**f, "ImageSource", "width", out.Fallback.Width));
    OZT_TRY(readInt(**f, "ImageSource", "height", out.Fallback.Height));
    OZT_TRY(readString(**f, "ImageSource", "type", out.Fallback.Type));
  }
  if (const json::Value* sources = o.find("sources"); sources && !sources->isNull()) {
    if (!sources->isArray()) {
      return Fail(typeError("CorvaneImage", "sources", *sources, "[]PictureSource"));
    }
    for (const auto& item : sources->asArray()) {
      auto s = asObject(item, "PictureSource");
      if (!s) return Fail(s.error());
      PictureSource source;
      OZT_TRY(readString(**s, "PictureSource", "media", source.Media));
      OZT_TRY(readString(**s, "PictureSource", "type", source.Type));
      OZT_TRY(readString(**s, "PictureSource", "srcset", source.Srcset));
      OZT_TRY(readString(**s, "PictureSource", "sizes", source.Sizes));
      out.Sources.push_back(std::move(source));
    }
  }
  return out;
}

bool isAssetRefObject(const json::Object& object) {
  const json::Value* type = object.find("$type");
  return type != nullptr && type->isString() && type->asString() == kAssetRefType;
}

bool isAssetRefObject(const json::Value& value) {
  return value.isObject() && isAssetRefObject(value.asObject());
}

Result<AssetRef> parseAssetRef(const json::Object& object) {
  AssetRef ref;
  OZT_TRY(readString(object, "AssetRef", "assetId", ref.AssetID));
  OZT_TRY(readString(object, "AssetRef", "version", ref.Version));
  OZT_TRY(readOptString(object, "AssetRef", "alt", ref.Alt));
  if (trimSpace(ref.AssetID).empty()) return Fail(NewError("dam.assetRef assetId is required"));
  return ref;
}

}  // namespace ozt::compiler
