// The content compiler: lists pages and fragments, reads documents with their overlays,
// and resolves one page or fragment into a self-contained JSON payload.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "compiler/asset_resolver.h"
#include "compiler/assets.h"
#include "compiler/overlay.h"
#include "compiler/paths.h"
#include "compiler/source.h"
#include "platform/context.h"
#include "platform/json.h"

namespace ozt::compiler {

// How deeply one content document may nest objects and lists.
inline constexpr size_t kMaxDocumentDepth = 256;
// How deeply a compiled payload may nest: what the JSON reader reads back by default, so every
// later stage (transformers, validation, fragment references) can read any payload.
inline constexpr size_t kMaxPayloadDepth = json::ParseOptions{}.maxDepth;

struct SiteConfig {
  std::string DefaultLocale;                   // "defaultLocale"
  std::vector<std::string> OverlayResolution;  // "overlayResolution"
};

struct PageEntry {
  std::string Slug;
  std::string Path;
  bool HasVariants = false;
  std::vector<std::string> Locales;
  std::vector<std::string> Audiences;
};

struct FragmentEntry {
  std::string ID;
  std::string Path;
  bool HasVariants = false;
  std::vector<std::string> Locales;
  std::vector<std::string> Audiences;
};

struct ResolveOptions {
  // Borrowed; must outlive the calls that use these options. Null: no asset reference can
  // be resolved.
  compiler::AssetResolver* AssetResolver = nullptr;
  std::vector<ComponentContract> Components;
  std::optional<ImageSlotContract> DefaultImageSlot;

  // Contracts by trimmed name; blank names are left out and a later name wins.
  std::unordered_map<std::string, const ComponentContract*> componentMap() const;
};

// ("data", "hero") for "$ref:data/hero"; both empty when the text is no reference.
std::pair<std::string, std::string> ParseRef(std::string_view text);
// The rest of a text that begins with "$fragment:", else empty.
std::string ParseFragmentRef(std::string_view text);

// What a data document with its overlays depends on: its path, the render context and the
// overlay dimensions, as one text.
std::string DataDocumentKey(std::string_view path, const RenderContext& render,
                            const std::vector<std::string>& dimensions);

// Identifiers of the fragment reference nodes in a payload, sorted, no repeats.
std::vector<std::string> FragmentRefsOf(const json::Value& payload);

// Fails with the unresolved-asset message for the first asset reference still in the
// document (depth first, members in byte order).
Status rejectUnresolvedAssetRefs(const json::Value& document, std::string_view owner);

// How a compiler reads the documents that many pages share: the site file, data documents and
// their overlays. A page's or fragment's own document and its overlays are read on each
// resolve of it either way.
enum class SharedReads {
  // Read again on every use, so a long-lived compiler sees edits.
  EachUse,
  // Read and parsed once for the compiler's life: every resolve sees the same version of
  // each file, and resolves may run on several threads at once. Data documents are also
  // resolved once where the result cannot depend on the place that refers to them, so every
  // resolve must use the same options.
  Once,
};

// A compiled payload and the identifiers of the fragment reference nodes in it, sorted, no
// repeats.
struct CompiledPayload {
  std::string Payload;
  std::vector<std::string> FragmentRefs;
};

class Compiler {
 public:
  // Borrowed; the source must outlive the compiler.
  explicit Compiler(Source& source, SharedReads reads = SharedReads::EachUse);
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // `notPages`, when given, receives the JSON files under /pages/ that are not page
  // documents (not named _index.json), which the listing passes over.
  Result<std::vector<PageEntry>> ListPages(Context& ctx,
                                           std::vector<std::string>* notPages = nullptr);
  Result<std::vector<FragmentEntry>> ListFragments(Context& ctx);

  Result<std::string> ResolvePageWithOptions(Context& ctx, std::string_view slug,
                                             const RenderContext& render,
                                             const ResolveOptions& options);
  Result<std::string> ResolveFragmentWithOptions(Context& ctx, std::string_view id,
                                                 const RenderContext& render,
                                                 const ResolveOptions& options);
  // The same, with the fragment references the payload holds.
  Result<CompiledPayload> CompilePage(Context& ctx, std::string_view slug,
                                      const RenderContext& render, const ResolveOptions& options);
  Result<CompiledPayload> CompileFragment(Context& ctx, std::string_view id,
                                          const RenderContext& render,
                                          const ResolveOptions& options);

  // One document as a JSON object; a missing file keeps ErrContentNotFound reachable.
  Result<json::Object> readJSON(Context& ctx, std::string_view path);
  Result<SiteConfig> readSiteConfig(Context& ctx);
  // The site file's bytes, the same version readSiteConfig reads under SharedReads::Once.
  Result<std::string> readSiteFile(Context& ctx);
  // A data document with its overlays merged in, as a data reference places it: read, parsed
  // and merged once per path and context under SharedReads::Once.
  struct DataDocument {
    std::optional<Error> readError;  // the document itself could not be read
    Result<json::Object> overlaid;   // else the merged document, or the overlays' failure
  };
  DataDocument readDataDocument(Context& ctx, std::string_view path, const RenderContext& render,
                                const std::vector<std::string>& dimensions);
  // The document with every existing overlay of its chains merged in, in chain order.
  Result<json::Object> applyOverlays(Context& ctx, std::string_view basePath, json::Object document,
                                     const RenderContext& render,
                                     const std::vector<std::string>& dimensions);

  Source& source() { return *source_; }

  // A data document resolved and encoded once for every reference to it (SharedReads::Once).
  struct ResolvedData {
    bool usable = false;  // false: each reference resolves it again (it failed, or an asset
                          // reference in it is left to the walks of the referring page)
    int depth = 0;        // the reference depth it was resolved at; shallower ones may reuse it
    std::string text;     // its payload text
    size_t nesting = 0;   // how deep the text nests
    std::vector<std::string> fragmentRefs;
  };
  // The entry for `key`, computing it with `load` when nobody has; null when sharing is off
  // or another resolve is computing it right now (never waits, so reference cycles across
  // threads cannot deadlock).
  template <typename Load>
  const ResolvedData* resolvedData(const std::string& key, Load&& load);

 private:
  struct SharedDocuments;
  // readJSON, once per path under SharedReads::Once.
  Result<json::Object> readSharedJSON(Context& ctx, std::string_view path);
  DataDocument loadDataDocument(Context& ctx, std::string_view path, const RenderContext& render,
                                const std::vector<std::string>& dimensions);
  Result<json::Object> overlaid(Context& ctx, std::string_view basePath, json::Object document,
                                const RenderContext& render,
                                const std::vector<std::string>& dimensions, bool shared);

  Result<std::string> resolveDocument(Context& ctx, bool fragment, std::string_view name,
                                      const RenderContext& render, const ResolveOptions& options,
                                      std::vector<std::string>* fragmentRefs);

  struct ResolvedDataTable;
  // Claims `key` for the caller to compute (true), or hands out a finished entry.
  bool claimResolvedData(const std::string& key, const ResolvedData** done);
  const ResolvedData* publishResolvedData(const std::string& key, ResolvedData data);

  Source* source_;
  std::unique_ptr<SharedDocuments> shared_;  // null for SharedReads::EachUse
};

template <typename Load>
const Compiler::ResolvedData* Compiler::resolvedData(const std::string& key, Load&& load) {
  if (!shared_) return nullptr;
  const ResolvedData* done = nullptr;
  if (!claimResolvedData(key, &done)) return done;
  return publishResolvedData(key, load());
}

std::unique_ptr<Compiler> NewCompiler(Source& source);

}  // namespace ozt::compiler
