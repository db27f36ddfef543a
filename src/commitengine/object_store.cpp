/*
 * Turns the engine's reads, writes and listings into requests to a storage::ObjectStore and its
 * failures into engine errors. Reads funnel down: GetBatch calls Get, and Get calls GetWithETag,
 * where the size limit for the key's kind is applied. Both writes are conditional, so an existing
 * object is replaced only by a caller that names its current ETag.
 */
#include "commitengine/object_store.h"

#include "commitengine/errors.h"
#include "storage/errors.h"

namespace ozt::commitengine {

namespace {
const std::string kJSONContentType = "application/json";
}  // namespace

Error mapStorageError(const Error& err) {
  if (Is(err, errors::ErrNotFound())) return engineError(CodeNotFound, "object not found");
  if (Is(err, errors::ErrConflict())) return engineError(CodeRefCASConflict, "object storage conflict");
  return err;
}

std::unique_ptr<S3ObjectStore> NewS3ObjectStore(std::shared_ptr<storage::ObjectStore> store,
                                                ObjectLimits limits) {
  return std::make_unique<S3ObjectStore>(std::move(store), limits);
}

// The first match wins, so the order of the tests matters. With "repos/r/commits/x" the "/refs/"
// test fails and "/commits/" picks limits.commits; a key with none of the three markers falls to
// limits.other.
int64_t ObjectLimitFor(const ObjectLimits& limits, std::string_view key, const char** what) {
  // Keys are repos/<repo>/<kind>/...: the kind decides the limit.
  auto kind = [&](int64_t limit, const char* name) {
    if (what != nullptr) *what = name;
    return limit;
  };
  if (key.find("/refs/") != std::string_view::npos) return kind(limits.refs, "a ref");
  if (key.find("/commits/") != std::string_view::npos) return kind(limits.commits, "a commit");
  if (key.find("/blobs/") != std::string_view::npos) return kind(limits.blobs, "a blob");
  return kind(limits.other, "a repository object");
}

Result<ObjectWithETag> S3ObjectStore::GetWithETag(Context& ctx, std::string_view key) {
  storage::GetOptions options;
  const char* what = nullptr;
  // The limit and its name travel with the request. `what` points to a string literal, so it stays
  // valid for as long as the options or an error message need it.
  options.MaxBytes = ObjectLimitFor(limits_, key, &what);
  options.MaxBytesFor = what;
  auto result = store_->GetObject(ctx, key, options);
  if (!result) return Fail(mapStorageError(result.error()));
  // A store that streams (the filesystem) tells the size up front.
  if (options.MaxBytes > 0 && result->Size > options.MaxBytes) {
    (void)result->Body->Close();
    return Fail(Errorf("read {}: object of {} bytes is larger than {} bytes, the limit for {}", key,
                       result->Size, options.MaxBytes, options.MaxBytesFor));
  }
  auto data = storage::ReadAll(*result->Body);
  (void)result->Body->Close();
  if (!data) return Fail(data.error());
  return ObjectWithETag{std::move(*data), std::move(result->ETag)};
}

Result<std::string> S3ObjectStore::Get(Context& ctx, std::string_view key) {
  auto object = GetWithETag(ctx, key);
  if (!object) return Fail(object.error());
  return std::move(object->Data);
}

// All or nothing: the first key that fails ends the batch and drops what was read before it. A key
// listed twice is read twice but fills one entry, and an empty list gives an empty map.
Result<std::map<std::string, std::string>> S3ObjectStore::GetBatch(
    Context& ctx, const std::vector<std::string>& keys) {
  std::map<std::string, std::string> out;
  for (const auto& key : keys) {
    auto data = Get(ctx, key);
    if (!data) return Fail(data.error());
    out[key] = std::move(*data);
  }
  return out;
}

Status S3ObjectStore::PutIfAbsent(Context& ctx, std::string_view key, std::string_view data) {
  storage::ViewReader body(data);
  storage::PutOptions options{.ContentType = kJSONContentType,
                              .ContentLength = static_cast<int64_t>(data.size())};
  // "*" matches any existing object, so the put goes through only while the key is free.
  options.IfNoneMatch = "*";
  auto put = store_->PutObject(ctx, key, &body, options);
  if (put) return {};
  if (!Is(put.error(), errors::ErrConflict())) return Fail(mapStorageError(put.error()));
  // A conflict says only that the key is taken. Reading the object back tells a harmless repeat of
  // the same write from different bytes under the same key.
  auto existing = Get(ctx, key);
  if (!existing) return Fail(existing.error());
  if (*existing == data) return Fail(engineError(CodeAlreadyExists, "object already exists"));
  return Fail(engineError(CodeIntegrityError, "content-addressed object collision"));
}

Result<std::string> S3ObjectStore::PutConditional(Context& ctx, std::string_view key,
                                                  std::string_view data,
                                                  std::string_view expectedETag) {
  storage::ViewReader body(data);
  storage::PutOptions options{.ContentType = kJSONContentType,
                              .ContentLength = static_cast<int64_t>(data.size())};
  // An empty ETag means the caller expects no object yet, so creating and replacing share this one
  // path and two creators cannot both win.
  if (!expectedETag.empty()) {
    options.IfMatch = std::string(expectedETag);
  } else {
    options.IfNoneMatch = "*";
  }
  auto put = store_->PutObject(ctx, key, &body, options);
  if (!put) {
    // Conflicts are caught before mapStorageError so that a lost race reads "etag mismatch" rather
    // than its general conflict text.
    if (Is(put.error(), errors::ErrConflict())) {
      return Fail(engineError(CodeRefCASConflict, "etag mismatch"));
    }
    return Fail(mapStorageError(put.error()));
  }
  return std::move(put->ETag);
}

Result<std::vector<std::string>> S3ObjectStore::ListByPrefix(Context& ctx, std::string_view prefix) {
  std::vector<std::string> keys;
  storage::ListOptions options;
  options.Prefix = std::string(prefix);
  options.MaxKeys = 1000;
  while (true) {
    auto page = store_->ListObjects(ctx, options);
    if (!page) return Fail(mapStorageError(page.error()));
    for (auto& object : page->Objects) keys.push_back(std::move(object.Key));
    // A page marked truncated but lacking a token also ends the loop, since there is no position
    // to continue from. A failed page fails the whole listing, so callers never get a partial one.
    if (!page->IsTruncated || page->NextContinuationToken.empty()) break;
    options.ContinuationToken = std::move(page->NextContinuationToken);
  }
  return keys;
}

}  // namespace ozt::commitengine
