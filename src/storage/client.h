// The object store over an S3-compatible service (the public service, "aws", or a
// self-hosted one, "minio"). Around every request it checks the arguments, maps service
// errors to storage kinds, and reports a span, metrics and a log record (observability.h).
// Beyond the ObjectStore contract: batch delete, multipart uploads, file uploads that switch
// to multipart above a threshold, and presigned URLs.
//
// Bodies: a GetObject answer is held in memory behind its metered Body, and PutObject reads
// its body into memory before sending, so a retry can send it again; files given to
// UploadFile and UploadMultipart are streamed from disk part by part.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"
#include "storage/object_store.h"
#include "storage/s3_transport.h"
#include "storage/s3_types.h"

namespace ozt::storage {

class Operation;

// normalizeConfig: defaults and checks; every failure a validation error of
// "storage.NewClient".
Result<ClientConfig> normalizeConfig(ClientConfig config);

class Client final : public ObjectStore {
 public:
  const std::string& Bucket() const { return bucket_; }
  Duration PresignExpiration() const { return presignExpiration_; }
  const BackendType& Backend() const { return backend_; }

  Status HealthCheck(Context& ctx) override;
  Result<GetResult> GetObject(Context& ctx, std::string_view key, const GetOptions& options) override;
  // GetObject for a cache: a missing key is an answer (empty), not a failure, so it is
  // logged as a completed operation instead of an error.
  Result<std::optional<GetResult>> LookupObject(Context& ctx, std::string_view key,
                                                const GetOptions& options = {});
  Result<PutResult> PutObject(Context& ctx, std::string_view key, Reader* body, const PutOptions& options) override;
  Result<ObjectInfo> HeadObject(Context& ctx, std::string_view key) override;
  Status DeleteObject(Context& ctx, std::string_view key) override;
  Status CopyObject(Context& ctx, std::string_view srcKey, std::string_view dstKey) override;
  Result<ListResult> ListObjects(Context& ctx, const ListOptions& options) override;

  // Deletes in batches of up to 1000 keys; on failure `partial` (when given) receives what
  // the earlier batches did.
  Result<DeleteResult> DeleteObjects(Context& ctx, const std::vector<std::string>& keys,
                                     DeleteResult* partial = nullptr);

  Result<CreateMultipartUploadResult> CreateMultipartUpload(Context& ctx, std::string_view key,
                                                            const PutOptions& options);
  Result<PartInfo> UploadPart(Context& ctx, std::string_view key, std::string_view uploadID, int32_t partNumber,
                              Reader* body);
  Result<PartInfo> UploadPartWithOptions(Context& ctx, std::string_view key, std::string_view uploadID,
                                         int32_t partNumber, Reader* body, const UploadPartOptions& options);
  Result<PutResult> CompleteMultipartUpload(Context& ctx, std::string_view key, std::string_view uploadID,
                                            std::vector<PartInfo> parts);
  Status AbortMultipartUpload(Context& ctx, std::string_view key, std::string_view uploadID);

  Result<PutResult> UploadFile(Context& ctx, std::string_view key, const std::string& path,
                               const UploadFileOptions& options);
  Result<PutResult> UploadMultipart(Context& ctx, std::string_view key, ReaderAt* source, int64_t size,
                                    const MultipartUploadOptions& options);

  Result<std::string> PresignGetObject(Context& ctx, std::string_view key, const PresignGetOptions& options);
  Result<std::string> PresignPutObject(Context& ctx, std::string_view key, const PresignPutOptions& options);
  Result<std::string> PresignUploadPart(Context& ctx, std::string_view key, std::string_view uploadID,
                                        int32_t partNumber, Duration expiration);

 private:
  friend Result<std::unique_ptr<Client>> NewClient(Context&, ClientConfig, const RetryPolicy&);
  Client(S3Transport transport, std::string bucket, BackendType backend, Duration presignExpiration)
      : transport_(std::move(transport)),
        bucket_(std::move(bucket)),
        backend_(std::move(backend)),
        presignExpiration_(presignExpiration) {}

  Result<std::optional<GetResult>> getObject(Context& ctx, std::string_view key, const GetOptions& options,
                                             bool missingIsAnswer);
  Result<PartInfo> uploadPart(Context& ctx, std::string_view key, std::string_view uploadID, int32_t partNumber,
                              S3Request request);
  Result<PutResult> sendPut(Context& ctx, Operation& op, std::string_view key, S3Request request,
                            const PutOptions& options);
  Result<Duration> presignExpiration(Duration requested, const std::string& op) const;

  S3Transport transport_;
  std::string bucket_;
  BackendType backend_;
  Duration presignExpiration_;
};

Result<std::unique_ptr<Client>> NewClient(Context& ctx, ClientConfig config, const RetryPolicy& retry = {});

// Multipart arithmetic, exposed for tests.
Result<int64_t> normalizedMultipartPartSize(int64_t size, int64_t partSize);
int64_t multipartPartCount(int64_t size, int64_t partSize);
// "bytes=0-99", "bytes=5-", "bytes=-500"; empty without bounds.
std::string byteRangeHeader(const GetOptions& options);
// Tags as URL query text, sorted by key.
std::string encodeTags(const StringMap& tags);
// The object size after "/" in a Content-Range, or `size` when absent or "*".
int64_t totalSizeFromContentRange(std::string_view contentRange, int64_t size);

}  // namespace ozt::storage
