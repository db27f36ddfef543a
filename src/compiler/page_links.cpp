// Reads every document once, in parallel, and looks each page link up in a hash set of the
// listed slugs, so the cost grows with the size of the tree, never with pages times links.
// A document is parsed only when a byte search of it finds a link that may be broken: the
// common case, every link fine, costs a read and a search.
#include "compiler/page_links.h"

#include <fmt/format.h>

#include "compiler/compiler.h"
#include "compiler/paths.h"
#include "platform/json.h"
#include "platform/parallel_for.h"

namespace ozt::compiler {

namespace {

constexpr std::string_view kPageLinkPrefix = "$ref:page/";

// Every _index.json below `prefix`; a prefix the tree does not have holds none.
Status listDocuments(Context& ctx, Source& source, std::string_view prefix,
                     std::vector<std::string>& out) {
  auto tree = source.ReadTree(ctx, prefix);
  if (!tree) {
    if (Is(tree.error(), ErrContentNotFound())) return {};
    return Fail(tree.error());
  }
  for (const auto& [key, unused] : *tree) {
    if (isIndexPath(key)) out.push_back(key);
  }
  return {};
}

class linkFinder {
 public:
  linkFinder(const std::string& file, const std::unordered_set<std::string>& pages,
             std::vector<BrokenPageLink>& out)
      : file_(file), pages_(pages), out_(out) {}

  void walk(const json::Value& value, std::string& path) {
    switch (value.type()) {
      case json::Type::String:
        check(value.asString(), path);
        return;
      case json::Type::Array: {
        const size_t base = path.size();
        const json::Array& items = value.asArray();
        for (size_t i = 0; i < items.size(); ++i) {
          path += fmt::format("[{}]", i);
          walk(items[i], path);
          path.resize(base);
        }
        return;
      }
      case json::Type::Object: {
        const size_t base = path.size();
        for (const json::Member& member : value.asObject()) {
          path += '.';
          path += member.name;
          walk(member.value, path);
          path.resize(base);
        }
        return;
      }
      default:
        return;
    }
  }

 private:
  void check(const std::string& text, const std::string& path) {
    if (!text.starts_with(kPageLinkPrefix)) return;
    auto [kind, slug] = ParseRef(text);
    if (kind != "page" || pages_.contains(slug)) return;
    out_.push_back(BrokenPageLink{file_, path, std::move(slug)});
  }

  const std::string& file_;
  const std::unordered_set<std::string>& pages_;
  std::vector<BrokenPageLink>& out_;
};

// Whether every page link in the document leads to a listed page, told from its bytes alone:
// each "$ref:page/ followed by a slug up to the next quote. Most documents pass this way
// without being parsed. Anything the byte search cannot be sure of (a missing slug, an escape
// in a slug, escapes that could spell a link another way) means parsing the document, whose
// walk alone decides what is a link and where it is.
bool linksAllLead(std::string_view bytes, const std::unordered_set<std::string>& pages) {
  if (bytes.find("\\u") != std::string_view::npos || bytes.find("\\/") != std::string_view::npos) {
    return false;
  }
  constexpr std::string_view quoted = "\"$ref:page/";
  std::string slug;
  for (size_t at = bytes.find(quoted); at != std::string_view::npos; at = bytes.find(quoted, at)) {
    at += quoted.size();
    size_t end = bytes.find('"', at);
    if (end == std::string_view::npos) return false;
    std::string_view text = bytes.substr(at, end - at);
    if (text.find('\\') != std::string_view::npos) return false;
    slug.assign(text);
    if (!pages.contains(slug)) return false;
    at = end;
  }
  return true;
}

}  // namespace

std::string BrokenPageLink::text() const {
  return fmt::format("{}: {}: {}{} links to a page that is not in the content tree (no {})", File,
                     Path, kPageLinkPrefix, Slug, PagePath(Slug));
}

Result<std::vector<BrokenPageLink>> FindBrokenPageLinks(Context& ctx, Source& source, int threads) {
  // One listing of /pages/ gives both the slugs and the page documents.
  auto pageTree = source.ReadTree(ctx, "/pages/");
  if (!pageTree) return Fail(pageTree.error());
  std::unordered_set<std::string> pages;
  pages.reserve(pageTree->size());
  std::vector<std::string> files;
  for (std::string_view prefix : {"/data/", "/fragments/", "/overlays/"}) {
    if (auto st = listDocuments(ctx, source, prefix, files); !st) return Fail(st.error());
  }
  for (const auto& [key, unused] : *pageTree) {
    if (!isIndexPath(key)) continue;
    pages.insert(SlugFromPagePath(key));
    files.push_back(key);
  }
  std::vector<std::vector<BrokenPageLink>> found(files.size());
  json::ParseOptions options;
  options.maxDepth = kMaxDocumentDepth;
  ForEachParallel(files.size(), threads, [&](size_t i) {
    if (ctx.Err()) return;
    auto bytes = source.ReadFile(ctx, files[i]);
    if (!bytes || linksAllLead(*bytes, pages)) return;
    auto document = json::Parse(*bytes, options);
    if (!document) return;
    std::string path = "$";
    linkFinder(files[i], pages, found[i]).walk(*document, path);
  });
  if (auto err = ctx.Err()) return Fail(*err);
  std::vector<BrokenPageLink> out;
  for (auto& links : found) {
    for (auto& link : links) out.push_back(std::move(link));
  }
  return out;
}

}  // namespace ozt::compiler
