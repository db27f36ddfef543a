// Overlays: which overlay documents apply for a locale and an audience, in which order, and
// how one overlay merges into a document.
//
// For the dimension values that are set, every non-empty combination is tried, single
// dimensions first and the full combination last, so a combined overlay wins over the
// single-dimension ones. A merge works member by member: null removes, objects merge one
// level down, anything else replaces; "regions" is special, its regions merge by name and a
// region's block list is patched block by block through the blocks' "id".
#pragma once

#include <string>
#include <vector>

#include "compiler/paths.h"
#include "platform/json.h"

namespace ozt::compiler {

struct RenderContext {
  std::string Locale;
  std::string Audience;

  // Locale for "locale", Audience for "audience", empty for any other name.
  const std::string& DimensionValue(std::string_view dimension) const;
};

// Every overlay chain for the context, in the order they apply (2^n - 1 chains for n set
// dimensions, none when no known dimension has a value).
std::vector<OverlayChainT> OverlayChain(const RenderContext& ctx,
                                        const std::vector<std::string>& dimensions);

// Every chain of k items of the list, keeping the list's order.
std::vector<OverlayChainT> combinations(const OverlayChainT& list, size_t k);

// A new object: base with the overlay merged in; neither input changes.
json::Object MergeOverlay(const json::Object& base, const json::Object& overlay);
// The same merge, made in place on `result`.
void mergeOverlayInto(json::Object& result, const json::Object& overlay);

json::Value mergeRegions(const json::Value& existing, const json::Object& overlayRegions);

// Blocks whose "id" names an object patch are merged with it; the others are copied. The
// list keeps its length and order.
json::Array patchBlockArray(const json::Array& blocks, const json::Object& patches);

json::Object deepClone(const json::Object& object);
json::Array deepCloneSlice(const json::Array& list);

}  // namespace ozt::compiler
