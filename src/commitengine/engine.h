// Engine: the read side of a content repository. Commits store only their deltas against
// the first parent, so a tree is built by replaying the deltas of the first-parent chain
// from the root commit, and a single file is found by walking back from the head to the
// newest delta that names it. Every commit and blob read passes the integrity tests of
// GitObjectStore. Optional collaborators (read cache, path state index, path projection,
// live mirror of main) can cut these walks short; the S3 pull uses none of them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "commitengine/git_store.h"
#include "commitengine/types.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::commitengine {

// File path -> blob hash. No order; sort the paths where one is needed.
using Tree = std::unordered_map<std::string, std::string>;

struct TreeLookup {
  Tree tree;
  bool hit = false;
};

// A file's blob hash as a collaborator knows it: `hit` (or "known") tells whether it had an
// answer at all; `exists` whether the file is there (a known absence is an answer too).
struct FileHashLookup {
  std::string hash;
  bool exists = false;
  bool hit = false;
};

class ReadCache {
 public:
  virtual ~ReadCache() = default;
  virtual Result<TreeLookup> GetTree(Context& ctx, std::string_view repoID, std::string_view commitID) = 0;
  virtual Status SetTree(Context& ctx, std::string_view repoID, std::string_view commitID, const Tree& tree) = 0;
  virtual Result<FileHashLookup> GetFileHash(Context& ctx, std::string_view repoID,
                                             std::string_view commitID, std::string_view path) = 0;
  virtual Status SetFileHash(Context& ctx, std::string_view repoID, std::string_view commitID,
                             std::string_view path, std::string_view hash, bool exists) = 0;
};

class RefPathStateIndex {
 public:
  virtual ~RefPathStateIndex() = default;
  virtual Result<FileHashLookup> GetFileHashAtRefHead(Context& ctx, std::string_view repoID,
                                                      const BranchRef& ref, std::string_view path) = 0;
};

class CommitPathProjection {
 public:
  virtual ~CommitPathProjection() = default;
  virtual Status RecordCommit(Context& ctx, std::string_view repoID, const BranchRef& ref,
                              const Commit& commit) = 0;
};

class LiveMirror {
 public:
  virtual ~LiveMirror() = default;
  virtual Status ApplyMainDeltas(Context& ctx, std::string_view repoID, const Commit& commit) = 0;
};

class CommitProjector {
 public:
  virtual ~CommitProjector() = default;
  virtual Status AfterCommit(Context& ctx, std::string_view repoID, const BranchRef& ref,
                             const Commit& commit) = 0;
};

// Runs the projections of a new commit in the writer's own call: path projection, file
// hashes into the cache, and the live mirror for main. Every step runs; failures are joined.
class InlineCommitProjector final : public CommitProjector {
 public:
  InlineCommitProjector(std::shared_ptr<ReadCache> cache, std::shared_ptr<CommitPathProjection> pathProjection,
                        std::shared_ptr<LiveMirror> liveMirror)
      : cache_(std::move(cache)), pathProjection_(std::move(pathProjection)), liveMirror_(std::move(liveMirror)) {}

  Status AfterCommit(Context& ctx, std::string_view repoID, const BranchRef& ref,
                     const Commit& commit) override;

 private:
  std::shared_ptr<ReadCache> cache_;
  std::shared_ptr<CommitPathProjection> pathProjection_;
  std::shared_ptr<LiveMirror> liveMirror_;
};

std::shared_ptr<InlineCommitProjector> NewInlineCommitProjector(
    std::shared_ptr<ReadCache> cache, std::shared_ptr<CommitPathProjection> pathProjection,
    std::shared_ptr<LiveMirror> liveMirror);

class Engine;
using EngineOption = std::function<void(Engine&)>;

EngineOption WithLiveMirror(std::shared_ptr<LiveMirror> mirror);
EngineOption WithCommitPathProjection(std::shared_ptr<CommitPathProjection> projection);

class Engine {
 public:
  // A ref is a commit ID ("sha256:...") or a branch name, short or "refs/heads/...".
  Result<BranchRef> ReadBranch(Context& ctx, std::string_view repoID, std::string_view branch) const;
  Result<Commit> ReadCommit(Context& ctx, std::string_view repoID, std::string_view commitID) const;
  // Every file of the ref's tree whose path begins with `prefix` ("" or "/" for all).
  Result<Tree> ReadTree(Context& ctx, std::string_view repoID, std::string_view ref,
                        std::string_view prefix) const;
  // The file's blob bytes as stored; NOT_FOUND "file not found" when the ref lacks it.
  Result<std::string> ReadFile(Context& ctx, std::string_view repoID, std::string_view ref,
                               std::string_view path) const;
  // Commits from `start` back along first parents, newest first, stopping before `stop`.
  Result<std::vector<Commit>> WalkFirstParent(Context& ctx, std::string_view repoID,
                                              std::string_view start, std::string_view stop) const;

  const std::shared_ptr<CommitProjector>& Projector() const { return projector_; }

 private:
  friend std::unique_ptr<Engine> NewEngine(std::shared_ptr<GitObjectStore>, std::shared_ptr<ReadCache>,
                                           const std::vector<EngineOption>&);
  friend EngineOption WithLiveMirror(std::shared_ptr<LiveMirror>);
  friend EngineOption WithCommitPathProjection(std::shared_ptr<CommitPathProjection>);

  Engine() = default;

  Status requireRepo(std::string_view repoID) const;
  // A commit read on the way (a ref given as a commit ID) is handed back through `read`.
  Result<std::string> resolveToCommitID(Context& ctx, std::string_view repoID, std::string_view ref,
                                        std::optional<Commit>* read = nullptr) const;
  // `known`: the commit, when the caller read it already.
  Result<Tree> materializeTree(Context& ctx, std::string_view repoID, const std::string& commitID,
                               const Commit* known = nullptr) const;
  Result<FileHashLookup> resolveFileHashAtRef(Context& ctx, std::string_view repoID, const BranchRef& ref,
                                              std::string_view path) const;
  Result<FileHashLookup> resolveFileHashAtCommit(Context& ctx, std::string_view repoID,
                                                 std::string_view commitID, std::string_view path) const;
  void setFileCache(Context& ctx, std::string_view repoID, std::string_view commitID, std::string_view path,
                    const FileHashLookup& answer) const;

  std::shared_ptr<GitObjectStore> objects_;
  std::shared_ptr<ReadCache> cache_;
  std::shared_ptr<CommitProjector> projector_;
  std::shared_ptr<LiveMirror> liveMirror_;
  std::shared_ptr<CommitPathProjection> pathProjection_;
  std::shared_ptr<RefPathStateIndex> pathStateIndex_;
};

std::unique_ptr<Engine> NewEngine(std::shared_ptr<GitObjectStore> objects, std::shared_ptr<ReadCache> cache,
                                  const std::vector<EngineOption>& options = {});

// A new tree: `tree` with the deltas applied in order; the input is never changed. Fails
// with DELTA_PRECONDITION_FAILED at the first delta that does not fit.
Result<Tree> ApplyDeltas(const Tree& tree, const std::vector<Delta>& deltas);

// The tree after replaying the commits' deltas, oldest commit first, from an empty tree.
Result<Tree> ReplayCommits(const std::vector<Commit>& commits);

}  // namespace ozt::commitengine
