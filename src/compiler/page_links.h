// Page links whose page is not in the content tree. A "$ref:page/SLUG" becomes "/SLUG"
// whether the page exists or not, so a renamed or deleted page leaves links that answer 404;
// this finds them, so the build and the doctor can say so.
#pragma once

#include <string>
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

// Every link to a page that is not in the tree (no .../_index.json of that slug under
// /pages/), in the documents a build may read: each _index.json under /pages/, /fragments/,
// /data/ and /overlays/, in path order, and within a document in member order. Each link is
// reported once, where it is written, however many pages include its document. A document
// that does not read or parse is passed over: the build reports it where it reads it. Fails
// when /pages/ cannot be listed. Files are read on `threads` threads; each link costs one
// lookup in a hash set of the slugs.
Result<std::vector<BrokenPageLink>> FindBrokenPageLinks(Context& ctx, Source& source,
                                                        int threads = 1);

}  // namespace ozt::compiler
