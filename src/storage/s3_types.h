// Records of the S3 client beyond the ObjectStore contract.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/object_store.h"

namespace ozt::storage {

using BackendType = std::string;
inline constexpr const char* kBackendAWS = "aws";
inline constexpr const char* kBackendMinio = "minio";

using Duration = std::chrono::nanoseconds;

struct ClientConfig {
  BackendType Backend;
  std::string Endpoint;  // base URL of the service; empty for the public service
  std::string Region;
  std::string Bucket;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  bool UsePathStyle = false;
  Duration PresignExpiration{0};
};

struct DeletedObject {
  std::string Key;
  std::string VersionID;
};

struct DeleteError {
  std::string Key;
  std::string VersionID;
  std::string Code;
  std::string Message;
};

struct DeleteResult {
  std::vector<DeletedObject> Deleted;
  std::vector<DeleteError> Errors;
};

struct CreateMultipartUploadResult {
  std::string UploadID;
  std::string Key;
};

struct PartInfo {
  int32_t PartNumber = 0;
  std::string ETag;
  std::string ChecksumSHA256;
};

struct UploadPartOptions {
  std::optional<int64_t> ContentLength;
  std::string ChecksumSHA256;
};

struct MultipartUploadOptions {
  storage::PutOptions PutOptions;
  int64_t PartSize = 0;
};

struct UploadFileOptions {
  storage::PutOptions PutOptions;
  int64_t MultipartThreshold = 0;
  int64_t PartSize = 0;
};

struct PresignGetOptions {
  Duration Expiration{0};
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string ResponseContentType;
  std::string ResponseContentDisposition;
};

struct PresignPutOptions {
  Duration Expiration{0};
  std::string ContentType;
  std::optional<int64_t> ContentLength;
  std::string CacheControl;
  std::string ContentDisposition;
  StringMap Metadata;
  StringMap Tags;
  std::string IfMatch;
  std::string IfNoneMatch;
  std::string ChecksumSHA256;
};

inline constexpr Duration kDefaultPresignExpiration = std::chrono::minutes(15);
inline constexpr Duration kMaxPresignExpiration = std::chrono::hours(24 * 7);
inline constexpr int64_t kDefaultPartSize = 67108864;
inline constexpr int64_t kMinPartSize = 5242880;
inline constexpr int64_t kMaxPartSize = 5368709120;
inline constexpr int64_t kMaxParts = 10000;
inline constexpr size_t kMaxDeleteKeys = 1000;

// A source that can be read at any offset, for multipart uploads.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to `size` bytes from `offset`; fewer only at the end of the source.
  virtual Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) = 0;
  // A file that holds the same bytes, so parts can be streamed from disk; empty if none.
  virtual std::string FilePath() const { return ""; }
};

}  // namespace ozt::storage
