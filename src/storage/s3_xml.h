// The XML bodies of the S3 API: the answers the client reads (listings, batch-delete
// results, multipart answers, error documents) and the two request documents it writes.
// The readers take untrusted bytes: anything malformed is an error, never a crash.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "storage/object_store.h"
#include "storage/s3_types.h"

namespace ozt::storage::s3xml {

struct ErrorDocument {
  std::string Code;
  std::string Message;
  std::string RequestID;
};

struct CompleteAnswer {
  std::string ETag;
  std::optional<ErrorDocument> Error;  // S3 may report a failure inside a 200 answer
};

Result<ListResult> ParseListObjectsV2(std::string_view xml);
Result<DeleteResult> ParseDeleteResult(std::string_view xml);
Result<std::string> ParseInitiateMultipartUpload(std::string_view xml);  // the upload ID
Result<CompleteAnswer> ParseCompleteMultipartUpload(std::string_view xml);
// The copy answer has the same shape as the completion answer (ETag, or an Error root).
Result<CompleteAnswer> ParseCopyObject(std::string_view xml);
// An <Error> document, or nothing when the bytes are not one.
std::optional<ErrorDocument> ParseError(std::string_view xml);

std::string DeleteObjectsRequest(const std::vector<std::string>& keys);
std::string CompleteMultipartUploadRequest(const std::vector<PartInfo>& sortedParts);

// "2026-12-15T11:21:52.000Z" (ISO 8601 in UTC, fraction optional).
Result<Time> ParseISOTime(std::string_view text);
// "Tue, 15 Dec 2026 11:21:52 GMT" (RFC 7231 IMF-fixdate).
Result<Time> ParseHTTPDate(std::string_view text);

}  // namespace ozt::storage::s3xml
