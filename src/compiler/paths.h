// Where documents live in a content tree, as content paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ozt::compiler {

// One (dimension, value) pair of an overlay chain, such as ("locale", "fr-fr").
struct OverlayDimension {
  std::string Dimension;
  std::string Value;
  bool operator==(const OverlayDimension&) const = default;
};
using OverlayChainT = std::vector<OverlayDimension>;

std::string PagePath(std::string_view slug);
std::string FragmentPath(std::string_view id);
std::string DataPathFull(std::string_view id);
// "/overlays" + "/dim/value" per pair + the base path.
std::string OverlayPath(std::string_view basePath, const OverlayChainT& chain);
bool isIndexPath(std::string_view path);
// The page document a JSON file under /pages/ was meant to be: /pages/home.json and
// /pages/home/index.json both mean /pages/home/_index.json.
std::string PageIndexPathFor(std::string_view path);
std::string SlugFromPagePath(std::string_view path);
std::string FragmentIDFromPath(std::string_view path);

// Lexical clean of a "/"-separated path, as Go's path.Clean: collapses "//", drops ".",
// resolves "..", removes a trailing "/"; "" gives ".".
std::string cleanSlashPath(std::string_view path);

}  // namespace ozt::compiler
