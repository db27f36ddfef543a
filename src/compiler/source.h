// The content source: how the compiler reads a content tree without touching the disk
// itself. Paths are canonical content paths ("/pages/home/_index.json"); "/" is the tree.
// A build calls a source from several threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::compiler {

// "content source file not found": every Source wraps it for a missing file or directory,
// so callers test for it along the chain of causes.
const Error& ErrContentNotFound();

// What a source knows of its files without reading them, as things stood when it listed them.
class FileListing {
 public:
  virtual ~FileListing() = default;
  // False only when ReadFile would find no file at the path; true when it is there, and
  // whenever the listing cannot tell.
  virtual bool MayHold(std::string_view path) const = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // The raw bytes of one JSON file.
  virtual Result<std::string> ReadFile(Context& ctx, std::string_view path) = 0;
  // One entry per JSON file at any depth below the prefix, keyed by its content path from
  // the tree's root. Callers use the keys only.
  virtual Result<std::map<std::string, std::string>> ReadTree(Context& ctx,
                                                              std::string_view prefix) = 0;
  // One listing of the files below the prefix, for callers about to try many paths there
  // that mostly do not exist; null when the source offers none or the listing failed (then
  // callers read each path, and see its error).
  virtual std::unique_ptr<FileListing> ListFiles(Context& ctx, std::string_view prefix) {
    (void)ctx;
    (void)prefix;
    return nullptr;
  }
};

}  // namespace ozt::compiler
