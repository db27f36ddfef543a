/*
 * Builds the keys and JSON of compiled content, takes its digests, and checks the block props
 * inside payloads. Keys go through joinKey, so writer and manifest agree on where a payload lies.
 * One encoder serves both the stored manifest and its digest; the digest must therefore be taken
 * after the last route and fragment is recorded, and then set as BuildDigest before encoding. The
 * checks work on views that borrow from the parsed payload, which has to outlive them.
 */
#include "compiler/paths.h"
#include "contentbuild/build.h"
#include "platform/json_record.h"
#include "storage/digest.h"

namespace ozt::contentbuild {

namespace {

// The result is a view into `s`. Inner slashes stay: "//a/b/" gives "a/b", and a text of slashes
// alone gives an empty view.
std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

void writeRefs(json::Writer& w, const std::vector<std::string>& refs) {
  // The manifest digest covers these bytes, so writing an empty list here instead would change the
  // digest of manifests that have entries without references.
  if (refs.empty()) return;
  w.key("fragmentRefs").beginArray();
  for (const auto& ref : refs) w.string(ref);
  w.endArray();
}

// The lenient view of one block: "id" and "component" when they are texts, "props" as it is
// (borrowed from the payload, null when absent).
struct blockEntry {
  std::string_view ID;
  std::string_view Component;
  // Never a null pointer: decodeBlock starts it at kNull, so the checks dereference it without a
  // test.
  const json::Value* Props;
};

// Lives as long as the program, because block entries keep pointing at it after decodeBlock
// returns.
const json::Value kNull;

// Only a value that is not an object gives nullopt. A member of the wrong type is passed over:
// {"component": 5} gives a block with an empty Component, which the checks then skip.
std::optional<blockEntry> decodeBlock(const json::Value& value) {
  if (!value.isObject()) return std::nullopt;
  blockEntry block{{}, {}, &kNull};
  if (const json::Value* id = value.find("id"); id && id->isString()) block.ID = id->asString();
  if (const json::Value* c = value.find("component"); c && c->isString()) {
    block.Component = c->asString();
  }
  if (const json::Value* props = value.find("props")) block.Props = props;
  return block;
}

// A list of blocks; null is an empty list; anything else fails.
bool decodeBlockList(const json::Value& value, std::vector<blockEntry>& out) {
  if (value.isNull()) return true;
  if (!value.isArray()) return false;
  for (const auto& item : value.asArray()) {
    auto block = decodeBlock(item);
    // One bad item fails the whole list. `out` still holds the blocks before it, so callers drop
    // it on false.
    if (!block) return false;
    out.push_back(std::move(*block));
  }
  return true;
}

}  // namespace

// Empty parts vanish instead of leaving a double or leading slash: {"/site/", "routes", "a.json"}
// joins to "site/routes/a.json", and with an empty prefix to "routes/a.json".
std::string joinKey(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    part = trimSlashes(part);
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return joined;
  return compiler::cleanSlashPath(joined);
}

std::string siteConfigRef(std::string_view prefix) { return joinKey({prefix, "config", "site.json"}); }

std::string routePayloadRef(std::string_view prefix, std::string_view slug) {
  // The slug is trimmed before ".json" is added, since joinKey trims only the ends of the finished
  // part: "about/" would otherwise become "about/.json". The temporary string lives until joinKey
  // has returned its own copy.
  return joinKey({prefix, "routes", std::string(trimSlashes(slug)) + ".json"});
}

std::string fragmentPayloadRef(std::string_view prefix, std::string_view id) {
  return joinKey({prefix, "fragments", std::string(trimSlashes(id)) + ".json"});
}

std::string manifestRef(std::string_view prefix) { return joinKey({prefix, "manifest.json"}); }

std::string routePath(std::string_view slug) {
  // "home" is compared before trimming, so "/home" still gives "/home", while "docs/intro/" gives
  // "/docs/intro".
  if (slug == "home" || slug.empty()) return "/";
  return "/" + std::string(trimSlashes(slug));
}

// Taken over the raw bytes, so the same JSON value with other spacing has another digest. The
// result is 71 characters long: 7 of prefix and 64 of hex.
std::string digest(std::string_view bytes) {
  auto sum = storage::Sha256Digest(bytes);
  return "sha256:" + storage::HexEncode(sum.data(), sum.size());
}

namespace {

// The manifest's JSON with `buildDigest` in place of its own member, so the digest can be
// taken over the manifest without copying it.
std::string encodeManifestWith(const CompiledManifest& manifest, std::string_view buildDigest,
                               int indent) {
  json::WriteOptions options;
  options.indent = indent;
  json::Writer w(options);
  // The order of members is part of the digest; moving or adding one changes the digest of every
  // manifest.
  w.beginObject();
  w.key("manifestVersion").string(manifest.ManifestVersion);
  w.key("buildDigest").string(buildDigest);
  w.key("siteConfigRef").string(manifest.SiteConfigRef);
  w.key("routes").beginObject();
  // std::map iterates in key order, so equal manifests encode to equal bytes whatever order their
  // entries were recorded in.
  for (const auto& [slug, entry] : manifest.Routes) {
    w.key(slug).beginObject();
    w.key("slug").string(entry.Slug);
    w.key("path").string(entry.Path);
    w.key("payloadRef").string(entry.PayloadRef);
    w.key("digest").string(entry.Digest);
    writeRefs(w, entry.FragmentRefs);
    w.endObject();
  }
  w.endObject();
  w.key("fragments").beginObject();
  for (const auto& [id, entry] : manifest.Fragments) {
    w.key(id).beginObject();
    w.key("id").string(entry.ID);
    w.key("payloadRef").string(entry.PayloadRef);
    w.key("digest").string(entry.Digest);
    writeRefs(w, entry.FragmentRefs);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace

std::string notPageWarning(std::string_view path) {
  return fmt::format("{} is not a page (a page is a file named _index.json): did you mean {}?",
                     path, compiler::PageIndexPathFor(path));
}

std::string encodeManifest(const CompiledManifest& manifest, int indent) {
  return encodeManifestWith(manifest, manifest.BuildDigest, indent);
}

Result<std::string> manifestDigest(const CompiledManifest& manifest) {
  // The empty text keeps the digest from depending on itself: it comes out the same before and
  // after BuildDigest is set. Indent 0 is fixed here, so the indent of the stored manifest has no
  // effect.
  return digest(encodeManifestWith(manifest, "", 0));
}

// `m` may be only partly filled while reading goes on; it is returned only once d.ok() has been
// checked at the end.
Result<CompiledManifest> decodeManifest(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(Errorf("decode manifest: {}", parsed.error()));
  CompiledManifest m;
  json::RecordDecoder d;
  if (json::RecordReader r = d.record(*parsed, "CompiledManifest")) {
    r.text("manifestVersion", m.ManifestVersion);
    r.text("buildDigest", m.BuildDigest);
    r.text("siteConfigRef", m.SiteConfigRef);
    if (const json::Object* routes = r.map("routes", "map[string]CompiledRouteEntry")) {
      for (const auto& [slug, value] : *routes) {
        CompiledRouteEntry e;
        if (json::RecordReader er = r.item("routes", value, "CompiledRouteEntry")) {
          er.text("slug", e.Slug);
          er.text("path", e.Path);
          er.text("payloadRef", e.PayloadRef);
          er.text("digest", e.Digest);
          er.textList("fragmentRefs", e.FragmentRefs);
        }
        // Keyed by the member name, not by the "slug" field. An entry whose reader was false is
        // added with empty fields, and d.ok() decides whether the decode fails.
        m.Routes.emplace(slug, std::move(e));
      }
    }
    if (const json::Object* fragments = r.map("fragments", "map[string]CompiledFragmentEntry")) {
      for (const auto& [id, value] : *fragments) {
        CompiledFragmentEntry e;
        if (json::RecordReader er = r.item("fragments", value, "CompiledFragmentEntry")) {
          er.text("id", e.ID);
          er.text("payloadRef", e.PayloadRef);
          er.text("digest", e.Digest);
          er.textList("fragmentRefs", e.FragmentRefs);
        }
        m.Fragments.emplace(id, std::move(e));
      }
    }
  }
  if (!d.ok()) return Fail(Errorf("decode manifest: {}", d.error()));
  return m;
}

Result<std::vector<std::string>> extractFragmentRefs(std::string_view payload) {
  auto value = json::Parse(payload);
  if (!value) return Fail(value.error());
  return fragmentRefsOf(*value);
}

std::vector<std::string> fragmentRefsOf(const json::Value& payload) {
  return compiler::FragmentRefsOf(payload);
}

Result<json::Value> parsePayload(std::string_view payload) {
  auto value = json::Parse(payload);
  // Same wording as Build uses for a payload that does not read back, so both ways into the checks
  // report it alike.
  if (!value) return Fail(Errorf("parsing payload: {}", value.error()));
  return value;
}

Status validateCompiledPayload(ContentValidator& validator, std::string_view /*slug*/,
                               std::string_view payload) {
  auto value = parsePayload(payload);
  if (!value) return Fail(value.error());
  // Build calls validatePagePayload directly, with the value it has already parsed.
  return validatePagePayload(validator, *value);
}

Status validatePagePayload(ContentValidator& validator, const json::Value& payload) {
  // A payload that does not have the page shape is not a page this check understands; it
  // is written unvalidated rather than failing the build. One that is not JSON at all was
  // reported by the caller.
  if (!payload.isObject()) return {};
  const json::Object& page = payload.asObject();
  // A missing, null or empty status counts as published; a draft, say, is skipped.
  if (const json::Value* status = page.find("status"); status && !status->isNull()) {
    if (!status->isString()) return {};
    if (!status->asString().empty() && status->asString() != "published") return {};
  }
  // All lists are decoded before the first validator call, so a malformed later list means no
  // block of the page is checked at all.
  std::vector<std::vector<blockEntry>> groups;
  if (const json::Value* regions = page.find("regions"); regions && !regions->isNull()) {
    if (!regions->isObject()) return {};
    for (const auto& member : regions->asObject()) {
      std::vector<blockEntry> blocks;
      if (!decodeBlockList(member.value, blocks)) return {};
      groups.push_back(std::move(blocks));
    }
  }
  if (const json::Value* blocks = page.find("blocks")) {
    std::vector<blockEntry> list;
    if (!decodeBlockList(*blocks, list)) return {};
    groups.push_back(std::move(list));
  }

  std::vector<Error> problems;
  for (const auto& group : groups) {
    for (const auto& block : group) {
      if (block.Component.empty()) continue;
      if (auto st = validator.ValidateBlockProps(block.Component, *block.Props); !st) {
        // Collected rather than returned at once, so one build reports every bad block of the
        // page. Two failures give "2 validation error(s):" and then each text on a line of its
        // own, indented by two spaces.
        problems.push_back(st.error());
      }
    }
  }
  if (problems.empty()) return {};
  std::string text = fmt::format("{} validation error(s):", problems.size());
  for (const auto& problem : problems) {
    text += "\n  ";
    text += problem.text();
  }
  // The findings stay reachable as causes for callers that look for a typed error.
  return Fail(WrapText(std::move(text), Join(std::move(problems))));
}

Status validateCompiledFragment(ContentValidator& validator, std::string_view /*id*/,
                                std::string_view payload) {
  auto value = parsePayload(payload);
  if (!value) return Fail(value.error());
  return validateFragmentPayload(validator, *value);
}

Status validateFragmentPayload(ContentValidator& validator, const json::Value& payload) {
  auto block = decodeBlock(payload);
  // A fragment payload is itself one block, so there is at most one finding and it is returned
  // without the count heading that pages get.
  if (!block || block->Component.empty()) return {};
  return validator.ValidateBlockProps(block->Component, *block->Props);
}

Status putJSON(Context& ctx, storage::ObjectStore& store, std::string_view key,
               std::string_view bytes) {
  storage::ViewReader body(bytes);
  storage::PutOptions options;
  options.ContentType = "application/json";
  options.ContentLength = static_cast<int64_t>(bytes.size());
  auto result = store.PutObject(ctx, key, &body, options);
  // Passed on without a prefix; Build adds which route, fragment or file was being written.
  if (!result) return Fail(result.error());
  return {};
}

}  // namespace ozt::contentbuild
