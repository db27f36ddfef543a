/*
 * Converts the DAM's JSON records to structs and back. Each decoder checks that its value is an
 * object and pulls out the fields through small typed readers, returning at the first mismatch, so
 * a caller gets a whole record or one error. Absent and null members leave the struct's defaults
 * in place. Members the decoders do not ask for are dropped, so decoding a record and writing it
 * again does not bring them back. Nothing is shared between calls.
 */
#include "dam/records.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "commitengine/time.h"
#include "platform/ascii_text.h"

namespace ozt::metadata {

namespace {

// Returns from the enclosing function on failure, so it fits only functions whose result can be
// made from Fail. The do/while makes it a single statement, which keeps it whole under an if
// without braces.
#define OZT_TRY(expr)                   \
  do {                                  \
    auto _st = (expr);                  \
    if (!_st) return Fail(_st.error()); \
  } while (0)

Error typeError(std::string_view record, std::string_view key, const json::Value& got,
                std::string_view want) {
  return Errorf("cannot unmarshal {} into field {}.{} of type {}", json::TypeName(got.type()),
                record, key, want);
}

// A member of the object, or nullptr when absent or null.
const json::Value* member(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  return v == nullptr || v->isNull() ? nullptr : v;
}

// Leaves out untouched when the member is absent or null, as the other readers do, so the caller's
// default survives. The caller cannot tell a missing member from one that holds the default.
Status readString(const json::Object& obj, std::string_view record, std::string_view key,
                  std::string& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->isString()) return Fail(typeError(record, key, *v, "string"));
  out = v->asString();
  return {};
}

// Parses the text only to check it and keeps it as written, so a time is written back in its
// original spelling. An empty string is not treated as absent: it goes to the parser.
Status readTime(const json::Object& obj, std::string_view record, std::string_view key,
                std::string& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->isString()) return Fail(typeError(record, key, *v, "time"));
  if (auto t = commitengine::ParseTime(v->asString()); !t) {
    return Fail(Errorf("field {}.{}: {}", record, key, t.error()));
  }
  out = v->asString();
  return {};
}

// Looks for the member first, because readTime also succeeds without one, and out would then hold
// an empty string instead of staying unset.
Status readOptTime(const json::Object& obj, std::string_view record, std::string_view key,
                   std::optional<std::string>& out) {
  if (member(obj, key) == nullptr) return {};
  std::string text;
  OZT_TRY(readTime(obj, record, key, text));
  out = std::move(text);
  return {};
}

// Takes JSON numbers only, unlike DecodeByteSize, which also reads a number inside a string. A
// number that asInt64 cannot deliver is refused with its text in the error.
Status readInt(const json::Object& obj, std::string_view record, std::string_view key,
               int64_t& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->isNumber()) return Fail(typeError(record, key, *v, "integer"));
  auto i = v->asInt64();
  if (!i) {
    return Fail(Errorf("cannot unmarshal number {} into field {}.{} of type integer",
                       json::Write(*v), record, key));
  }
  out = *i;
  return {};
}

Status readBool(const json::Object& obj, std::string_view record, std::string_view key,
                bool& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->isBool()) return Fail(typeError(record, key, *v, "bool"));
  out = v->asBool();
  return {};
}

// Copies the object whole without looking inside, so free-form members such as customFields keep
// whatever they hold.
Status readObject(const json::Object& obj, std::string_view record, std::string_view key,
                  json::Object& out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr) return {};
  if (!v->isObject()) return Fail(typeError(record, key, *v, "object"));
  out = v->asObject();
  return {};
}

// Cannot fail, since a value of any kind is accepted; null is treated like an absent member.
void readAny(const json::Object& obj, std::string_view key, json::Value& out) {
  if (const json::Value* v = member(obj, key)) out = *v;
}

// The pointer leads into value, which must outlive it. Callers write **obj: the first star opens
// the Result, the second follows the pointer.
Result<const json::Object*> asObject(const json::Value& value, std::string_view record) {
  if (!value.isObject()) {
    return Fail(Errorf("cannot unmarshal {} into {}", json::TypeName(value.type()), record));
  }
  return &value.asObject();
}

// Whether the text is one JSON number (RFC 8259 grammar).
bool isJSONNumber(std::string_view s) {
  size_t i = 0;
  // Consumes a run of digits and tells whether there was at least one, which is what refuses "1."
  // and "1e".
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero stands alone: "0.5" passes, while "007" stops after its first digit and fails
  // the length check at the end.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// An empty time is written as the first instant of year 1, not left out; the optional times of a
// version's governance become null instead.
void writeTime(json::Writer& w, std::string_view key, const Time& t) {
  w.key(key).string(t.empty() ? "0001-01-01T00:00:00Z" : t);
}

}  // namespace

// Lists what may pass, so an unknown or differently spelled restriction blocks publication.
bool PublicationAllowed(std::string_view restriction) {
  return restriction.empty() || restriction == "none" || restriction == "block_new_usage";
}

// Takes a number or a string holding one; absent, null and blank give 0. The text is tried as an
// exact int64 first, because a double holds every integer only up to 2^53: 9007199254740993 would
// lose its last digit there. The double serves forms the first attempt cannot finish, such as
// "1.5e3", which gives 1500.
Result<int64_t> DecodeByteSize(const json::Value* value) {
  if (value == nullptr || value->isNull()) return int64_t{0};
  std::string text;
  if (value->isString()) {
    std::string_view trimmed = TrimASCIISpace(value->asString());
    if (trimmed.empty()) return int64_t{0};
    // The grammar check comes first because from_chars alone accepts text that JSON does not, such
    // as "007" or "inf".
    if (!isJSONNumber(trimmed)) {
      return Fail(Errorf("invalid number {}", Quote(value->asString())));
    }
    text = std::string(trimmed);
  } else if (value->isNumber()) {
    // The literal is preferred because it has not been rounded to a double.
    text = value->numberLiteral().empty() ? json::FormatDouble(value->asDouble())
                                          : value->numberLiteral();
  } else {
    return Fail(Errorf("cannot unmarshal {} into an integer", json::TypeName(value->type())));
  }
  int64_t exact = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
  // Both conditions are needed: for "1.5e3" from_chars reports success with the value 1 and end at
  // the dot.
  if (ec == std::errc() && end == text.data() + text.size()) return exact;

  double d = 0;
  auto [dend, dec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // A magnitude beyond what a double can hold, such as 1e400, ends here.
  if (dec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: value out of range", Quote(text)));
  }
  if (dec != std::errc() || dend != text.data() + text.size()) {
    return Fail(Errorf("strconv.ParseFloat: parsing {}: invalid syntax", Quote(text)));
  }
  // Judges the value, not the spelling: 1.5e3 passes as 1500, while 1.5 is refused.
  if (!std::isfinite(d) || d != std::trunc(d)) {
    return Fail(NewError("must be an integer JSON number"));
  }
  // Both bounds are exact doubles. -2^63 is a valid int64, but 2^63 is one past the largest, hence
  // < on one side and >= on the other. The test must precede the cast, which is undefined for
  // values outside the range. 9223372036854775808 fails the exact attempt above and is refused
  // here.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
    return Fail(NewError("integer is outside int64 range"));
  }
  return static_cast<int64_t>(d);
}

// Requires no member: an empty object decodes to the struct's defaults, so success does not mean
// that assetId was given. $type and schemaVersion are stored without being compared to anything.
Result<Asset> DecodeAsset(const json::Value& value) {
  auto obj = asObject(value, "Asset");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  Asset a;
  OZT_TRY(readString(o, "Asset", "$type", a.Type));
  OZT_TRY(readInt(o, "Asset", "schemaVersion", a.SchemaVersion));
  OZT_TRY(readString(o, "Asset", "assetId", a.AssetID));
  OZT_TRY(readTime(o, "Asset", "createdAt", a.CreatedAt));
  OZT_TRY(readString(o, "Asset", "createdBy", a.CreatedBy));
  OZT_TRY(readTime(o, "Asset", "updatedAt", a.UpdatedAt));
  OZT_TRY(readString(o, "Asset", "updatedBy", a.UpdatedBy));
  return a;
}

Result<AssetVersion> DecodeAssetVersion(const json::Value& value) {
  auto obj = asObject(value, "AssetVersion");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  AssetVersion v;
  OZT_TRY(readString(o, "AssetVersion", "$type", v.Type));
  OZT_TRY(readInt(o, "AssetVersion", "schemaVersion", v.SchemaVersion));
  OZT_TRY(readString(o, "AssetVersion", "versionId", v.VersionID));
  OZT_TRY(readString(o, "AssetVersion", "previousVersion", v.PreviousVersion));
  if (const json::Value* blob = member(o, "blob")) {
    auto b = asObject(*blob, "AssetVersion.blob");
    if (!b) return Fail(b.error());
    const json::Object& bo = **b;
    OZT_TRY(readString(bo, "BlobRef", "sha256", v.Blob.SHA256));
    OZT_TRY(readString(bo, "BlobRef", "key", v.Blob.Key));
    // Uses find rather than member because DecodeByteSize deals with null itself. Its errors do
    // not name the field, so the name is added here.
    auto size = DecodeByteSize(bo.find("byteSize"));
    if (!size) return Fail(Errorf("blob.byteSize: {}", size.error()));
    v.Blob.ByteSize = *size;
    OZT_TRY(readString(bo, "BlobRef", "mime", v.Blob.MIME));
    OZT_TRY(readString(bo, "BlobRef", "originalFilename", v.Blob.OriginalFilename));
    OZT_TRY(readString(bo, "BlobRef", "checksumSource", v.Blob.ChecksumSource));
  }
  if (const json::Value* tech = member(o, "technical")) {
    auto t = asObject(*tech, "AssetVersion.technical");
    if (!t) return Fail(t.error());
    const json::Object& to = **t;
    if (const json::Value* dims = member(to, "dimensions")) {
      auto d = asObject(*dims, "Technical.dimensions");
      if (!d) return Fail(d.error());
      // Filled in a local, so Dimensions is set only after both reads succeed. An object lacking
      // width or height still sets it, with the default for the missing side.
      Dimensions out;
      OZT_TRY(readInt(**d, "Dimensions", "width", out.Width));
      OZT_TRY(readInt(**d, "Dimensions", "height", out.Height));
      v.Technical.Dimensions = out;
    }
    // Stays unset when absent or null, which keeps an unknown duration apart from one of 0.
    if (const json::Value* dur = member(to, "duration")) {
      if (!dur->isNumber()) return Fail(typeError("Technical", "duration", *dur, "float64"));
      v.Technical.Duration = dur->asDouble();
    }
    OZT_TRY(readObject(to, "Technical", "exif", v.Technical.EXIF));
    OZT_TRY(readObject(to, "Technical", "iptc", v.Technical.IPTC));
    OZT_TRY(readObject(to, "Technical", "xmp", v.Technical.XMP));
    OZT_TRY(readString(to, "Technical", "icc", v.Technical.ICC));
    readAny(to, "video", v.Technical.Video);
    readAny(to, "audio", v.Technical.Audio);
    readAny(to, "document", v.Technical.Document);
    readAny(to, "analysis", v.Technical.Analysis);
  }
  OZT_TRY(readTime(o, "AssetVersion", "createdAt", v.CreatedAt));
  OZT_TRY(readString(o, "AssetVersion", "createdBy", v.CreatedBy));
  return v;
}

Result<Editorial> DecodeEditorial(const json::Value& value) {
  auto obj = asObject(value, "Editorial");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  Editorial e;
  OZT_TRY(readString(o, "Editorial", "$type", e.Type));
  OZT_TRY(readInt(o, "Editorial", "schemaVersion", e.SchemaVersion));
  OZT_TRY(readString(o, "Editorial", "title", e.Title));
  OZT_TRY(readString(o, "Editorial", "description", e.Description));
  OZT_TRY(readString(o, "Editorial", "altText", e.AltText));
  if (const json::Value* tags = member(o, "tags")) {
    if (!tags->isArray()) return Fail(typeError("Editorial", "tags", *tags, "[]string"));
    for (const json::Value& tag : tags->asArray()) {
      // A null tag becomes an empty string rather than being dropped, so the tags after it keep
      // their positions.
      if (tag.isNull()) {
        e.Tags.emplace_back();
        continue;
      }
      if (!tag.isString()) return Fail(typeError("Editorial", "tags", tag, "string"));
      e.Tags.push_back(tag.asString());
    }
  }
  OZT_TRY(readObject(o, "Editorial", "properties", e.Properties));
  OZT_TRY(readObject(o, "Editorial", "customFields", e.CustomFields));
  OZT_TRY(readString(o, "Editorial", "notes", e.Notes));
  return e;
}

Result<Governance> DecodeGovernance(const json::Value& value) {
  auto obj = asObject(value, "Governance");
  if (!obj) return Fail(obj.error());
  const json::Object& o = **obj;
  Governance g;
  OZT_TRY(readString(o, "Governance", "$type", g.Type));
  OZT_TRY(readInt(o, "Governance", "schemaVersion", g.SchemaVersion));
  if (const json::Value* asset = member(o, "asset")) {
    auto a = asObject(*asset, "Governance.asset");
    if (!a) return Fail(a.error());
    OZT_TRY(readString(**a, "AssetGovernance", "status", g.Asset.Status));
    OZT_TRY(readBool(**a, "AssetGovernance", "legalHold", g.Asset.LegalHold));
    OZT_TRY(readObject(**a, "AssetGovernance", "retention", g.Asset.Retention));
    OZT_TRY(readString(**a, "AssetGovernance", "publicationRestriction",
                       g.Asset.PublicationRestriction));
  }
  if (const json::Value* versions = member(o, "versions")) {
    auto vs = asObject(*versions, "Governance.versions");
    if (!vs) return Fail(vs.error());
    for (const auto& [id, entry] : **vs) {
      VersionGovernance vg;
      // A null entry still adds its version ID, with the struct's defaults, instead of failing the
      // whole record.
      if (!entry.isNull()) {
        auto e = asObject(entry, "VersionGovernance");
        if (!e) return Fail(e.error());
        const json::Object& eo = **e;
        OZT_TRY(readString(eo, "VersionGovernance", "status", vg.Status));
        OZT_TRY(readOptTime(eo, "VersionGovernance", "approvedAt", vg.ApprovedAt));
        OZT_TRY(readString(eo, "VersionGovernance", "approvedBy", vg.ApprovedBy));
        OZT_TRY(readObject(eo, "VersionGovernance", "license", vg.License));
        OZT_TRY(readObject(eo, "VersionGovernance", "copyright", vg.Copyright));
        OZT_TRY(readString(eo, "VersionGovernance", "publicationRestriction",
                           vg.PublicationRestriction));
        OZT_TRY(readOptTime(eo, "VersionGovernance", "expiresAt", vg.ExpiresAt));
      }
      g.Versions[id] = std::move(vg);
    }
  }
  return g;
}

// Each field is written even when empty, so a record decoded from fewer members comes back with
// all of them.
void WriteJSON(json::Writer& w, const Asset& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("schemaVersion").integer(v.SchemaVersion);
  w.key("assetId").string(v.AssetID);
  writeTime(w, "createdAt", v.CreatedAt);
  w.key("createdBy").string(v.CreatedBy);
  writeTime(w, "updatedAt", v.UpdatedAt);
  w.key("updatedBy").string(v.UpdatedBy);
  w.endObject();
}

// The blob and technical objects are written even if the decoded record had neither.
// previousVersion and icc are left out when empty and dimensions when unset, which the decoder
// reads back as the same state.
void WriteJSON(json::Writer& w, const AssetVersion& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("schemaVersion").integer(v.SchemaVersion);
  w.key("versionId").string(v.VersionID);
  if (!v.PreviousVersion.empty()) w.key("previousVersion").string(v.PreviousVersion);
  w.key("blob").beginObject();
  w.key("sha256").string(v.Blob.SHA256);
  w.key("key").string(v.Blob.Key);
  w.key("byteSize").integer(v.Blob.ByteSize);
  w.key("mime").string(v.Blob.MIME);
  w.key("originalFilename").string(v.Blob.OriginalFilename);
  w.key("checksumSource").string(v.Blob.ChecksumSource);
  w.endObject();
  const Technical& t = v.Technical;
  w.key("technical").beginObject();
  if (t.Dimensions) {
    w.key("dimensions").beginObject();
    w.key("width").integer(t.Dimensions->Width);
    w.key("height").integer(t.Dimensions->Height);
    w.endObject();
  }
  // The key is written once and must be followed by exactly one value, so an unset duration needs
  // an explicit null.
  w.key("duration");
  if (t.Duration) {
    w.number(*t.Duration);
  } else {
    w.null();
  }
  w.key("exif").value(t.EXIF);
  w.key("iptc").value(t.IPTC);
  w.key("xmp").value(t.XMP);
  if (!t.ICC.empty()) w.key("icc").string(t.ICC);
  w.key("video").value(t.Video);
  w.key("audio").value(t.Audio);
  w.key("document").value(t.Document);
  w.key("analysis").value(t.Analysis);
  w.endObject();
  writeTime(w, "createdAt", v.CreatedAt);
  w.key("createdBy").string(v.CreatedBy);
  w.endObject();
}

// No field is optional here: a record without tags is written with an empty array.
void WriteJSON(json::Writer& w, const Editorial& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("schemaVersion").integer(v.SchemaVersion);
  w.key("title").string(v.Title);
  w.key("description").string(v.Description);
  w.key("altText").string(v.AltText);
  w.key("tags").beginArray();
  for (const auto& tag : v.Tags) w.string(tag);
  w.endArray();
  w.key("properties").value(v.Properties);
  w.key("customFields").value(v.CustomFields);
  w.key("notes").string(v.Notes);
  w.endObject();
}

void WriteJSON(json::Writer& w, const Governance& v) {
  w.beginObject();
  w.key("$type").string(v.Type);
  w.key("schemaVersion").integer(v.SchemaVersion);
  w.key("asset").beginObject();
  w.key("status").string(v.Asset.Status);
  w.key("legalHold").boolean(v.Asset.LegalHold);
  w.key("retention").value(v.Asset.Retention);
  w.key("publicationRestriction").string(v.Asset.PublicationRestriction);
  w.endObject();
  w.key("versions").beginObject();
  for (const auto& [id, g] : v.Versions) {
    w.key(id).beginObject();
    w.key("status").string(g.Status);
    w.key("approvedAt");
    if (g.ApprovedAt) {
      w.string(*g.ApprovedAt);
    } else {
      w.null();
    }
    if (!g.ApprovedBy.empty()) w.key("approvedBy").string(g.ApprovedBy);
    w.key("license").value(g.License);
    if (!g.Copyright.empty()) w.key("copyright").value(g.Copyright);
    w.key("publicationRestriction").string(g.PublicationRestriction);
    w.key("expiresAt");
    if (g.ExpiresAt) {
      w.string(*g.ExpiresAt);
    } else {
      w.null();
    }
    w.endObject();
  }
  w.endObject();
  w.endObject();
}

}  // namespace ozt::metadata
