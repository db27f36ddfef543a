// A repository writer for tests: stores blobs, commits with their real IDs, and branch refs
// in any storage::ObjectStore, so tests read histories the way the platform writes them
// instead of hand-computed hashes. It keeps the tree after each commit it wrote, so a test
// can describe a commit as "these files changed" and get correct deltas.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commitengine/engine.h"
#include "commitengine/object_store.h"
#include "commitengine/types.h"
#include "storage/object_store.h"

namespace ozt::repowriter {

using commitengine::BranchRef;
using commitengine::Commit;
using commitengine::Delta;
using commitengine::Tree;

// One file of a commit: new JSON text, or nullopt to delete the file.
struct FileChange {
  std::string path;
  std::optional<std::string> json;
};

class RepoWriter {
 public:
  RepoWriter(std::shared_ptr<storage::ObjectStore> store, std::string repoID);

  const std::string& RepoID() const { return repoID_; }
  storage::ObjectStore& Store() { return *store_; }

  // Stores the JSON text exactly as given under its blob hash; returns the hash.
  Result<std::string> PutBlob(Context& ctx, std::string_view jsonText);

  // Stores a commit as given (RepoID filled in when empty, the ID computed); returns it with
  // its ID. Deltas are not checked, so tests can store histories that do not replay.
  Result<Commit> PutCommit(Context& ctx, Commit commit);

  // A commit on top of `parent` ("" for a root commit) whose deltas turn the parent's tree
  // into the tree with these changes; blobs are stored too.
  Result<Commit> CommitFiles(Context& ctx, std::string_view parent, const std::vector<FileChange>& changes,
                             std::string_view branch = "main", std::string_view message = "");

  // Writes the ref of `branch` (short name) with this head and base; returns its ETag.
  Result<std::string> SetBranch(Context& ctx, std::string_view branch, std::string_view head,
                                std::string_view base);
  // Writes a ref record as given (the key comes from its Name).
  Result<std::string> PutRef(Context& ctx, const BranchRef& ref);

  // The tree after a commit written by CommitFiles.
  const Tree& TreeAt(const std::string& commitID) const { return trees_.at(commitID); }

  // A commit time that differs per call (some with fractions and offsets).
  commitengine::Time NextTime();

 private:
  std::shared_ptr<storage::ObjectStore> store_;
  std::unique_ptr<commitengine::S3ObjectStore> objects_;
  std::string repoID_;
  std::map<std::string, Tree> trees_;
  int64_t clock_ = 0;
};

}  // namespace ozt::repowriter
