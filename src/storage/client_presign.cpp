// Presigned URLs: the request is signed in its query string, so whoever holds the URL can
// send it until it expires without knowing the keys. Headers named in the options become
// signed headers that the URL's user must send as given.
#include <fmt/format.h>

#include "storage/client.h"
#include "storage/client_internal.h"
#include "storage/errors.h"
#include "storage/observability.h"

namespace ozt::storage {

namespace {

// Truncates toward zero, so 1.9 ms becomes 1. The result goes to the operation's attributes and
// log values; the signed lifetime comes from wholeSeconds instead.
int64_t wholeMillis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The lifetime is signed in whole seconds. Fractions are dropped, so 2.9 s gives 2 s, but a
// positive value under one second is raised to 1 s because 0 would leave the URL no lifetime: 500
// ms gives 1 s.
std::chrono::seconds wholeSeconds(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  return s.count() < 1 ? std::chrono::seconds(1) : s;
}

}  // namespace

// defaultedPresignExpiration and its bounds.
Result<Duration> Client::presignExpiration(Duration requested, const std::string& op) const {
  // Zero stands for "not given": the client's own setting is taken first, then the built-in
  // default. The chosen value still passes through both bounds below, so a configured value
  // outside them is refused too.
  if (requested == Duration::zero()) {
    requested = presignExpiration_ != Duration::zero() ? presignExpiration_ : kDefaultPresignExpiration;
  }
  if (requested < Duration::zero()) return Fail(errors::ValidationErr(op, "expiration must be positive"));
  // The bound is inclusive: exactly 7 days passes. Signature Version 4 accepts no longer lifetime
  // for a presigned URL.
  if (requested > kMaxPresignExpiration) return Fail(errors::ValidationErr(op, "expiration must not exceed 7 days"));
  return requested;
}

Result<std::string> Client::PresignGetObject(Context& ctx, std::string_view key, const PresignGetOptions& o) {
  const std::string name = "storage.PresignGetObject";
  auto expiration = presignExpiration(o.Expiration, name);
  // A refused expiration has no resolved value, so the raw requested one is recorded. This is
  // worked out before any check because the operation opened next carries it, even for calls that
  // are then rejected.
  const int64_t ms = expiration ? wholeMillis(*expiration) : wholeMillis(o.Expiration);
  Operation op("PresignGetObject", bucket_, backend_,
               {{"storage.key", std::string(key)}, {"storage.expiration_ms", ms}});
  // Each early return goes through this lambda, so the operation is finished with the error and
  // its log values before the caller sees the failure. A new check must use it too.
  auto fail = [&](Error err, std::vector<log::Attr> values) -> Result<std::string> {
    op.finish(err, values);
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"), {{"key", ""}});
  // The expiration was resolved at the top but its error is held back until here, so a call with
  // both an empty key and a bad expiration reports the key.
  if (!expiration) return fail(expiration.error(), {{"key", std::string(key)}});
  if (auto err = ctx.Err()) return fail(*err, {{"key", std::string(key)}});
  S3Request request{.api = "GetObject", .method = "GET", .key = std::string(key)};
  if (!o.IfMatch.empty()) request.headers.emplace_back("If-Match", o.IfMatch);
  if (!o.IfNoneMatch.empty()) request.headers.emplace_back("If-None-Match", o.IfNoneMatch);
  // The response overrides travel in the query and are thus part of the URL itself, whereas the
  // two conditions above are headers that the sender has to supply.
  if (!o.ResponseContentType.empty()) request.query.emplace_back("response-content-type", o.ResponseContentType);
  if (!o.ResponseContentDisposition.empty()) {
    request.query.emplace_back("response-content-disposition", o.ResponseContentDisposition);
  }
  // Dereferencing expiration relies on the check above having returned on error. The clock is read
  // here, at signing, so time spent earlier in the call does not shorten the lifetime.
  std::string url = transport_.Presign(request, wholeSeconds(*expiration), std::chrono::system_clock::now());
  op.finish(std::nullopt, {{"key", std::string(key)}, {"expiration_ms", std::to_string(ms)}});
  return url;
}

Result<std::string> Client::PresignPutObject(Context& ctx, std::string_view key, const PresignPutOptions& o) {
  const std::string name = "storage.PresignPutObject";
  auto expiration = presignExpiration(o.Expiration, name);
  const int64_t ms = expiration ? wholeMillis(*expiration) : wholeMillis(o.Expiration);
  Operation op("PresignPutObject", bucket_, backend_,
               {{"storage.key", std::string(key)},
                {"storage.content_type", o.ContentType},
                {"storage.expiration_ms", ms}});
  auto fail = [&](Error err, std::vector<log::Attr> values) -> Result<std::string> {
    op.finish(err, values);
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"), {{"key", ""}});
  if (!expiration) return fail(expiration.error(), {{"key", std::string(key)}});
  if (auto err = ctx.Err()) return fail(*err, {{"key", std::string(key)}});
  S3Request request{.api = "PutObject", .method = "PUT", .key = std::string(key)};
  // PutOptions is filled by position, so this list must follow the order of its fields. No body is
  // involved: the options only become request headers, which are then covered by the signature.
  applyPutOptions(request.headers, PutOptions{o.ContentType, o.ContentLength, o.CacheControl, o.ContentDisposition,
                                              o.Metadata, o.Tags, o.IfMatch, o.IfNoneMatch, o.ChecksumSHA256});
  std::string url = transport_.Presign(request, wholeSeconds(*expiration), std::chrono::system_clock::now());
  op.finish(std::nullopt,
            {{"key", std::string(key)}, {"content_type", o.ContentType}, {"expiration_ms", std::to_string(ms)}});
  return url;
}

Result<std::string> Client::PresignUploadPart(Context& ctx, std::string_view key, std::string_view uploadID,
                                              int32_t partNumber, Duration expirationIn) {
  const std::string name = "storage.PresignUploadPart";
  auto expiration = presignExpiration(expirationIn, name);
  const int64_t ms = expiration ? wholeMillis(*expiration) : wholeMillis(expirationIn);
  Operation op("PresignUploadPart", bucket_, backend_,
               {{"storage.key", std::string(key)},
                {"storage.part_number", static_cast<int64_t>(partNumber)},
                {"storage.expiration_ms", ms}});
  // Grows as the checks proceed, so a failure logs just the values reached by then: an empty
  // upload ID logs key and upload_id but no part_number.
  std::vector<log::Attr> known{{"key", std::string(key)}};
  auto fail = [&](Error err) -> Result<std::string> {
    op.finish(err, known);
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"));
  if (!expiration) return fail(expiration.error());
  // Added before the check, so that the log entry of a refused call shows the value that was
  // refused.
  known.emplace_back("upload_id", std::string(uploadID));
  if (uploadID.empty()) return fail(errors::ValidationErr(name, "upload ID is required"));
  known.emplace_back("part_number", std::to_string(partNumber));
  if (partNumber <= 0) return fail(errors::ValidationErr(name, "part number must be positive"));
  if (auto err = ctx.Err()) return fail(*err);
  S3Request request{.api = "UploadPart", .method = "PUT", .key = std::string(key)};
  // These two parameters make the PUT an UploadPart. S3 would take the same PUT without them as a
  // write of the whole object, so both have to be in the query before it is signed.
  request.query.emplace_back("partNumber", std::to_string(partNumber));
  request.query.emplace_back("uploadId", std::string(uploadID));
  std::string url = transport_.Presign(request, wholeSeconds(*expiration), std::chrono::system_clock::now());
  op.finish(std::nullopt, {{"key", std::string(key)}, {"part_number", std::to_string(partNumber)},
                           {"expiration_ms", std::to_string(ms)}});
  return url;
}

}  // namespace ozt::storage
