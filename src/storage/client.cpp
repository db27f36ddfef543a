/*
 * Turns operations on one bucket into S3 requests and turns the answers, or the failures, into the
 * caller's result types. An operation opens an Operation record, checks its key where it takes
 * one, builds an S3Request, sends it through the shared transport and passes a send failure
 * through mapError. The record must be finished once on each way out, with the error or with the
 * facts of the success; PutObject hands that duty to sendPut. NewClient comes first: it fills in
 * and checks the configuration, resolves credentials and builds the transport. Bodies are held in
 * memory in both directions by the code here.
 */
#include "storage/client.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "platform/http.h"
#include "storage/credentials.h"
#include "storage/errors.h"
#include "storage/observability.h"
#include "storage/s3_errors.h"
#include "storage/s3_xml.h"
#include "storage/client_internal.h"
#include "storage/digest.h"

namespace ozt::storage {

namespace {

std::string opName(std::string_view name) { return fmt::format("storage.{}", name); }

// Counts what the caller reads and reports it once, at the first end of stream or at
// close, whichever comes first.
class MeteredReader final : public ReadCloser {
 public:
  MeteredReader(std::string data, std::string backend) : inner_(std::move(data)), backend_(std::move(backend)) {}
  // Covers a reader dropped without Close: if 1000 of 5000 bytes were read, 1000 are reported.
  ~MeteredReader() override { report(); }

  Result<size_t> Read(char* buf, size_t size) override {
    auto n = inner_.Read(buf, size);
    if (!n) return n;
    count_ += static_cast<int64_t>(*n);
    // A read into a zero-sized buffer also returns 0 without being at the end, hence the test of
    // `size`.
    if (*n == 0 && size > 0) report();
    return n;
  }
  Status Close() override {
    report();
    return inner_.Close();
  }

 private:
  void report() {
    // Read, Close and the destructor may all get here; the flag lets the first one emit the point.
    // A count of 0 is reported too.
    if (reported_) return;
    reported_ = true;
    storageInstruments().bytesRead.Add(count_, {{"storage.operation", std::string("GetObject")},
                                                {"storage.backend", backend_}});
  }
  BytesReader inner_;
  std::string backend_;
  int64_t count_ = 0;
  bool reported_ = false;
};

void addHeader(http::Headers& headers, std::string name, const std::string& value) {
  // An empty value stands for an option that was not set, so the header is left out instead of
  // being sent empty.
  if (!value.empty()) headers.emplace_back(std::move(name), value);
}

StringMap metadataOf(const http::Headers& headers) {
  StringMap out;
  for (const auto& [name, value] : headers) {
    // The prefix is 11 characters long, and a header that is nothing but the prefix is skipped.
    // Case is ignored in the match and removed from the key, so "X-Amz-Meta-Owner" gives "owner";
    // of two headers that end up with the same key the later one stays.
    if (name.size() > 11 && strncasecmp(name.c_str(), "x-amz-meta-", 11) == 0) {
      std::string key = name.substr(11);
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out[key] = value;
    }
  }
  return out;
}

int64_t contentLength(const http::Response& r) {
  std::string text = r.header("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must fill the whole text. A missing header, "12x" or an overflowing value all give
  // 0, which callers cannot tell from a real length of 0.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

Time lastModified(const http::Response& r) {
  auto when = s3xml::ParseHTTPDate(r.header("Last-Modified"));
  // A date that does not parse becomes a default Time, and the operation still succeeds.
  return when ? *when : Time{};
}

// Reads a borrowed body for sending; a read failure is reported like a failed request.
Result<std::string> readBody(Reader& body, const std::string& op) {
  auto data = ReadAll(body);
  if (!data) return Fail(Errorf("{}: reading body: {}", op, data.error()));
  return data;
}

}  // namespace

// Hex digests become the base64 form that the x-amz-checksum-sha256 header carries.
std::string checksumHeaderValue(const std::string& checksum) {
  // A SHA-256 digest is 64 characters in hex but 44 in base64, so the length tells the forms
  // apart. Text of another length is passed on unchanged.
  if (checksum.size() != 64) return checksum;
  std::string raw;
  raw.reserve(32);
  for (size_t i = 0; i < 64; i += 2) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(checksum.data() + i, checksum.data() + i + 2, value, 16);
    // Both characters of the pair must be consumed: "ff" gives the byte 255, while "4g" stops
    // after the "4". Such a text is not hex, and the whole value goes back as it came.
    if (ec != std::errc() || end != checksum.data() + i + 2) return checksum;
    raw.push_back(static_cast<char>(value));
  }
  return Base64Std(raw);
}

static void applyPutHeaders(http::Headers& headers, const std::string& contentType, const std::optional<int64_t>& length,
                     const std::string& cacheControl, const std::string& disposition, const StringMap& metadata,
                     const StringMap& tags, const std::string& ifMatch, const std::string& ifNoneMatch,
                     const std::string& checksum) {
  addHeader(headers, "Content-Type", contentType);
  addHeader(headers, "Cache-Control", cacheControl);
  addHeader(headers, "Content-Disposition", disposition);
  addHeader(headers, "If-Match", ifMatch);
  addHeader(headers, "If-None-Match", ifNoneMatch);
  if (!checksum.empty()) headers.emplace_back("X-Amz-Checksum-Sha256", checksumHeaderValue(checksum));
  // The length is optional, so a given 0 is sent while an absent one adds no header.
  if (length) headers.emplace_back("Content-Length", std::to_string(*length));
  for (const auto& [name, value] : metadata) headers.emplace_back("X-Amz-Meta-" + name, value);
  // All tags travel in one header, whereas each metadata entry above gets a header of its own.
  if (!tags.empty()) headers.emplace_back("X-Amz-Tagging", encodeTags(tags));
}

void applyPutOptions(http::Headers& headers, const PutOptions& o) {
  applyPutHeaders(headers, o.ContentType, o.ContentLength, o.CacheControl, o.ContentDisposition, o.Metadata, o.Tags,
                  o.IfMatch, o.IfNoneMatch, o.ChecksumSHA256);
}

// ---- Configuration ----

Result<ClientConfig> normalizeConfig(ClientConfig c) {
  const std::string op = "storage.NewClient";
  if (c.Backend.empty()) c.Backend = kBackendAWS;
  if (c.Backend != kBackendAWS && c.Backend != kBackendMinio) {
    return Fail(errors::ValidationErr(
        op, fmt::format("backend must be one of {} or {}", Quote(kBackendAWS), Quote(kBackendMinio))));
  }
  if (c.Region.empty()) return Fail(errors::ValidationErr(op, "region is required"));
  if (c.Bucket.empty()) return Fail(errors::ValidationErr(op, "bucket is required"));
  // Refuses a pair with one half missing. With both empty the check passes, and ResolveCredentials
  // is called with two empty strings.
  if (c.AccessKeyID.empty() != c.SecretAccessKey.empty()) {
    return Fail(errors::ValidationErr(op, "access key ID and secret access key must be set together"));
  }
  // Overrides the caller's choice: with this backend, path style is on even if it was set to
  // false.
  if (c.Backend == kBackendMinio) c.UsePathStyle = true;
  // Zero means unset and takes the default, which leaves the negative values for the next check to
  // refuse.
  if (c.PresignExpiration == Duration::zero()) c.PresignExpiration = kDefaultPresignExpiration;
  if (c.PresignExpiration < Duration::zero()) {
    return Fail(errors::ValidationErr(op, "presign expiration must be positive"));
  }
  return c;
}

Result<std::unique_ptr<Client>> NewClient(Context& ctx, ClientConfig config, const RetryPolicy& retry) {
  // A context that has already ended stops the work before credentials are looked up.
  if (auto err = ctx.Err()) return Fail(*err);
  auto normalized = normalizeConfig(std::move(config));
  if (!normalized) return Fail(normalized.error());
  storageInstruments();
  auto credentials = ResolveCredentials(normalized->AccessKeyID, normalized->SecretAccessKey);
  if (!credentials) return Fail(Errorf("storage.NewClient: loading AWS config: {}", credentials.error()));
  // The credentials are moved into the transport and must not be used from `credentials`
  // afterwards. The bucket is copied, since the client needs it as well for its records and for
  // the copy source header.
  auto transport = S3Transport::New(TransportConfig{normalized->Endpoint, normalized->Region, normalized->Bucket,
                                                    normalized->UsePathStyle, std::move(*credentials), retry});
  if (!transport) return Fail(Errorf("storage.NewClient: loading AWS config: {}", transport.error()));
  return std::unique_ptr<Client>(
      new Client(std::move(*transport), normalized->Bucket, normalized->Backend, normalized->PresignExpiration));
}

// ---- Helpers exposed for tests ----

std::string byteRangeHeader(const GetOptions& o) {
  // Both ends are inclusive in HTTP: 0 and 99 give "bytes=0-99", which is 100 bytes.
  if (o.RangeStart && o.RangeEnd) return fmt::format("bytes={}-{}", *o.RangeStart, *o.RangeEnd);
  if (o.RangeStart) return fmt::format("bytes={}-", *o.RangeStart);
  // An end without a start is a suffix length, not a position: 500 gives "bytes=-500", the last
  // 500 bytes of the object.
  if (o.RangeEnd) return fmt::format("bytes=-{}", *o.RangeEnd);
  return "";
}

std::string encodeTags(const StringMap& tags) {
  std::string out;
  for (const auto& [key, value] : tags) {  // a std::map is already sorted by key
    if (!out.empty()) out += '&';
    // Key and value are escaped separately, so an "&" or "=" inside them cannot be taken for a
    // separator. The tags env=prod and team=a give "env=prod&team=a".
    out += sigv4::UriEncode(key, false) + "=" + sigv4::UriEncode(value, false);
  }
  return out;
}

int64_t totalSizeFromContentRange(std::string_view contentRange, int64_t size) {
  size_t slash = contentRange.rfind('/');
  if (slash == std::string_view::npos) return size;
  std::string_view total = contentRange.substr(slash + 1);
  if (total.empty() || total == "*") return size;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(total.data(), total.data() + total.size(), n);
  if (ec != std::errc() || end != total.data() + total.size()) return size;
  return n;
}

// ---- Operations ----

Status Client::HealthCheck(Context& ctx) {
  Operation op("HealthCheck", bucket_, backend_, {});
  // A HEAD request without a key addresses the bucket itself, so the check needs no object to
  // exist and transfers no contents.
  auto answer = transport_.Send(ctx, S3Request{.api = "HeadBucket", .method = "HEAD"});
  if (!answer) {
    Error err = mapError(opName("HealthCheck"), answer.error());
    op.finish(err, {});
    return Fail(err);
  }
  op.finish(std::nullopt, {{"bucket", bucket_}});
  return {};
}

Result<GetResult> Client::GetObject(Context& ctx, std::string_view key, const GetOptions& options) {
  auto got = getObject(ctx, key, options, false);
  if (!got) return Fail(got.error());
  // The outer dereference opens the Result, the inner one the optional. The optional is empty only
  // when `missingIsAnswer` is true, and false was passed above, so a value is present here.
  return std::move(**got);
}

Result<std::optional<GetResult>> Client::LookupObject(Context& ctx, std::string_view key,
                                                      const GetOptions& options) {
  return getObject(ctx, key, options, true);
}

Result<std::optional<GetResult>> Client::getObject(Context& ctx, std::string_view key, const GetOptions& options,
                                                   bool missingIsAnswer) {
  const std::string name = opName("GetObject");
  Operation op("GetObject", bucket_, backend_, {{"storage.key", std::string(key)}});
  // Checked after the Operation is opened, so a refused call is finished with its error like a
  // failed request.
  if (key.empty()) {
    Error err = errors::ValidationErr(name, "key is required");
    op.finish(err, {{"key", ""}});
    return Fail(err);
  }
  S3Request request{.api = "GetObject", .method = "GET", .key = std::string(key)};
  // An object is as large as its writer made it; only the caller knows what is sane.
  request.answerLimit = options.MaxBytes > 0 ? options.MaxBytes : -1;
  request.answerLimitFor = options.MaxBytesFor.empty() ? "this object" : options.MaxBytesFor;
  addHeader(request.headers, "If-Match", options.IfMatch);
  addHeader(request.headers, "If-None-Match", options.IfNoneMatch);
  addHeader(request.headers, "Range", byteRangeHeader(options));
  auto answer = transport_.Send(ctx, request);
  if (!answer) {
    Error err = mapError(name, answer.error());
    // For LookupObject a missing object is a normal answer: the operation is finished without an
    // error and an empty optional comes back. Other failures still go out as errors, as does a
    // missing object asked for through GetObject.
    if (missingIsAnswer && Is(err, errors::ErrNotFound())) {
      op.finish(std::nullopt, {{"key", std::string(key)}, {"found", "false"}});
      return std::optional<GetResult>();
    }
    op.finish(err, {{"key", std::string(key)}});
    return Fail(err);
  }
  GetResult out;
  out.Key = std::string(key);
  out.ETag = answer->header("ETag");
  out.VersionID = answer->header("x-amz-version-id");
  out.ContentType = answer->header("Content-Type");
  out.Size = contentLength(*answer);
  out.ContentRange = answer->header("Content-Range");
  // For a range, Size is the length of the part and TotalSize that of the whole object: the first
  // 100 bytes of a 1234-byte object give 100 and 1234. Without a usable total in Content-Range the
  // two are equal.
  out.TotalSize = totalSizeFromContentRange(out.ContentRange, out.Size);
  out.Metadata = metadataOf(answer->headers);
  out.LastModified = lastModified(*answer);
  // The operation ends when the answer is in, before the caller reads the body. The bytes read are
  // reported later by the MeteredReader.
  op.finish(std::nullopt, {{"key", out.Key}, {"content_length", std::to_string(out.Size)}});
  // Moves the body out of the answer, so anything else needed from that body must be taken before
  // this line.
  out.Body = std::make_unique<MeteredReader>(std::move(answer->body), backend_);
  return std::optional<GetResult>(std::move(out));
}

Result<PutResult> Client::PutObject(Context& ctx, std::string_view key, Reader* body, const PutOptions& options) {
  const std::string name = opName("PutObject");
  Operation op("PutObject", bucket_, backend_,
               {{"storage.key", std::string(key)}, {"storage.content_type", options.ContentType}});
  // Finishes the operation and builds the failure in one step. It serves the checks before
  // sendPut; after that call it must not be used, because sendPut finishes the operation itself.
  auto fail = [&](Error err) -> Result<PutResult> {
    op.finish(err, {{"key", std::string(key)}});
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"));
  // A null reader is an error, not an empty object; to store an empty object, pass a reader that
  // yields no bytes.
  if (body == nullptr) return fail(errors::ValidationErr(name, "body is required"));
  // The whole body is read into memory before the request is built, so a reader that fails halfway
  // leaves nothing sent.
  auto data = readBody(*body, name);
  if (!data) return fail(data.error());
  S3Request request{.api = "PutObject", .method = "PUT", .key = std::string(key)};
  request.body = std::move(*data);
  return sendPut(ctx, op, key, std::move(request), options);
}

// Sends a prepared request and finishes `op` on both the failing and the successful path, so the
// caller must not finish it again. The options become headers here, which means the request should
// come with its body set but without those headers.
Result<PutResult> Client::sendPut(Context& ctx, Operation& op, std::string_view key, S3Request request,
                                  const PutOptions& options) {
  applyPutOptions(request.headers, options);
  auto answer = transport_.Send(ctx, request);
  if (!answer) {
    Error err = mapError("storage.PutObject", answer.error());
    op.finish(err, {{"key", std::string(key)}});
    return Fail(err);
  }
  // The body comes either from a file named in the request, whose size is carried beside it, or
  // from memory, where the string's own length counts.
  const int64_t written = request.bodyFile.empty() ? static_cast<int64_t>(request.body.size()) : request.bodyFileSize;
  // An empty object adds no point to the metric, though the finish below still states 0 bytes
  // written.
  if (written > 0) storageInstruments().bytesWritten.Add(written, op.metricAttrs());
  op.finish(std::nullopt, {{"key", std::string(key)}, {"bytes_written", std::to_string(written)}});
  return PutResult{answer->header("ETag"), answer->header("x-amz-version-id")};
}

Result<ObjectInfo> Client::HeadObject(Context& ctx, std::string_view key) {
  const std::string name = opName("HeadObject");
  Operation op("HeadObject", bucket_, backend_, {{"storage.key", std::string(key)}});
  if (key.empty()) {
    Error err = errors::ValidationErr(name, "key is required");
    op.finish(err, {{"key", ""}});
    return Fail(err);
  }
  // An answer to HEAD carries no body, so everything below, the size included, is taken from
  // headers.
  auto answer = transport_.Send(ctx, S3Request{.api = "HeadObject", .method = "HEAD", .key = std::string(key)});
  if (!answer) {
    Error err = mapError(name, answer.error());
    op.finish(err, {{"key", std::string(key)}});
    return Fail(err);
  }
  ObjectInfo info;
  info.Key = std::string(key);
  info.Size = contentLength(*answer);
  info.ContentType = answer->header("Content-Type");
  info.ETag = answer->header("ETag");
  info.VersionID = answer->header("x-amz-version-id");
  info.Metadata = metadataOf(answer->headers);
  info.LastModified = lastModified(*answer);
  op.finish(std::nullopt, {{"key", info.Key}, {"size", std::to_string(info.Size)}});
  return info;
}

Status Client::DeleteObject(Context& ctx, std::string_view key) {
  const std::string name = opName("DeleteObject");
  Operation op("DeleteObject", bucket_, backend_, {{"storage.key", std::string(key)}});
  // Filled by a refused key or a failed request, so both meet the success path at one finish call
  // below. With an empty key no request is sent.
  std::optional<Error> err;
  if (key.empty()) {
    err = errors::ValidationErr(name, "key is required");
  } else if (auto answer = transport_.Send(ctx, S3Request{.api = "DeleteObject", .method = "DELETE",
                                                          .key = std::string(key)});
             !answer) {
    err = mapError(name, answer.error());
  }
  op.finish(err, {{"key", std::string(key)}});
  if (err) return Fail(*err);
  return {};
}

Status Client::CopyObject(Context& ctx, std::string_view srcKey, std::string_view dstKey) {
  const std::string name = opName("CopyObject");
  Operation op("CopyObject", bucket_, backend_,
               {{"storage.source_key", std::string(srcKey)}, {"storage.destination_key", std::string(dstKey)}});
  std::optional<Error> err;
  if (srcKey.empty() || dstKey.empty()) {
    err = errors::ValidationErr(name, "key is required");
  } else {
    // The request is addressed to the destination; the source travels in a header. Both keys lie
    // in this client's bucket, so a copy between buckets cannot be expressed here.
    S3Request request{.api = "CopyObject", .method = "PUT", .key = std::string(dstKey)};
    // The whole source key is one escaped segment, "/" included.
    request.headers.emplace_back("X-Amz-Copy-Source", bucket_ + "/" + sigv4::UriEncode(srcKey, false));
    auto answer = transport_.Send(ctx, request);
    if (!answer) {
      err = mapError(name, answer.error());
    } else if (auto parsed = s3xml::ParseCopyObject(answer->body); parsed && parsed->Error) {
      err = mapError(name, NewServiceError("CopyObject", answer->statusCode, parsed->Error->Code,
                                           parsed->Error->Message, parsed->Error->RequestID));
    }
  }
  op.finish(err, {{"src_key", std::string(srcKey)}, {"dst_key", std::string(dstKey)}});
  if (err) return Fail(*err);
  return {};
}

Result<ListResult> Client::ListObjects(Context& ctx, const ListOptions& options) {
  const std::string name = opName("ListObjects");
  Operation op("ListObjects", bucket_, backend_, {{"storage.prefix", options.Prefix}});
  S3Request request{.api = "ListObjectsV2", .method = "GET"};
  // Selects version 2 of the listing, the one that pages by continuation token.
  request.query.emplace_back("list-type", "2");
  if (!options.Prefix.empty()) request.query.emplace_back("prefix", options.Prefix);
  if (!options.Delimiter.empty()) request.query.emplace_back("delimiter", options.Delimiter);
  if (!options.ContinuationToken.empty()) request.query.emplace_back("continuation-token", options.ContinuationToken);
  // Zero or a negative number sends no limit and leaves the page size to the server.
  if (options.MaxKeys > 0) request.query.emplace_back("max-keys", std::to_string(options.MaxKeys));
  auto answer = transport_.Send(ctx, request);
  if (!answer) {
    Error err = mapError(name, answer.error());
    op.finish(err, {{"prefix", options.Prefix}});
    return Fail(err);
  }
  // One call fetches one page. To go on after a truncated one, the caller asks again with
  // ContinuationToken set.
  auto parsed = s3xml::ParseListObjectsV2(answer->body);
  if (!parsed) {
    // The request itself succeeded here, so an unreadable answer is reported as an internal error
    // and does not go through mapError.
    Error err = errors::InternalWrap(name, "internal error", parsed.error());
    op.finish(err, {{"prefix", options.Prefix}});
    return Fail(err);
  }
  // The count covers the objects of this page, not the whole listing.
  op.finish(std::nullopt, {{"prefix", options.Prefix},
                           {"object_count", std::to_string(parsed->Objects.size())},
                           {"is_truncated", parsed->IsTruncated ? "true" : "false"}});
  return parsed;
}

}  // namespace ozt::storage
