// Where `ozt content pull` reads a branch from: the hosted API or the content repository in
// object storage. Both hand their files to WriteTree (tree_writer.h).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::content {

class PullSource {
 public:
  virtual ~PullSource() = default;
  // Every file of the ref: content path (with a leading "/") to a text the source keeps
  // beside it (a content hash, or nothing of use).
  virtual Result<std::map<std::string, std::string>> listTree(Context& ctx, const std::string& ref) = 0;
  // The bytes of one listed file.
  virtual Result<std::string> readFile(Context& ctx, const std::string& ref, const std::string& path) = 0;

  // Receives each file's read in list order; a failed Status stops the reads.
  using FileReceiver = std::function<Status(const std::string& path, Result<std::string> bytes)>;
  // Reads the files one after the other with readFile. A source that can fetch ahead
  // overrides it, keeping the order and the first failure of this loop.
  virtual Status readFiles(Context& ctx, const std::string& ref, const std::vector<std::string>& paths,
                           const FileReceiver& receive) {
    for (const std::string& path : paths) {
      if (auto live = ctx.Check(); !live) return live;
      if (auto ok = receive(path, readFile(ctx, ref, path)); !ok) return ok;
    }
    return {};
  }
};

}  // namespace ozt::content
