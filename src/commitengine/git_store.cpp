/*
 * Reads blobs, commits and branch refs from an object store and checks them before handing them
 * out. Each read first calls ready(), then builds a key from the repository ID and the hash or
 * branch. Blobs and commits go through readVerified, which tries the cache, falls back to the
 * store and applies the same check to either copy. Refs skip the cache and are tested by
 * repository ID alone, since they are asked for by name and have no hash to compare.
 */
#include "commitengine/git_store.h"

#include "commitengine/canonical.h"
#include "commitengine/errors.h"
#include "commitengine/names.h"

namespace ozt::commitengine {

namespace {

// The blob's bytes when they hash to `hash`.
Result<std::string> checkBlob(std::string data, std::string_view hash) {
  auto actual = BlobHashBytes(data);
  if (!actual) return Fail(actual.error());
  if (*actual != hash) return Fail(engineError(CodeIntegrityError, "blob hash mismatch"));
  return data;
}

// The commit that the bytes encode, when it is the commit `commitID` of `repoID`.
Result<Commit> checkCommit(const std::string& data, std::string_view commitID, const std::string& repoID) {
  auto commit = DecodeCommit(data);
  if (!commit) return Fail(commit.error());
  if (commit->ID != commitID) return Fail(engineError(CodeIntegrityError, "commit ID mismatch"));
  if (commit->RepoID != repoID) return Fail(engineError(CodeIntegrityError, "commit repoID mismatch"));
  // A matching ID field shows only what the commit claims to be, so the hash computed from the
  // decoded commit must agree with it as well.
  auto actual = CommitHash(*commit);
  if (!actual) return Fail(actual.error());
  if (*actual != commitID) return Fail(engineError(CodeIntegrityError, "commit hash mismatch"));
  return commit;
}

}  // namespace

std::shared_ptr<GitObjectStore> NewGitObjectStore(std::shared_ptr<ObjectStore> objects,
                                                  std::string repoID, std::shared_ptr<ObjectCache> cache) {
  return std::make_shared<GitObjectStore>(std::move(objects), std::move(repoID), std::move(cache));
}

template <typename T, typename Check>
Result<T> GitObjectStore::readVerified(Context& ctx, std::string_view hash, const std::string& key, Check check,
                                       bool* fetched) const {
  // A hash that CacheableHash refuses bypasses the cache both for the lookup here and for the
  // store at the end.
  const bool cached = cache_ && CacheableHash(hash);
  if (cached) {
    if (auto kept = cache_->Load(ctx, key)) {
      auto sound = check(std::move(*kept));
      if (sound) {
        if (fetched) *fetched = false;
        return sound;
      }
      // A damaged or foreign copy is never served: drop it and ask the store.
      cache_->Discard(ctx, key);
    }
  }
  // Set before the store is asked, so it is true even when Get or the check then fails.
  if (fetched) *fetched = true;
  auto data = objects_->Get(ctx, key);
  if (!data) return Fail(data.error());
  if (!cached) return check(std::move(*data));
  // The check may consume its argument, as checkBlob does, so the bytes to keep are copied first.
  // The return above spares that copy when nothing will be cached.
  std::string bytes = *data;
  auto sound = check(std::move(*data));
  // The cache receives the raw bytes, not the decoded value, so that a later load can run the same
  // check on them.
  if (sound) cache_->Store(ctx, key, bytes);
  return sound;
}

Status GitObjectStore::ready() const {
  if (auto valid = ValidateRepoID(repoID_); !valid) return valid;
  if (!objects_) return Fail(engineError(CodeDeltaPreconditionFailed, "git object store is required"));
  return {};
}

Result<std::string> GitObjectStore::ReadBlob(Context& ctx, std::string_view hash) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  // This must come before blobKey, which cuts the hash by position and relies on its minimum
  // length.
  if (auto ok = requireContentHash(hash); !ok) return Fail(ok.error());
  return readVerified<std::string>(
      ctx, hash, blobKey(repoID_, hash), [&](std::string data) { return checkBlob(std::move(data), hash); },
      nullptr);
}

Result<Commit> GitObjectStore::ReadCommit(Context& ctx, std::string_view commitID, bool* fetched) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  if (auto ok = requireContentHash(commitID); !ok) return Fail(ok.error());
  return readVerified<Commit>(
      ctx, commitID, commitKey(repoID_, commitID),
      [&](const std::string& data) { return checkCommit(data, commitID, repoID_); }, fetched);
}

bool GitObjectStore::CommitCached(Context& ctx, std::string_view commitID) const {
  // An invalid repository ID or a missing store gives false here rather than an error, so a caller
  // learns of it from the read that follows.
  if (!cache_ || !CacheableHash(commitID) || !ready()) return false;
  return cache_->Contains(ctx, commitKey(repoID_, commitID));
}

Result<std::vector<std::string>> GitObjectStore::ListCommitIDs(Context& ctx) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  // commitKey("r", "sha256:abcd...") is "repos/r/commits/sha256/ab/cd/abcd....json".
  const std::string prefix = "repos/" + repoID_ + "/commits/sha256/";
  auto keys = objects_->ListByPrefix(ctx, prefix);
  if (!keys) return Fail(keys.error());
  std::vector<std::string> ids;
  ids.reserve(keys->size());
  for (const std::string& key : *keys) {
    std::string_view rest = key;
    if (!rest.starts_with(prefix) || !rest.ends_with(".json")) continue;
    rest.remove_prefix(prefix.size());
    rest.remove_suffix(5);
    size_t slash = rest.rfind('/');
    if (slash == std::string_view::npos) continue;
    // The last segment holds the whole hash; the two directories before it only repeat its first
    // four characters.
    std::string id = "sha256:" + std::string(rest.substr(slash + 1));
    // Building the key again and comparing all of it drops strays, such as a file for abcd...
    // listed under zz/cd instead of ab/cd.
    if (CacheableHash(id) && commitKey(repoID_, id) == key) ids.push_back(std::move(id));
  }
  return ids;
}

Result<RefRead> GitObjectStore::ReadRef(Context& ctx, std::string_view branch) const {
  if (auto ok = ready(); !ok) return Fail(ok.error());
  auto key = RefKey(repoID_, branch);
  if (!key) return Fail(key.error());
  // One call returns both the data and the ETag, so the two are not gathered by separate requests
  // between which the ref could change.
  auto object = objects_->GetWithETag(ctx, *key);
  if (!object) return Fail(object.error());
  auto ref = DecodeBranchRef(object->Data);
  if (!ref) return Fail(ref.error());
  if (ref->RepoID != repoID_) return Fail(engineError(CodeIntegrityError, "ref repoID mismatch"));
  return RefRead{std::move(object->ETag), std::move(*ref)};
}

}  // namespace ozt::commitengine
