// Page links whose page is not in the content tree. A "$ref:page/SLUG" becomes "/SLUG"
// whether the page exists or not, so a renamed or deleted page leaves links that answer 404;
// this finds them, so the build and the doctor can say so.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compiler/source.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::compiler {

struct BrokenPageLink {
  std::string File;  // the content path of the document that holds it
  std::string Path;  // where in that document: $.regions.main[0].props.link
  std::string Slug;  // the page it names
  // "FILE: PATH: $ref:page/SLUG links to a page that is not in the content tree (no
  // /pages/SLUG/_index.json)".
  std::string text() const;
};

// Finds the links to pages that are not in the tree (no .../_index.json of that slug under
// /pages/) in the documents a build may read: each _index.json under /pages/, /fragments/,
// /data/ and /overlays/. Each link is reported once, where it is written, however many pages
// include its document. A document that does not read or parse is passed over: the build
// reports it where it reads it. Each link costs one lookup in a hash set of the slugs.
//
// A build hands it the listing of /pages/ and the documents it reads anyway
// (NewLinkCheckingSource), so checking costs no listing or read of its own; Finish then reads
// only what the build did not (overlays of other locales, data nobody refers to).
class PageLinkChecker {
 public:
  explicit PageLinkChecker(Source& source) : source_(source) {}

  // A listing of `prefix` that the caller made: the one of /pages/ gives the pages.
  void Listed(std::string_view prefix, const std::map<std::string, std::string>& tree);

  // Checks a document the first time it is handed over, once the pages are known; other
  // paths, and later calls for the same path, are ignored. Safe to call from several threads.
  void Check(std::string_view path, std::string_view bytes);

  // Lists the pages when nobody did (failing when /pages/ cannot be listed), reads and checks
  // on `threads` threads every document not checked yet, and returns all the broken links, in
  // path order and within a document in member order.
  Result<std::vector<BrokenPageLink>> Finish(Context& ctx, int threads);

 private:
  struct pageList {
    std::unordered_set<std::string> slugs;
    std::vector<std::string> documents;
  };
  // The pages, when known, with the path claimed for checking; null when it is not to be
  // checked now.
  std::shared_ptr<const pageList> claim(std::string_view path);

  Source& source_;
  std::mutex mu_;
  std::shared_ptr<const pageList> pages_;
  std::unordered_set<std::string> checked_;
  std::map<std::string, std::vector<BrokenPageLink>, std::less<>> found_;
};

// A source that reads through `inner` and hands every document it reads to `checker`.
std::unique_ptr<Source> NewLinkCheckingSource(Source& inner, PageLinkChecker& checker);

// Every broken page link of the tree, each document read once here.
Result<std::vector<BrokenPageLink>> FindBrokenPageLinks(Context& ctx, Source& source,
                                                        int threads = 1);

}  // namespace ozt::compiler
