/*
 * Converts between slugs or ids and content paths purely as text, without reading the content
 * tree. The builders wrap a name in its folder and "/_index.json", and the reverse functions take
 * both off through stripPrefixAndIndex.
 */
#include "compiler/paths.h"

namespace ozt::compiler {

std::string PagePath(std::string_view slug) {
  return "/pages/" + std::string(slug) + "/_index.json";
}

std::string FragmentPath(std::string_view id) {
  return "/fragments/" + std::string(id) + "/_index.json";
}

std::string DataPathFull(std::string_view id) {
  return "/data/" + std::string(id) + "/_index.json";
}

// The base path must bring its own leading slash: locale fr-fr on /pages/home/_index.json gives
// /overlays/locale/fr-fr/pages/home/_index.json.
std::string OverlayPath(std::string_view basePath, const OverlayChainT& chain) {
  std::string out = "/overlays";
  for (const auto& pair : chain) {
    out += '/';
    out += pair.Dimension;
    out += '/';
    out += pair.Value;
  }
  out += basePath;
  return out;
}

bool isIndexPath(std::string_view path) { return path.ends_with("/_index.json"); }

std::string PageIndexPathFor(std::string_view path) {
  constexpr std::string_view ext = ".json";
  if (path.ends_with("/index.json")) path.remove_suffix(std::string_view("/index.json").size());
  else if (path.ends_with(ext)) path.remove_suffix(ext.size());
  return std::string(path) + "/_index.json";
}

namespace {
// Each end is removed only if present, so text with neither comes back unchanged.
std::string stripPrefixAndIndex(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  if (path.ends_with("/_index.json")) path.remove_suffix(std::string_view("/_index.json").size());
  return std::string(path);
}
}  // namespace

std::string SlugFromPagePath(std::string_view path) { return stripPrefixAndIndex(path, "/pages/"); }

std::string FragmentIDFromPath(std::string_view path) {
  return stripPrefixAndIndex(path, "/fragments/");
}

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t i = 0;
  // A trailing slash yields one last empty segment, which is skipped.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(i, slash - i);
    i = slash + 1;
    if (segment.empty() || segment == ".") continue;
    // A ".." cancels the segment before it. With none left, a relative path keeps it, so a/../../b
    // gives ../b, and a rooted one drops it, so /../a gives /a.
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < segments.size(); ++k) {
    if (k > 0) out += '/';
    out += segments[k];
  }
  // Reached only by relative paths that cancel out, such as a/..; a rooted one still holds "/".
  if (out.empty()) return ".";
  return out;
}

}  // namespace ozt::compiler
