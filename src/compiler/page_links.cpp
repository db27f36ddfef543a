// Reads every document once, in parallel, and looks each page link up in a hash set of the
// listed slugs, so the cost grows with the size of the tree, never with pages times links.
// Most documents hold no page link: a byte search skips parsing those.
#include "compiler/page_links.h"

#include <fmt/format.h>

#include <map>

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

// Whether the document may hold a page link: the prefix as written, or escapes that could
// spell it.
bool mayHoldPageLink(std::string_view bytes) {
  return bytes.find(kPageLinkPrefix) != std::string_view::npos ||
         bytes.find("\\u") != std::string_view::npos || bytes.find("\\/") != std::string_view::npos;
}

}  // namespace

std::string BrokenPageLink::text() const {
  return fmt::format("{}: {}: {}{} links to a page that is not in the content tree (no {})", File,
                     Path, kPageLinkPrefix, Slug, PagePath(Slug));
}

Result<std::unordered_set<std::string>> ListPageSlugs(Context& ctx, Source& source) {
  auto tree = source.ReadTree(ctx, "/pages/");
  if (!tree) return Fail(tree.error());
  std::unordered_set<std::string> slugs;
  slugs.reserve(tree->size());
  for (const auto& [key, unused] : *tree) {
    if (isIndexPath(key)) slugs.insert(SlugFromPagePath(key));
  }
  return slugs;
}

Result<std::vector<BrokenPageLink>> FindBrokenPageLinks(
    Context& ctx, Source& source, const std::unordered_set<std::string>& pages, int threads) {
  std::vector<std::string> files;
  for (std::string_view prefix : {"/data/", "/fragments/", "/overlays/", "/pages/"}) {
    if (auto st = listDocuments(ctx, source, prefix, files); !st) return Fail(st.error());
  }
  std::vector<std::vector<BrokenPageLink>> found(files.size());
  json::ParseOptions options;
  options.maxDepth = kMaxDocumentDepth;
  ForEachParallel(files.size(), threads, [&](size_t i) {
    if (ctx.Err()) return;
    auto bytes = source.ReadFile(ctx, files[i]);
    if (!bytes || !mayHoldPageLink(*bytes)) return;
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
