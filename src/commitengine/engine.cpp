/*
 * Answers reads of trees and files by working out which blob hash each path has at a commit, and
 * applies deltas under strict preconditions to do so. ReadTree turns its ref into a commit ID and
 * builds a whole tree, from a cached tree, from the parent's cached tree plus one commit, or by
 * full replay. ReadFile looks for one path only and fetches the blob once the hash is known. Both
 * share the cache, which the projector also fills when it is told of a new commit. NewEngine must
 * apply its options before it builds the projector, which takes its own copies of the
 * collaborators.
 */
#include "commitengine/engine.h"

#include <algorithm>

#include <fmt/format.h>

#include "commitengine/errors.h"
#include "commitengine/names.h"

namespace ozt::commitengine {

namespace {

// Tests the prefix alone, not the length or digits after it. A branch whose name begins this way
// would be taken for a commit ID by ReadTree and ReadFile.
bool isCommitID(std::string_view ref) { return ref.starts_with("sha256:"); }

// Tests come before the change, so a delta that fails leaves the tree as it was. Deltas applied
// earlier stay in place, which is why callers drop the whole tree on failure. Example: create a
// with h1, then update a from h1 to h2, leaves a at h2; a second update that still expects h1 then
// fails.
Status applyDeltaInPlace(Tree& tree, const Delta& d) {
  auto fail = [](std::string message) {
    return Fail(engineError(CodeDeltaPreconditionFailed, std::move(message)));
  };
  if (d.Op == DeltaCreate) {
    if (d.ExpectedHash) return fail("create expected hash must be null");
    if (tree.contains(d.Path)) return fail(fmt::format("{} already exists", d.Path));
    if (!d.AfterHash) return fail("create after hash is required");
    tree.emplace(d.Path, *d.AfterHash);
    return {};
  }
  if (d.Op == DeltaUpdate) {
    if (!d.ExpectedHash || !d.AfterHash) return fail("update requires expected and after hashes");
    auto it = tree.find(d.Path);
    // The path must exist and hold exactly the hash the delta was made against. This catches
    // deltas replayed out of order or onto the wrong tree.
    if (it == tree.end() || it->second != *d.ExpectedHash) {
      return fail(fmt::format("{} update precondition failed", d.Path));
    }
    it->second = *d.AfterHash;
    return {};
  }
  if (d.Op == DeltaDelete) {
    if (!d.ExpectedHash) return fail("delete requires expected hash");
    if (d.AfterHash) return fail("delete after hash must be null");
    auto it = tree.find(d.Path);
    if (it == tree.end() || it->second != *d.ExpectedHash) {
      return fail(fmt::format("{} delete precondition failed", d.Path));
    }
    // Erasing the entry, rather than keeping a blank hash, lets a later create of the same path
    // pass its "already exists" test.
    tree.erase(it);
    return {};
  }
  return fail("unknown delta op");
}

// The answer of the newest delta for `path` in commits listed newest first. Within one
// commit the deltas apply in order, so the last one for the path holds.
std::optional<FileHashLookup> scanForPath(const std::vector<Commit>& commits, std::string_view path) {
  for (const Commit& c : commits) {
    if (!c.Deltas) continue;
    for (auto it = c.Deltas->rbegin(); it != c.Deltas->rend(); ++it) {
      const Delta& d = *it;
      if (d.Path != path) continue;
      FileHashLookup answer;
      answer.hit = true;
      // A delta without an after hash is a delete. It still returns a hit, with exists false, so
      // the search ends here and an older create cannot bring the file back.
      if (d.AfterHash) {
        answer.hash = *d.AfterHash;
        answer.exists = true;
      }
      return answer;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<Tree> ApplyDeltas(const Tree& tree, const std::vector<Delta>& deltas) {
  Tree out = tree;
  for (const Delta& d : deltas) {
    if (auto ok = applyDeltaInPlace(out, d); !ok) return Fail(ok.error());
  }
  return out;
}

Result<Tree> ReplayCommits(const std::vector<Commit>& commits) {
  // One working tree for the whole replay: a failure returns no tree at all, so nobody can
  // see the half-applied state, and the replay stays linear in the history's length.
  Tree tree;
  for (const Commit& c : commits) {
    if (!c.Deltas) continue;
    for (const Delta& d : *c.Deltas) {
      if (auto ok = applyDeltaInPlace(tree, d); !ok) return Fail(ok.error());
    }
  }
  return tree;
}

// ---- Projector ----

Status InlineCommitProjector::AfterCommit(Context& ctx, std::string_view repoID, const BranchRef& ref,
                                          const Commit& commit) {
  std::vector<Error> failures;
  if (pathProjection_) {
    if (auto ok = pathProjection_->RecordCommit(ctx, repoID, ref, commit); !ok) failures.push_back(ok.error());
  }
  // Only the paths this commit touched are cached under its ID; other paths are resolved when
  // first read. Writing in delta order means a path changed twice has its final state written
  // last.
  if (cache_ && commit.Deltas) {
    for (const Delta& d : *commit.Deltas) {
      // A delete is stored as an empty hash with exists false, so later reads can answer "absent"
      // without a walk.
      auto ok = cache_->SetFileHash(ctx, repoID, commit.ID, d.Path, d.AfterHash.value_or(""),
                                    d.AfterHash.has_value());
      if (!ok) failures.push_back(ok.error());
    }
  }
  if (ref.Name == kMainRefName && liveMirror_) {
    if (auto ok = liveMirror_->ApplyMainDeltas(ctx, repoID, commit); !ok) failures.push_back(ok.error());
  }
  if (failures.empty()) return {};
  return Fail(Join(std::move(failures)));
}

std::shared_ptr<InlineCommitProjector> NewInlineCommitProjector(
    std::shared_ptr<ReadCache> cache, std::shared_ptr<CommitPathProjection> pathProjection,
    std::shared_ptr<LiveMirror> liveMirror) {
  return std::make_shared<InlineCommitProjector>(std::move(cache), std::move(pathProjection),
                                                 std::move(liveMirror));
}

// ---- Construction ----

EngineOption WithLiveMirror(std::shared_ptr<LiveMirror> mirror) {
  // The option copies the pointer into the engine instead of moving it, so one option can be
  // applied to several engines that then share the mirror.
  return [mirror = std::move(mirror)](Engine& e) { e.liveMirror_ = mirror; };
}

EngineOption WithCommitPathProjection(std::shared_ptr<CommitPathProjection> projection) {
  return [projection = std::move(projection)](Engine& e) { e.pathProjection_ = projection; };
}

std::unique_ptr<Engine> NewEngine(std::shared_ptr<GitObjectStore> objects, std::shared_ptr<ReadCache> cache,
                                  const std::vector<EngineOption>& options) {
  // The constructor is private and std::make_unique is no friend of Engine, so the object is
  // created with new here.
  std::unique_ptr<Engine> e(new Engine());
  e->objects_ = std::move(objects);
  e->cache_ = std::move(cache);
  for (const auto& option : options) {
    if (option) option(*e);
  }
  // Built after the options have run; earlier, the projector would copy null pointers and skip the
  // path projection and live mirror.
  e->projector_ = NewInlineCommitProjector(e->cache_, e->pathProjection_, e->liveMirror_);
  // The index is an optional second interface of the projection object. If there is no projection,
  // or it lacks that interface, the cast gives null and resolveFileHashAtRef walks commits
  // instead.
  e->pathStateIndex_ = std::dynamic_pointer_cast<RefPathStateIndex>(e->pathProjection_);
  return e;
}

// ---- Reads ----

Status Engine::requireRepo(std::string_view repoID) const {
  if (auto ok = ValidateRepoID(repoID); !ok) return ok;
  // Must come before the repoID comparison, which dereferences objects_.
  if (!objects_) return Fail(engineError(CodeDeltaPreconditionFailed, "git object store is required"));
  if (repoID != objects_->RepoID()) return Fail(engineError(CodeDeltaPreconditionFailed, "repoID mismatch"));
  return {};
}

Result<BranchRef> Engine::ReadBranch(Context& ctx, std::string_view repoID, std::string_view branch) const {
  if (auto ok = requireRepo(repoID); !ok) return Fail(ok.error());
  auto read = objects_->ReadRef(ctx, branch);
  if (!read) return Fail(read.error());
  return std::move(read->Ref);
}

Result<Commit> Engine::ReadCommit(Context& ctx, std::string_view repoID, std::string_view commitID) const {
  if (auto ok = requireRepo(repoID); !ok) return Fail(ok.error());
  return objects_->ReadCommit(ctx, commitID);
}

Result<std::vector<Commit>> Engine::WalkFirstParent(Context& ctx, std::string_view repoID,
                                                    std::string_view start, std::string_view stop) const {
  if (auto ok = requireRepo(repoID); !ok) return Fail(ok.error());
  std::vector<Commit> commits;
  std::string current(start);
  // An empty ID marks the end of the chain, after the root commit. If start equals stop the result
  // is empty; if stop is not on the chain, the walk runs to the root.
  while (!current.empty() && current != stop) {
    auto commit = objects_->ReadCommit(ctx, current);
    if (!commit) return Fail(commit.error());
    // The parent ID is taken before the commit is moved into the list.
    current = commit->FirstParent();
    commits.push_back(std::move(*commit));
  }
  return commits;
}

Result<std::string> Engine::resolveToCommitID(Context& ctx, std::string_view repoID, std::string_view ref,
                                              std::optional<Commit>* read) const {
  if (isCommitID(ref)) {
    auto commit = ReadCommit(ctx, repoID, ref);
    if (!commit) return Fail(commit.error());
    if (read) *read = std::move(*commit);
    return std::string(ref);
  }
  auto branch = ReadBranch(ctx, repoID, ref);
  if (!branch) return Fail(branch.error());
  // The head may be empty for a branch without commits. The commit itself is not read on this
  // route, so `read` stays unset.
  return std::move(branch->HeadCommitID);
}

// Tries the cheapest source first: the commit's cached tree, then the parent's cached tree with
// one commit's deltas on top, then a replay from the root.
Result<Tree> Engine::materializeTree(Context& ctx, std::string_view repoID, const std::string& commitID,
                                     const Commit* known) const {
  // A branch without commits has an empty tree.
  if (commitID.empty()) return Tree{};
  if (cache_) {
    auto cached = cache_->GetTree(ctx, repoID, commitID);
    if (!cached) return Fail(cached.error());
    if (cached->hit) return std::move(cached->tree);
  }
  // Copies the caller's commit, so the move into the chain further down cannot empty it.
  Result<Commit> commit = known ? Result<Commit>(*known) : ReadCommit(ctx, repoID, commitID);
  if (!commit) return Fail(commit.error());
  if (cache_ && !commit->FirstParent().empty()) {
    auto parent = cache_->GetTree(ctx, repoID, commit->FirstParent());
    // A failed lookup counts as a miss here and falls through to the replay, unlike a failed
    // lookup of the commit's own tree, which ends the read.
    if (parent && parent->hit) {
      auto tree = ApplyDeltas(parent->tree, commit->Deltas.value_or(std::vector<Delta>{}));
      if (!tree) return Fail(tree.error());
      (void)cache_->SetTree(ctx, repoID, commitID, *tree);
      return tree;
    }
  }
  // The walk starts at the parent: the commit itself is in hand already.
  auto chain = WalkFirstParent(ctx, repoID, commit->FirstParent(), "");
  if (!chain) return Fail(chain.error());
  // The walk gives newest first, but preconditions hold only oldest first. For C3 on C2 on C1 the
  // walk returns C2, C1; reversed and with C3 added, the replay sees C1, C2, C3.
  std::reverse(chain->begin(), chain->end());
  chain->push_back(std::move(*commit));
  auto tree = ReplayCommits(*chain);
  if (!tree) return Fail(tree.error());
  // A failed cache write is ignored, as the tree in hand is complete without it.
  if (cache_) (void)cache_->SetTree(ctx, repoID, commitID, *tree);
  return tree;
}

Result<Tree> Engine::ReadTree(Context& ctx, std::string_view repoID, std::string_view ref,
                              std::string_view prefix) const {
  if (auto ok = requireRepo(repoID); !ok) return Fail(ok.error());
  auto normalized = normalizeTreePrefix(prefix);
  if (!normalized) return Fail(normalized.error());
  std::optional<Commit> read;
  auto commitID = resolveToCommitID(ctx, repoID, ref, &read);
  if (!commitID) return Fail(commitID.error());
  auto tree = materializeTree(ctx, repoID, *commitID, read ? &*read : nullptr);
  if (!tree) return Fail(tree.error());
  if (normalized->empty() || *normalized == "/") return tree;
  Tree filtered;
  for (auto& [path, hash] : *tree) {
    // A plain string comparison, so whether a prefix stops at a directory boundary depends on the
    // form normalizeTreePrefix returns.
    if (std::string_view(path).starts_with(*normalized)) filtered.emplace(path, hash);
  }
  return filtered;
}

void Engine::setFileCache(Context& ctx, std::string_view repoID, std::string_view commitID,
                          std::string_view path, const FileHashLookup& answer) const {
  if (!cache_) return;
  (void)cache_->SetFileHash(ctx, repoID, commitID, path, answer.exists ? answer.hash : "", answer.exists);
}

Result<FileHashLookup> Engine::resolveFileHashAtCommit(Context& ctx, std::string_view repoID,
                                                       std::string_view commitID, std::string_view path) const {
  if (cache_) {
    auto cached = cache_->GetFileHash(ctx, repoID, commitID, path);
    if (!cached) return Fail(cached.error());
    if (cached->hit) return cached;
    auto tree = cache_->GetTree(ctx, repoID, commitID);
    if (!tree) return Fail(tree.error());
    // A tree lists every file of its commit, so a path missing from it is a definite absence and
    // is cached as one.
    if (tree->hit) {
      FileHashLookup answer;
      answer.hit = true;
      if (auto it = tree->tree.find(std::string(path)); it != tree->tree.end()) {
        answer.hash = it->second;
        answer.exists = true;
      }
      setFileCache(ctx, repoID, commitID, path, answer);
      return answer;
    }
  }
  auto chain = WalkFirstParent(ctx, repoID, commitID, "");
  if (!chain) return Fail(chain.error());
  // Starts as a known absence: if no delta in the whole chain names the path, the file did not
  // exist at this commit.
  FileHashLookup answer;
  answer.hit = true;
  if (auto found = scanForPath(*chain, path)) answer = *found;
  setFileCache(ctx, repoID, commitID, path, answer);
  return answer;
}

Result<FileHashLookup> Engine::resolveFileHashAtRef(Context& ctx, std::string_view repoID, const BranchRef& ref,
                                                    std::string_view path) const {
  if (pathStateIndex_) {
    auto known = pathStateIndex_->GetFileHashAtRefHead(ctx, repoID, ref, path);
    if (!known) return Fail(known.error());
    // A hit may also say the file is absent; only a miss goes on to the commits.
    if (known->hit) {
      setFileCache(ctx, repoID, ref.HeadCommitID, path, *known);
      return known;
    }
  }
  // Main, or a branch with no commits of its own, has nothing to search apart from the base, so
  // the lookup goes straight to the head commit.
  if (ref.Name == kMainRefName || ref.HeadCommitID == ref.BaseCommitID) {
    return resolveFileHashAtCommit(ctx, repoID, ref.HeadCommitID, path);
  }
  // Searches only the branch's own commits. With head C5 and base C3 it scans C5 and C4; if
  // neither names the path, the answer is that of C3, where it can be cached for all branches on
  // that base.
  auto own = WalkFirstParent(ctx, repoID, ref.HeadCommitID, ref.BaseCommitID);
  if (!own) return Fail(own.error());
  if (auto found = scanForPath(*own, path)) {
    setFileCache(ctx, repoID, ref.HeadCommitID, path, *found);
    return *found;
  }
  return resolveFileHashAtCommit(ctx, repoID, ref.BaseCommitID, path);
}

Result<std::string> Engine::ReadFile(Context& ctx, std::string_view repoID, std::string_view ref,
                                     std::string_view path) const {
  if (auto ok = requireRepo(repoID); !ok) return Fail(ok.error());
  auto normalized = NormalizePath(path);
  if (!normalized) return Fail(normalized.error());
  // A placeholder that both branches below overwrite.
  Result<FileHashLookup> answer = FileHashLookup{};
  if (isCommitID(ref)) {
    // Caches hold answers only under commits that an engine has read and verified, so a
    // cached answer proves the commit as well as reading it again would; without one the
    // commit is read first.
    std::optional<FileHashLookup> cached;
    if (cache_) {
      auto lookup = cache_->GetFileHash(ctx, repoID, ref, *normalized);
      if (!lookup) return Fail(lookup.error());
      if (lookup->hit) cached = std::move(*lookup);
    }
    if (cached) {
      answer = std::move(*cached);
    } else {
      auto commit = objects_->ReadCommit(ctx, ref);
      if (!commit) return Fail(commit.error());
      answer = resolveFileHashAtCommit(ctx, repoID, commit->ID, *normalized);
    }
  } else {
    auto branch = ReadBranch(ctx, repoID, ref);
    if (!branch) return Fail(branch.error());
    answer = resolveFileHashAtRef(ctx, repoID, *branch, *normalized);
  }
  if (!answer) return Fail(answer.error());
  if (!answer->exists) return Fail(engineError(CodeNotFound, "file not found"));
  return objects_->ReadBlob(ctx, answer->hash);
}

}  // namespace ozt::commitengine
