// The keyed byte store behind compiled content, local derivatives and the content
// repository. One contract, several homes: FSStore keeps objects as files under a root
// directory, the S3 client keeps them in a bucket. Nothing here knows which.
//
// Streams: a GetResult's Body is a ReadCloser that the caller reads to the end (or not) and
// closes; implementations may hold the bytes in memory or read them lazily from the peer.
// PutObject takes a borrowed Reader (nullptr means "no body", a validation error); the
// store reads it to the end during the call and never keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::storage {

// A stream of bytes read in order.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `size` bytes into `buf`; 0 means the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t size) = 0;
};

// A stream its receiver must close. Closing twice is harmless; reading after Close fails.
class ReadCloser : public Reader {
 public:
  virtual Status Close() = 0;
};

// A stream over bytes it owns.
class BytesReader final : public ReadCloser {
 public:
  explicit BytesReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t size) override;
  Status Close() override;
  // Hands the unread bytes over without copying (used by ReadAll); fails once closed.
  Result<std::string> TakeRest();

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// A stream over bytes the caller keeps alive for the stream's lifetime.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(char* buf, size_t size) override;
  // The unread bytes, which count as read from now on.
  std::string_view TakeRest() {
    std::string_view rest = data_.substr(pos_);
    pos_ = data_.size();
    return rest;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

std::unique_ptr<ReadCloser> NewBytesReader(std::string data);

// Reads the stream to its end.
Result<std::string> ReadAll(Reader& reader);

using Time = std::chrono::system_clock::time_point;
using StringMap = std::map<std::string, std::string>;

struct GetOptions {
  std::string IfMatch;
  std::string IfNoneMatch;
  std::optional<int64_t> RangeStart;
  std::optional<int64_t> RangeEnd;  // inclusive
  // A store that reads the object into memory refuses one longer than this (0: no limit),
  // with an error naming the limit and `MaxBytesFor` (what the object is: "a ref").
  int64_t MaxBytes = 0;
  std::string MaxBytesFor;
};

struct PutOptions {
  std::string ContentType;
  std::optional<int64_t> ContentLength;
  std::string CacheControl;
  std::string ContentDisposition;
  StringMap Metadata;
  StringMap Tags;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string ChecksumSHA256;  // lower-case hex or standard base64 of the digest
};

struct GetResult {
  std::unique_ptr<ReadCloser> Body;  // the caller closes it
  std::string Key;
  std::string ETag;
  std::string VersionID;
  std::string ContentType;
  int64_t Size = 0;       // bytes in Body
  int64_t TotalSize = 0;  // size of the whole object
  std::string ContentRange;
  StringMap Metadata;
  Time LastModified{};
};

struct ObjectInfo {
  std::string Key;
  int64_t Size = 0;
  std::string ContentType;
  std::string ETag;
  std::string VersionID;
  StringMap Metadata;
  Time LastModified{};
};

struct PutResult {
  std::string ETag;
  std::string VersionID;
};

struct ListOptions {
  std::string Prefix;
  std::string Delimiter;
  int32_t MaxKeys = 0;  // zero or less: no limit
  std::string ContinuationToken;
};

struct ListResult {
  std::vector<ObjectInfo> Objects;
  std::vector<std::string> CommonPrefixes;
  std::string NextContinuationToken;
  bool IsTruncated = false;
};

// What every store promises: a missing object is an errors::Error of kind "not-found"
// (Is(err, errors::ErrNotFound())), a failed write condition kind "conflict", a read whose
// If-None-Match matched kind "not-modified", unusable arguments kind "validation".
class ObjectStore {
 public:
  virtual ~ObjectStore() = default;

  virtual Status CopyObject(Context& ctx, std::string_view srcKey, std::string_view dstKey) = 0;
  virtual Status DeleteObject(Context& ctx, std::string_view key) = 0;
  virtual Result<GetResult> GetObject(Context& ctx, std::string_view key,
                                      const GetOptions& options) = 0;
  virtual Result<ObjectInfo> HeadObject(Context& ctx, std::string_view key) = 0;
  virtual Status HealthCheck(Context& ctx) = 0;
  virtual Result<ListResult> ListObjects(Context& ctx, const ListOptions& options) = 0;
  virtual Result<PutResult> PutObject(Context& ctx, std::string_view key, Reader* body,
                                      const PutOptions& options) = 0;
};

}  // namespace ozt::storage
