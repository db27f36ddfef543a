// Reads the repository's objects and proves each one untouched: a blob must hash to the
// hash it was asked by, a commit to its ID (and carry that ID and the repository's ID); a
// ref must belong to the repository. An object that fails is never returned.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "commitengine/object_store.h"
#include "commitengine/types.h"

namespace ozt::commitengine {

struct RefRead {
  std::string ETag;
  BranchRef Ref;
};

class GitObjectStore {
 public:
  GitObjectStore(std::shared_ptr<ObjectStore> objects, std::string repoID)
      : objects_(std::move(objects)), repoID_(std::move(repoID)) {}

  const std::string& RepoID() const { return repoID_; }
  // The blob's stored bytes (not their canonical form).
  Result<std::string> ReadBlob(Context& ctx, std::string_view hash) const;
  Result<Commit> ReadCommit(Context& ctx, std::string_view commitID) const;
  Result<RefRead> ReadRef(Context& ctx, std::string_view branch) const;

 private:
  Status ready() const;

  std::shared_ptr<ObjectStore> objects_;
  std::string repoID_;
};

std::shared_ptr<GitObjectStore> NewGitObjectStore(std::shared_ptr<ObjectStore> objects,
                                                  std::string repoID);

}  // namespace ozt::commitengine
