// The engine's byte store and its adapter over any storage::ObjectStore (FSStore or the S3
// client). Storage errors come out as engine codes: a missing object is NOT_FOUND "object
// not found", a storage conflict REF_CAS_CONFLICT.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "storage/object_store.h"

namespace ozt::commitengine {

struct ObjectWithETag {
  std::string Data;
  std::string ETag;
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Result<std::string> Get(Context& ctx, std::string_view key) = 0;
  virtual Result<std::map<std::string, std::string>> GetBatch(Context& ctx,
                                                              const std::vector<std::string>& keys) = 0;
  virtual Result<ObjectWithETag> GetWithETag(Context& ctx, std::string_view key) = 0;
  virtual Result<std::vector<std::string>> ListByPrefix(Context& ctx, std::string_view prefix) = 0;
  // Writes when the current ETag is `expectedETag` (or, when that is empty, when the key is
  // free); returns the new ETag.
  virtual Result<std::string> PutConditional(Context& ctx, std::string_view key, std::string_view data,
                                             std::string_view expectedETag) = 0;
  // Writes a content-addressed object once: ALREADY_EXISTS when the same bytes are there,
  // INTEGRITY_ERROR "content-addressed object collision" when other bytes are.
  virtual Status PutIfAbsent(Context& ctx, std::string_view key, std::string_view data) = 0;
};

// What one object of the repository may hold at most, by its kind (0: no limit). A reader
// refuses a longer one before it holds it whole: a ref is a few hundred bytes, and a broken
// or hostile bucket must not make a pull take gigabytes.
struct ObjectLimits {
  int64_t refs = 0;
  int64_t commits = 0;
  int64_t blobs = 0;
  int64_t other = 0;
};

// The limit for the object under `key` (repos/<repo>/<kind>/...), and in `what` the kind's
// name for messages ("a blob").
int64_t ObjectLimitFor(const ObjectLimits& limits, std::string_view key,
                       const char** what = nullptr);

class S3ObjectStore final : public ObjectStore {
 public:
  explicit S3ObjectStore(std::shared_ptr<storage::ObjectStore> store, ObjectLimits limits = {})
      : store_(std::move(store)), limits_(limits) {}

  Result<std::string> Get(Context& ctx, std::string_view key) override;
  Result<std::map<std::string, std::string>> GetBatch(Context& ctx,
                                                      const std::vector<std::string>& keys) override;
  Result<ObjectWithETag> GetWithETag(Context& ctx, std::string_view key) override;
  Result<std::vector<std::string>> ListByPrefix(Context& ctx, std::string_view prefix) override;
  Result<std::string> PutConditional(Context& ctx, std::string_view key, std::string_view data,
                                     std::string_view expectedETag) override;
  Status PutIfAbsent(Context& ctx, std::string_view key, std::string_view data) override;

 private:
  std::shared_ptr<storage::ObjectStore> store_;
  ObjectLimits limits_;
};

std::unique_ptr<S3ObjectStore> NewS3ObjectStore(std::shared_ptr<storage::ObjectStore> store,
                                                ObjectLimits limits = {});

// not-found -> NOT_FOUND "object not found"; conflict -> REF_CAS_CONFLICT "object storage
// conflict" (retryable); anything else unchanged. The storage error is not kept.
Error mapStorageError(const Error& err);

}  // namespace ozt::commitengine
