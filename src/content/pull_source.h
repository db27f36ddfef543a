// Where `ozt content pull` reads a branch from: the hosted API or the content repository in
// object storage. Both hand their files to WriteTree (tree_writer.h).
#pragma once

#include <map>
#include <string>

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
};

}  // namespace ozt::content
