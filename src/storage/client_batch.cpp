// Batch delete: keys go out in order, at most 1000 per request, one request at a time.
#include <fmt/format.h>

#include "storage/client.h"
#include "storage/digest.h"
#include "storage/errors.h"
#include "storage/observability.h"
#include "storage/s3_errors.h"
#include "storage/s3_xml.h"

namespace ozt::storage {

// Gathers the answer to each batch into one running result and stops at the first failed request.
// A key the service refuses on its own lands in Errors while the call still succeeds, so callers
// must look at Errors as well. An empty key list sends nothing and returns an empty result.
Result<DeleteResult> Client::DeleteObjects(Context& ctx, const std::vector<std::string>& keys,
                                           DeleteResult* partial) {
  const std::string name = "storage.DeleteObjects";
  Operation op("DeleteObjects", bucket_, backend_, {{"storage.key_count", static_cast<int64_t>(keys.size())}});
  DeleteResult result;
  // Holds result by reference, so partial gets whatever had been gathered at the moment of the
  // failure, not an empty value from the start.
  auto fail = [&](Error err, std::vector<log::Attr> values) -> Result<DeleteResult> {
    op.finish(err, values);
    if (partial != nullptr) *partial = result;
    return Fail(err);
  };
  for (size_t start = 0; start < keys.size(); start += kMaxDeleteKeys) {
    // With 2500 keys the batches cover indexes 0 to 999, 1000 to 1999 and 2000 to 2499; the min
    // keeps the last range inside the vector.
    std::vector<std::string> batch(keys.begin() + static_cast<std::ptrdiff_t>(start),
                                   keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), start + kMaxDeleteKeys)));
    // Each batch is checked just before it is sent: an empty key at index 1500 is reported after
    // the first 1000 keys have already gone out.
    for (const auto& key : batch) {
      if (key.empty()) {
        return fail(errors::ValidationErr(name, "key is required"),
                    {{"key", ""}, {"key_count", std::to_string(keys.size())}});
      }
    }
    S3Request request{.api = "DeleteObjects", .method = "POST"};
    request.query.emplace_back("delete", "");
    request.body = s3xml::DeleteObjectsRequest(batch);
    // DeleteObjects is one of the operations that must carry a body checksum.
    auto digest = Sha256Digest(request.body);
    request.headers.emplace_back("Content-Type", "application/xml");
    request.headers.emplace_back("X-Amz-Checksum-Sha256",
                                 Base64Std(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
    auto answer = transport_.Send(ctx, request);
    if (!answer) {
      return fail(mapError(name, answer.error()), {{"key_count", std::to_string(keys.size())}});
    }
    auto parsed = s3xml::ParseDeleteResult(answer->body);
    if (!parsed) {
      return fail(errors::InternalWrap(name, "internal error", parsed.error()),
                  {{"key_count", std::to_string(keys.size())}});
    }
    result.Deleted.insert(result.Deleted.end(), parsed->Deleted.begin(), parsed->Deleted.end());
    result.Errors.insert(result.Errors.end(), parsed->Errors.begin(), parsed->Errors.end());
  }
  op.finish(std::nullopt, {{"key_count", std::to_string(keys.size())},
                           {"deleted_count", std::to_string(result.Deleted.size())},
                           {"error_count", std::to_string(result.Errors.size())}});
  if (partial != nullptr) *partial = result;
  return result;
}

}  // namespace ozt::storage
