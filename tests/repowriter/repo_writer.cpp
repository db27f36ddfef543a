/*
 * Builds a repository history in an object store: JSON blobs, commits that refer to them by hash,
 * and refs that point at commits. CommitFiles does the main work: it copies the parent's tree from
 * trees_, applies the changes while recording deltas, stores blobs through PutBlob and the commit
 * through PutCommit, then keeps the new tree under the new ID. Blobs and commits go through
 * objects_ and may be written twice, while refs go straight to store_. A parent has to come from
 * CommitFiles on the same writer.
 */
#include "repowriter/repo_writer.h"

#include "commitengine/canonical.h"
#include "commitengine/errors.h"
#include "commitengine/names.h"
#include "storage/errors.h"

namespace ozt::repowriter {

using namespace commitengine;

namespace {
// Content-addressed writes of the same bytes are fine.
Status ignoreExisting(Status st) {
  // Only the already-exists error becomes success; every other error goes back to the caller
  // unchanged.
  if (!st && IsCode(st.error(), CodeAlreadyExists)) return {};
  return st;
}
}  // namespace

RepoWriter::RepoWriter(std::shared_ptr<storage::ObjectStore> store, std::string repoID)
    : store_(std::move(store)), objects_(NewS3ObjectStore(store_)), repoID_(std::move(repoID)) {}

Time RepoWriter::NextTime() {
  ++clock_;
  // 2024-05-01T10:00:00Z plus a minute per call; every third with a fraction, every
  // second one written with a +02:00 offset.
  Time t = Time::FromUnix(1714557600 + clock_ * 60);
  // The count becomes that many microseconds: call 3 gives 3000 nanoseconds. The modulo keeps the
  // value below one second.
  if (clock_ % 3 == 0) t.nanos = static_cast<int32_t>(clock_ * 1000 % 1000000000);
  // The offset is set beside the Unix seconds, which stay as computed. Call 6 gets both a fraction
  // and an offset.
  if (clock_ % 2 == 0) t.offsetSeconds = 7200;
  return t;
}

Result<std::string> RepoWriter::PutBlob(Context& ctx, std::string_view jsonText) {
  auto hash = BlobHashBytes(jsonText);
  if (!hash) return Fail(hash.error());
  if (auto ok = ignoreExisting(objects_->PutIfAbsent(ctx, blobKey(repoID_, *hash), jsonText)); !ok) {
    return Fail(ok.error());
  }
  return hash;
}

Result<Commit> RepoWriter::PutCommit(Context& ctx, Commit commit) {
  if (commit.RepoID.empty()) commit.RepoID = repoID_;
  if (commit.SchemaVersion == 0) commit.SchemaVersion = 1;
  if (commit.ObjectType.empty()) commit.ObjectType = "commit";
  if (commit.Kind.empty()) commit.Kind = "change";
  // An ID set by the caller is dropped. The defaults above have to be in place before hashing,
  // because the same commit is encoded and stored below.
  commit.ID.clear();
  auto id = CommitHash(commit);
  if (!id) return Fail(id.error());
  commit.ID = *id;
  auto text = EncodeCommit(commit);
  if (!text) return Fail(text.error());
  if (auto ok = ignoreExisting(objects_->PutIfAbsent(ctx, commitKey(repoID_, commit.ID), *text)); !ok) {
    return Fail(ok.error());
  }
  return commit;
}

Result<Commit> RepoWriter::CommitFiles(Context& ctx, std::string_view parent, const std::vector<FileChange>& changes,
                                       std::string_view branch, std::string_view message) {
  Tree tree;
  // Works on a copy, so the parent's tree stays as it was. at() throws std::out_of_range for a
  // parent stored through PutCommit alone.
  if (!parent.empty()) tree = trees_.at(std::string(parent));
  std::vector<Delta> deltas;
  // Changes apply in order to the same tree, so a path listed twice gives two deltas, the second
  // starting from the first one's result.
  for (const FileChange& change : changes) {
    auto it = tree.find(change.path);
    Delta d;
    d.Path = change.path;
    if (!change.json) {
      if (it == tree.end()) return Fail(NewError("repowriter: delete of missing " + change.path));
      d.Op = std::string(DeltaDelete);
      // The old hash has to be read before erase() invalidates the iterator.
      d.ExpectedHash = it->second;
      tree.erase(it);
    } else {
      auto hash = PutBlob(ctx, *change.json);
      if (!hash) return Fail(hash.error());
      if (it == tree.end()) {
        d.Op = std::string(DeltaCreate);
        tree[change.path] = *hash;
      } else {
        d.Op = std::string(DeltaUpdate);
        d.ExpectedHash = it->second;
        it->second = *hash;
      }
      d.AfterHash = *hash;
    }
    deltas.push_back(std::move(d));
  }
  Commit c;
  if (!parent.empty()) {
    c.ParentCommitIDs = std::vector<std::string>{std::string(parent)};
    c.BaseCommitID = std::string(parent);
  } else {
    c.ParentCommitIDs = std::vector<std::string>{};
  }
  c.AuthoredAt = NextTime();
  c.Branch = std::string(branch);
  // NextTime has already advanced clock_, so the default message and the operation ID carry the
  // same number: "change 1" and "op-1" on a new writer.
  c.Message = message.empty() ? "change " + std::to_string(clock_) : std::string(message);
  c.Audit.ActorID = "user-1";
  c.Audit.OperationID = "op-" + std::to_string(clock_);
  c.Deltas = std::move(deltas);
  auto stored = PutCommit(ctx, std::move(c));
  if (!stored) return Fail(stored.error());
  // Reached only once the commit is stored; after an earlier failure trees_ has no new entry,
  // though blobs written so far remain.
  trees_[stored->ID] = std::move(tree);
  return stored;
}

Result<std::string> RepoWriter::PutRef(Context& ctx, const BranchRef& ref) {
  auto key = RefKey(repoID_, ref.Name);
  if (!key) return Fail(key.error());
  auto text = EncodeBranchRef(ref);
  if (!text) return Fail(text.error());
  storage::ViewReader body(*text);
  auto put = store_->PutObject(ctx, *key, &body, storage::PutOptions{.ContentType = "application/json"});
  if (!put) return Fail(put.error());
  return put->ETag;
}

Result<std::string> RepoWriter::SetBranch(Context& ctx, std::string_view branch, std::string_view head,
                                          std::string_view base) {
  BranchRef ref;
  ref.SchemaVersion = 1;
  ref.ObjectType = "ref";
  ref.RepoID = repoID_;
  ref.Name = std::string(kRefHeadsPrefix) + std::string(branch);
  ref.HeadCommitID = std::string(head);
  ref.BaseCommitID = std::string(base);
  ref.Status = "open";
  // Each call writes version 1 and a new creation time, also for a branch that was set before.
  ref.Version = 1;
  ref.CreatedAt = NextTime();
  ref.UpdatedAt = ref.CreatedAt;
  return PutRef(ctx, ref);
}

}  // namespace ozt::repowriter
