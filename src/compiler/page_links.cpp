// Each document is checked once, from the bytes a build read anyway or read here, and each
// page link is looked up in a hash set of the listed slugs, so the cost grows with the size
// of the tree, never with pages times links. A document is parsed only when a byte search of
// it finds a link that may be broken: the common case, every link fine, costs a search.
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

namespace {

constexpr std::string_view kDocumentFolders[] = {"/data/", "/fragments/", "/overlays/", "/pages/"};

bool isDocumentPath(std::string_view path) {
  if (!isIndexPath(path)) return false;
  for (std::string_view folder : kDocumentFolders) {
    if (path.starts_with(folder)) return true;
  }
  return false;
}

class linkCheckingSource final : public Source {
 public:
  linkCheckingSource(Source& inner, PageLinkChecker& checker) : inner_(inner), checker_(checker) {}
  Result<std::string> ReadFile(Context& ctx, std::string_view path) override {
    auto bytes = inner_.ReadFile(ctx, path);
    if (bytes) checker_.Check(path, *bytes);
    return bytes;
  }
  Result<std::map<std::string, std::string>> ReadTree(Context& ctx,
                                                      std::string_view prefix) override {
    auto tree = inner_.ReadTree(ctx, prefix);
    if (tree) checker_.Listed(prefix, *tree);
    return tree;
  }
  std::unique_ptr<FileListing> ListFiles(Context& ctx, std::string_view prefix) override {
    return inner_.ListFiles(ctx, prefix);
  }

 private:
  Source& inner_;
  PageLinkChecker& checker_;
};

}  // namespace

void PageLinkChecker::Listed(std::string_view prefix,
                             const std::map<std::string, std::string>& tree) {
  if (prefix != "/pages/") return;
  auto pages = std::make_shared<pageList>();
  pages->slugs.reserve(tree.size());
  for (const auto& [key, unused] : tree) {
    if (!isIndexPath(key)) continue;
    pages->slugs.insert(SlugFromPagePath(key));
    pages->documents.push_back(key);
  }
  std::lock_guard lock(mu_);
  if (!pages_) pages_ = std::move(pages);
}

std::shared_ptr<const PageLinkChecker::pageList> PageLinkChecker::claim(std::string_view path) {
  if (!isDocumentPath(path)) return nullptr;
  std::lock_guard lock(mu_);
  // Before the pages are known a document cannot be judged; Finish reads it again.
  if (!pages_ || !checked_.emplace(path).second) return nullptr;
  return pages_;
}

void PageLinkChecker::Check(std::string_view path, std::string_view bytes) {
  auto pages = claim(path);
  if (!pages || linksAllLead(bytes, pages->slugs)) return;
  json::ParseOptions options;
  options.maxDepth = kMaxDocumentDepth;
  auto document = json::Parse(bytes, options);
  if (!document) return;
  std::vector<BrokenPageLink> links;
  std::string file(path), where = "$";
  linkFinder(file, pages->slugs, links).walk(*document, where);
  if (links.empty()) return;
  std::lock_guard lock(mu_);
  found_[file] = std::move(links);
}

Result<std::vector<BrokenPageLink>> PageLinkChecker::Finish(Context& ctx, int threads) {
  std::shared_ptr<const pageList> pages;
  {
    std::lock_guard lock(mu_);
    pages = pages_;
  }
  if (!pages) {
    auto tree = source_.ReadTree(ctx, "/pages/");
    if (!tree) return Fail(tree.error());
    Listed("/pages/", *tree);
    std::lock_guard lock(mu_);
    pages = pages_;
  }
  std::vector<std::string> files;
  for (std::string_view folder : {"/data/", "/fragments/", "/overlays/"}) {
    if (auto st = listDocuments(ctx, source_, folder, files); !st) return Fail(st.error());
  }
  files.insert(files.end(), pages->documents.begin(), pages->documents.end());
  {
    std::lock_guard lock(mu_);
    std::erase_if(files, [&](const std::string& file) { return checked_.contains(file); });
  }
  ForEachParallel(files.size(), threads, [&](size_t i) {
    if (ctx.Err()) return;
    if (auto bytes = source_.ReadFile(ctx, files[i])) Check(files[i], *bytes);
  });
  if (auto err = ctx.Err()) return Fail(*err);
  std::lock_guard lock(mu_);
  std::vector<BrokenPageLink> out;
  for (auto& [file, links] : found_) {
    for (auto& link : links) out.push_back(std::move(link));
  }
  found_.clear();
  return out;
}

std::unique_ptr<Source> NewLinkCheckingSource(Source& inner, PageLinkChecker& checker) {
  return std::make_unique<linkCheckingSource>(inner, checker);
}

Result<std::vector<BrokenPageLink>> FindBrokenPageLinks(Context& ctx, Source& source, int threads) {
  return PageLinkChecker(source).Finish(ctx, threads);
}

}  // namespace ozt::compiler
