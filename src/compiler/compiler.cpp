/*
 * Lists the pages and fragments of a content source and loads its JSON documents, with overlays
 * merged in for a render context. Each read has two paths: without shared_ it goes to the source
 * directly, with it through the keyed stores of SharedDocuments. A data document is the base
 * document plus its overlays, stored under a key made of all the inputs that shape it. The
 * resolved-data map is separate and works by claim, then publish, under its own mutex.
 */
#include "compiler/compiler.h"

#include <algorithm>
#include <mutex>

#include "compiler/read_once.h"
#include "compiler/text.h"
#include "platform/json_record.h"

namespace ozt::compiler {

namespace {

bool isNotFound(const Error& err) { return Is(err, ErrContentNotFound()); }

// Nesting limit of one document. The walks recurse, and a data reference nests a whole data
// document inside its holder (up to the reference depth limit), so this bounds the stack a
// payload can need: hostile nesting fails as a parse error instead of overflowing it.
json::ParseOptions documentParseOptions() {
  json::ParseOptions options;
  options.maxDepth = kMaxDocumentDepth;
  return options;
}

// A file directly in the listed directory ("/pages/_index.json") would give a slug that
// names no document; it is reported rather than silently dropped.
Status checkListedIndex(std::string_view op, std::string_view dir, std::string_view key) {
  if (key == std::string(dir) + "_index.json") {
    return Fail(Errorf("{}: {} is not a valid location: documents live at {}{{name}}/_index.json",
                       op, key, dir));
  }
  return {};
}

}  // namespace

// State that the reads of one Compiler have in common, created only for SharedReads::Once.
// resolvedMu guards the resolved map alone.
struct Compiler::SharedDocuments {
  ReadOnce<Result<std::string>> files;
  ReadOnce<Result<SiteConfig>> siteConfig;
  ReadOnce<Result<json::Object>> documents;
  ReadOnce<DataDocument> dataDocuments;
  // The overlay files, listed once: most overlay candidates do not exist, and a listing
  // answers for them without a failed open each.
  ReadOnce<std::unique_ptr<FileListing>> overlays;
  // Resolved data documents. An entry is claimed before it is computed; a claimed entry
  // that is not finished yet is nobody else's to wait for.
  std::mutex resolvedMu;
  std::unordered_map<std::string, std::unique_ptr<ResolvedData>> resolved;  // null: claimed
};

// Returns true when the caller now owns the key and must compute and publish it; *done is then
// left untouched. On false, *done is the finished data, or null while another claim is still open,
// in which case the caller has to manage without it. Needs shared_, which is not tested here.
bool Compiler::claimResolvedData(const std::string& key, const ResolvedData** done) {
  std::lock_guard lock(shared_->resolvedMu);
  auto [it, inserted] = shared_->resolved.try_emplace(key);
  if (!inserted) *done = it->second.get();
  return inserted;
}

const Compiler::ResolvedData* Compiler::publishResolvedData(const std::string& key,
                                                            ResolvedData data) {
  // Built before the lock is taken, so moving the data does not hold up other threads.
  auto entry = std::make_unique<ResolvedData>(std::move(data));
  std::lock_guard lock(shared_->resolvedMu);
  auto& slot = shared_->resolved[key];
  // Publish once per claim: a second publish would destroy the object that earlier callers point
  // to. The pointer returned stays valid when the map grows, because the map holds a unique_ptr
  // and not the data itself.
  slot = std::move(entry);
  return slot.get();
}

Compiler::Compiler(Source& source, SharedReads reads) : source_(&source) {
  if (reads == SharedReads::Once) shared_ = std::make_unique<SharedDocuments>();
}

// Defined here because SharedDocuments is a complete type only in this file.
Compiler::~Compiler() = default;

std::unique_ptr<Compiler> NewCompiler(Source& source) { return std::make_unique<Compiler>(source); }

// The map points into Components, so it must not outlive these options or a change to that list.
// Names are trimmed, blank ones are skipped, and of two contracts with the same trimmed name the
// later one wins.
std::unordered_map<std::string, const ComponentContract*> ResolveOptions::componentMap() const {
  std::unordered_map<std::string, const ComponentContract*> out;
  for (const auto& contract : Components) {
    std::string_view name = trimSpace(contract.Name);
    if (name.empty()) continue;
    out[std::string(name)] = &contract;
  }
  return out;
}

// Splits at the first slash only: "$ref:a/b/c" gives {"a", "b/c"} and "$ref:a" gives {"a", ""}. A
// bare "$ref:" gives the same empty pair as a text that is no reference.
std::pair<std::string, std::string> ParseRef(std::string_view text) {
  constexpr std::string_view prefix = "$ref:";
  if (text.size() <= prefix.size() || !text.starts_with(prefix)) return {};
  std::string_view rest = text.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), std::string()};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The rest is taken whole, slashes included: "$fragment:a/b" gives "a/b". A bare "$fragment:"
// gives an empty string, just like a text without the prefix.
std::string ParseFragmentRef(std::string_view text) {
  constexpr std::string_view prefix = "$fragment:";
  if (!text.starts_with(prefix)) return {};
  return std::string(text.substr(prefix.size()));
}

Result<std::vector<PageEntry>> Compiler::ListPages(Context& ctx,
                                                   std::vector<std::string>* notPages) {
  auto tree = source_->ReadTree(ctx, "/pages/");
  if (!tree) return Fail(Errorf("ListPages: {}", tree.error()));
  std::vector<PageEntry> pages;
  for (const auto& [key, value] : *tree) {
    if (!isIndexPath(key)) {
      // Only stray .json files are reported, and only if the caller asked; other files are passed
      // over. They keep the order of the tree and are not sorted like the pages.
      if (notPages != nullptr && key.ends_with(".json")) notPages->push_back(key);
      continue;
    }
    if (auto st = checkListedIndex("ListPages", "/pages/", key); !st) return Fail(st.error());
    PageEntry entry;
    entry.Slug = SlugFromPagePath(key);
    entry.Path = key;
    pages.push_back(std::move(entry));
  }
  std::sort(pages.begin(), pages.end(),
            [](const PageEntry& a, const PageEntry& b) { return a.Slug < b.Slug; });
  return pages;
}

Result<std::vector<FragmentEntry>> Compiler::ListFragments(Context& ctx) {
  auto tree = source_->ReadTree(ctx, "/fragments/");
  if (!tree) return Fail(Errorf("ListFragments: {}", tree.error()));
  std::vector<FragmentEntry> fragments;
  for (const auto& [key, value] : *tree) {
    // Unlike ListPages, this has no way to report files that are not index documents.
    if (!isIndexPath(key)) continue;
    if (auto st = checkListedIndex("ListFragments", "/fragments/", key); !st) {
      return Fail(st.error());
    }
    FragmentEntry entry;
    entry.ID = FragmentIDFromPath(key);
    entry.Path = key;
    fragments.push_back(std::move(entry));
  }
  std::sort(fragments.begin(), fragments.end(),
            [](const FragmentEntry& a, const FragmentEntry& b) { return a.ID < b.ID; });
  return fragments;
}

Result<json::Object> Compiler::readJSON(Context& ctx, std::string_view path) {
  auto bytes = source_->ReadFile(ctx, path);
  // The read error is passed on without a prefix, and overlaid relies on isNotFound recognising
  // it. Parse errors do get the path added.
  if (!bytes) return Fail(bytes.error());
  auto value = json::ParseDocument(*bytes, documentParseOptions());
  if (!value) return Fail(Errorf("parsing {}: {}", path, value.error()));
  if (!value->isObject()) {
    return Fail(Errorf("parsing {}: json: cannot unmarshal {} into an object", path,
                       json::DescribeForMismatch(*value)));
  }
  return std::move(value->asObject());
}

namespace {

// Takes the read result and not the text, so a failed read comes out as the error of the config as
// well.
Result<SiteConfig> parseSiteConfig(const Result<std::string>& bytes) {
  if (!bytes) return Fail(bytes.error());
  auto value = json::ParseDocument(*bytes, documentParseOptions());
  if (!value) return Fail(Errorf("parsing site.json: {}", value.error()));
  SiteConfig config;
  json::RecordDecoder d;
  json::RecordReader r = d.record(*value, "SiteConfig");
  r.text("defaultLocale", config.DefaultLocale);
  // A site.json without these members is valid and leaves them empty.
  r.textList("overlayResolution", config.OverlayResolution);
  if (!d.ok()) return Fail(Errorf("parsing site.json: {}", d.error()));
  return config;
}

}  // namespace

Result<json::Object> Compiler::readSharedJSON(Context& ctx, std::string_view path) {
  if (!shared_) return readJSON(ctx, path);
  return shared_->documents.get(path, [&] { return readJSON(ctx, path); });
}

Compiler::DataDocument Compiler::readDataDocument(Context& ctx, std::string_view path,
                                                  const RenderContext& render,
                                                  const std::vector<std::string>& dimensions) {
  if (!shared_) return loadDataDocument(ctx, path, render, dimensions);
  return shared_->dataDocuments.get(DataDocumentKey(path, render, dimensions),
                                    [&] { return loadDataDocument(ctx, path, render, dimensions); });
}

// The parts are joined with NUL bytes so that their borders count: locale "en" with no audience
// and audience "en" with no locale give different keys. The order of the dimensions counts too.
// Any further input that affects the loaded document must be added here, or two different results
// would share one entry.
std::string DataDocumentKey(std::string_view path, const RenderContext& render,
                            const std::vector<std::string>& dimensions) {
  std::string key(path);
  for (std::string_view part : {std::string_view(render.Locale), std::string_view(render.Audience)}) {
    key += '\0';
    key += part;
  }
  for (const auto& dimension : dimensions) {
    key += '\0';
    key += dimension;
  }
  return key;
}

Compiler::DataDocument Compiler::loadDataDocument(Context& ctx, std::string_view path,
                                                  const RenderContext& render,
                                                  const std::vector<std::string>& dimensions) {
  auto document = readSharedJSON(ctx, path);
  // The first member tells that the base document could not be read; an overlay failure travels in
  // the second, so callers can tell the two apart.
  if (!document) return {document.error(), json::Object()};
  return {std::nullopt, overlaid(ctx, path, std::move(*document), render, dimensions, true)};
}

Result<std::string> Compiler::readSiteFile(Context& ctx) {
  constexpr std::string_view path = "/config/site.json";
  if (!shared_) return source_->ReadFile(ctx, path);
  return shared_->files.get(path, [&] { return source_->ReadFile(ctx, path); });
}

Result<SiteConfig> Compiler::readSiteConfig(Context& ctx) {
  if (!shared_) return parseSiteConfig(readSiteFile(ctx));
  // There is a single site config, so the key is a constant.
  return shared_->siteConfig.get("", [&] { return parseSiteConfig(readSiteFile(ctx)); });
}


Result<json::Object> Compiler::applyOverlays(Context& ctx, std::string_view basePath,
                                             json::Object document, const RenderContext& render,
                                             const std::vector<std::string>& dimensions) {
  return overlaid(ctx, basePath, std::move(document), render, dimensions, false);
}

// Merges the overlays in chain order, each into the result of those before it. The shared flag
// chooses whether overlay files are read through the shared store: data documents pass true,
// applyOverlays passes false. The listing is used in both cases once shared_ exists.
Result<json::Object> Compiler::overlaid(Context& ctx, std::string_view basePath,
                                        json::Object document, const RenderContext& render,
                                        const std::vector<std::string>& dimensions, bool shared) {
  auto chains = OverlayChain(render, dimensions);
  const FileListing* listing = nullptr;
  // Without chains there is nothing to look up, so the directory is not listed.
  if (shared_ && !chains.empty()) {
    listing = shared_->overlays.get("", [&] { return source_->ListFiles(ctx, "/overlays/"); }).get();
  }
  for (const auto& chain : chains) {
    std::string path = OverlayPath(basePath, chain);
    // With no listing, each candidate is tried and a missing one is caught by the not-found test
    // below.
    if (listing != nullptr && !listing->MayHold(path)) continue;
    auto overlay = shared ? readSharedJSON(ctx, path) : readJSON(ctx, path);
    if (!overlay) {
      // Overlays are optional, so a missing file is skipped. Other errors, such as one that does
      // not parse, fail the whole document instead of returning it partly merged.
      if (isNotFound(overlay.error())) continue;
      return Fail(overlay.error());
    }
    mergeOverlayInto(document, *overlay);
  }
  return document;
}

}  // namespace ozt::compiler
