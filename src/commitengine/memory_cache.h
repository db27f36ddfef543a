// An in-memory ReadCache for one process, safe to share between threads. A tree stored for
// a commit also answers every file question at that commit (present with its hash, or a
// known absence), so reading many files of one materialised tree costs no history walk and
// no copy of the tree per file.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commitengine/engine.h"

namespace ozt::commitengine {

class MemoryReadCache final : public ReadCache {
 public:
  Result<TreeLookup> GetTree(Context& ctx, std::string_view repoID, std::string_view commitID) override;
  Status SetTree(Context& ctx, std::string_view repoID, std::string_view commitID, const Tree& tree) override;
  Result<FileHashLookup> GetFileHash(Context& ctx, std::string_view repoID, std::string_view commitID,
                                     std::string_view path) override;
  Status SetFileHash(Context& ctx, std::string_view repoID, std::string_view commitID, std::string_view path,
                     std::string_view hash, bool exists) override;

 private:
  using CommitKey = std::pair<std::string, std::string>;  // repository ID, commit ID

  std::mutex mu_;
  // Shared so a lookup can answer from a tree without copying it under the lock.
  std::map<CommitKey, std::shared_ptr<const Tree>, std::less<>> trees_;
  std::map<CommitKey, std::map<std::string, FileHashLookup, std::less<>>, std::less<>> files_;
};

std::shared_ptr<MemoryReadCache> NewMemoryReadCache();

}  // namespace ozt::commitengine
