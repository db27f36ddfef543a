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

// Fails with the unresolved-asset message for the first asset reference still in the
// document (depth first, members in byte order).
Status rejectUnresolvedAssetRefs(const json::Value& document, std::string_view owner);

class Compiler {
 public:
  // Borrowed; the source must outlive the compiler.
  explicit Compiler(Source& source) : source_(&source) {}

  Result<std::vector<PageEntry>> ListPages(Context& ctx);
  Result<std::vector<FragmentEntry>> ListFragments(Context& ctx);

  Result<std::string> ResolvePageWithOptions(Context& ctx, std::string_view slug,
                                             const RenderContext& render,
                                             const ResolveOptions& options);
  Result<std::string> ResolveFragmentWithOptions(Context& ctx, std::string_view id,
                                                 const RenderContext& render,
                                                 const ResolveOptions& options);

  // One document as a JSON object; a missing file keeps ErrContentNotFound reachable.
  Result<json::Object> readJSON(Context& ctx, std::string_view path);
  Result<SiteConfig> readSiteConfig(Context& ctx);
  // The document with every existing overlay of its chains merged in, in chain order.
  Result<json::Object> applyOverlays(Context& ctx, std::string_view basePath, json::Object document,
                                     const RenderContext& render,
                                     const std::vector<std::string>& dimensions);

  Source& source() { return *source_; }

 private:
  Result<std::string> resolveDocument(Context& ctx, bool fragment, std::string_view name,
                                      const RenderContext& render, const ResolveOptions& options);

  Source* source_;
};

std::unique_ptr<Compiler> NewCompiler(Source& source);

}  // namespace ozt::compiler
