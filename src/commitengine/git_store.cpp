#include "commitengine/git_store.h"

#include "commitengine/canonical.h"
#include "commitengine/errors.h"
#include "commitengine/names.h"

namespace ozt::commitengine {

std::shared_ptr<GitObjectStore> NewGitObjectStore(std::shared_ptr<ObjectStore> objects,
                                                  std::string repoID) {
  return std::make_shared<GitObjectStore>(std::move(objects), std::move(repoID));
}

Status GitObjectStore::ready() const {
  if (auto valid = ValidateRepoID(repoID_); !valid) return valid;
  if (!objects_) return Fail(engineError(CodeDeltaPreconditionFailed, "git object store is required"));
  return {};
}

Result<std::string> GitObjectStore::ReadBlob(Context& ctx, std::string_view hash) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  if (auto ok = requireContentHash(hash); !ok) return Fail(ok.error());
  auto data = objects_->Get(ctx, blobKey(repoID_, hash));
  if (!data) return Fail(data.error());
  auto actual = BlobHashBytes(*data);
  if (!actual) return Fail(actual.error());
  if (*actual != hash) return Fail(engineError(CodeIntegrityError, "blob hash mismatch"));
  return data;
}

Result<Commit> GitObjectStore::ReadCommit(Context& ctx, std::string_view commitID) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  if (auto ok = requireContentHash(commitID); !ok) return Fail(ok.error());
  auto data = objects_->Get(ctx, commitKey(repoID_, commitID));
  if (!data) return Fail(data.error());
  auto commit = DecodeCommit(*data);
  if (!commit) return Fail(commit.error());
  if (commit->ID != commitID) return Fail(engineError(CodeIntegrityError, "commit ID mismatch"));
  if (commit->RepoID != repoID_) return Fail(engineError(CodeIntegrityError, "commit repoID mismatch"));
  auto actual = CommitHash(*commit);
  if (!actual) return Fail(actual.error());
  if (*actual != commitID) return Fail(engineError(CodeIntegrityError, "commit hash mismatch"));
  return commit;
}

Result<RefRead> GitObjectStore::ReadRef(Context& ctx, std::string_view branch) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  auto key = RefKey(repoID_, branch);
  if (!key) return Fail(key.error());
  auto object = objects_->GetWithETag(ctx, *key);
  if (!object) return Fail(object.error());
  auto ref = DecodeBranchRef(object->Data);
  if (!ref) return Fail(ref.error());
  if (ref->RepoID != repoID_) return Fail(engineError(CodeIntegrityError, "ref repoID mismatch"));
  return RefRead{std::move(object->ETag), std::move(*ref)};
}

}  // namespace ozt::commitengine
