// LocalFS: the content source over a directory of the local filesystem.
#pragma once

#include <memory>
#include <string>

#include "compiler/source.h"

namespace ozt::source {

class LocalFS final : public compiler::Source {
 public:
  explicit LocalFS(std::string root) : root_(std::move(root)) {}

  Result<std::string> ReadFile(Context& ctx, std::string_view path) override;
  Result<std::map<std::string, std::string>> ReadTree(Context& ctx,
                                                      std::string_view prefix) override;
  // Lists folders lazily, as paths are asked about (null for the whole tree).
  std::unique_ptr<compiler::FileListing> ListFiles(Context& ctx, std::string_view prefix) override;

  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// The root is kept as given: no cleaning, no check that it exists.
std::unique_ptr<LocalFS> NewLocalFS(std::string root);

// A directory prefix as a path relative to the root ("" for the whole tree), or the reason
// it is not a canonical content path.
Result<std::string> cleanContentTreePrefix(std::string_view path);
// The same for a file path, which must also end in ".json".
Result<std::string> cleanContentFilePath(std::string_view path);

}  // namespace ozt::source
