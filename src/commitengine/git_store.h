// Reads the repository's objects and proves each one untouched: a blob must hash to the
// hash it was asked by, a commit to its ID (and carry that ID and the repository's ID); a
// ref must belong to the repository. An object that fails is never returned.
//
// With an ObjectCache, commits and blobs are looked up there first and pass the same tests
// as fetched ones; a copy that fails is discarded and the object fetched again. Fetched
// objects that pass are kept there. Refs always come from the store.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commitengine/object_cache.h"
#include "commitengine/object_store.h"
#include "commitengine/types.h"

namespace ozt::commitengine {

struct RefRead {
  std::string ETag;
  BranchRef Ref;
};

class GitObjectStore {
 public:
  GitObjectStore(std::shared_ptr<ObjectStore> objects, std::string repoID,
                 std::shared_ptr<ObjectCache> cache = nullptr)
      : objects_(std::move(objects)), repoID_(std::move(repoID)), cache_(std::move(cache)) {}

  const std::string& RepoID() const { return repoID_; }
  // The blob's stored bytes (not their canonical form).
  Result<std::string> ReadBlob(Context& ctx, std::string_view hash) const;
  // `fetched` (when given) tells whether the commit came from the store rather than the
  // cache.
  Result<Commit> ReadCommit(Context& ctx, std::string_view commitID, bool* fetched = nullptr) const;
  Result<RefRead> ReadRef(Context& ctx, std::string_view branch) const;

  // Whether the cache holds a copy of the commit (unverified); false without a cache.
  bool CommitCached(Context& ctx, std::string_view commitID) const;
  bool HasCache() const { return cache_ != nullptr; }
  // The IDs of every commit stored for the repository, from a listing of its commit keys,
  // in the order listed. Keys that do not have a commit's form are skipped.
  Result<std::vector<std::string>> ListCommitIDs(Context& ctx) const;

 private:
  Status ready() const;
  // The object's bytes from the cache when a copy there passes `check`, else from the store
  // (kept in the cache when they pass); `check`'s failure on fetched bytes is returned.
  template <typename T, typename Check>
  Result<T> readVerified(Context& ctx, std::string_view hash, const std::string& key, Check check,
                         bool* fetched) const;

  std::shared_ptr<ObjectStore> objects_;
  std::string repoID_;
  std::shared_ptr<ObjectCache> cache_;
};

std::shared_ptr<GitObjectStore> NewGitObjectStore(std::shared_ptr<ObjectStore> objects,
                                                  std::string repoID,
                                                  std::shared_ptr<ObjectCache> cache = nullptr);

}  // namespace ozt::commitengine
