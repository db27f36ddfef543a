// Multipart uploads and file uploads. UploadMultipart sends the parts one after the other,
// each straight from its offset in the source (streamed from disk when the source is a
// file), and aborts the upload once when a part or the completion fails, so that no
// half-finished upload is left behind by a failure it saw.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "storage/client.h"
#include "storage/client_internal.h"
#include "storage/digest.h"
#include "storage/errors.h"
#include "storage/observability.h"
#include "storage/s3_errors.h"
#include "storage/s3_xml.h"

namespace ozt::storage {

namespace {

// A ReaderAt over a whole file.
class FileSource final : public ReaderAt {
 public:
  // Carries only the path. UploadMultipart asks for FilePath first and, when it is not empty,
  // describes each part as a range of that file, so ReadAt is not called on this type and fails if
  // it ever is.
  explicit FileSource(std::string path) : path_(std::move(path)) {}
  Result<size_t> ReadAt(char*, size_t, int64_t) override {
    return Fail(NewError("file sources are streamed, not read"));
  }
  std::string FilePath() const override { return path_; }

 private:
  std::string path_;
};

}  // namespace

// Zero selects the default size; other values must lie within the limits, both ends included. A
// part size that would need too many parts is refused rather than enlarged, so a caller with a
// very large object has to pick a bigger one.
Result<int64_t> normalizedMultipartPartSize(int64_t size, int64_t partSize) {
  const std::string op = "storage.UploadMultipart";
  if (partSize == 0) partSize = kDefaultPartSize;
  if (partSize < kMinPartSize) {
    return Fail(errors::ValidationErr(op, fmt::format("part size must be at least {} bytes", kMinPartSize)));
  }
  if (partSize > kMaxPartSize) {
    return Fail(errors::ValidationErr(op, fmt::format("part size must not exceed {} bytes", kMaxPartSize)));
  }
  if (multipartPartCount(size, partSize) > kMaxParts) {
    return Fail(errors::ValidationErr(op, fmt::format("part size would exceed {} parts", kMaxParts)));
  }
  return partSize;
}

// Division rounded up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 parts, and 8 bytes give 11 / 4
// = 2. The guard also keeps a zero part size from dividing by zero.
int64_t multipartPartCount(int64_t size, int64_t partSize) {
  if (partSize <= 0 || size <= 0) return 0;
  return (size + partSize - 1) / partSize;
}

// Opens the upload and returns the ID that the part, completion and abort calls need. An answer
// whose ID cannot be parsed counts as an internal error, since nothing could be uploaded without
// it.
Result<CreateMultipartUploadResult> Client::CreateMultipartUpload(Context& ctx, std::string_view key,
                                                                  const PutOptions& o) {
  const std::string name = "storage.CreateMultipartUpload";
  Operation op("CreateMultipartUpload", bucket_, backend_,
               {{"storage.key", std::string(key)}, {"storage.content_type", o.ContentType}});
  auto fail = [&](Error err) -> Result<CreateMultipartUploadResult> {
    op.finish(err, {{"key", std::string(key)}});
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"));
  S3Request request{.api = "CreateMultipartUpload", .method = "POST", .key = std::string(key)};
  request.query.emplace_back("uploads", "");
  auto add = [&](std::string header, const std::string& value) {
    if (!value.empty()) request.headers.emplace_back(std::move(header), value);
  };
  add("Content-Type", o.ContentType);
  add("Cache-Control", o.CacheControl);
  add("Content-Disposition", o.ContentDisposition);
  for (const auto& [k, v] : o.Metadata) request.headers.emplace_back("X-Amz-Meta-" + k, v);
  if (!o.Tags.empty()) request.headers.emplace_back("X-Amz-Tagging", encodeTags(o.Tags));
  // Only the algorithm is named here, not the digest, because the object's bytes arrive later with
  // the parts.
  if (!o.ChecksumSHA256.empty()) request.headers.emplace_back("X-Amz-Checksum-Algorithm", "SHA256");
  auto answer = transport_.Send(ctx, request);
  if (!answer) return fail(mapError(name, answer.error()));
  auto uploadID = s3xml::ParseInitiateMultipartUpload(answer->body);
  if (!uploadID) return fail(errors::InternalWrap(name, "internal error", uploadID.error()));
  op.finish(std::nullopt, {{"key", std::string(key)}, {"upload_id", *uploadID}});
  return CreateMultipartUploadResult{*uploadID, std::string(key)};
}

Result<PartInfo> Client::UploadPart(Context& ctx, std::string_view key, std::string_view uploadID,
                                    int32_t partNumber, Reader* body) {
  return UploadPartWithOptions(ctx, key, uploadID, partNumber, body, {});
}

// Reads the whole body into the request and leaves the remaining checks, the sending and the
// reporting to uploadPart. A failed read returns before uploadPart is reached, so no operation is
// recorded for it.
Result<PartInfo> Client::UploadPartWithOptions(Context& ctx, std::string_view key, std::string_view uploadID,
                                               int32_t partNumber, Reader* body, const UploadPartOptions& options) {
  S3Request request;
  // The reader is consumed only when the other arguments are usable, so a call that uploadPart is
  // going to reject leaves the caller's body unread.
  if (body != nullptr && !key.empty() && !uploadID.empty() && partNumber > 0) {
    auto data = ReadAll(*body);
    if (!data) return Fail(Errorf("storage.UploadPart: reading body: {}", data.error()));
    request.body = std::move(*data);
  }
  if (options.ContentLength) request.headers.emplace_back("Content-Length", std::to_string(*options.ContentLength));
  if (!options.ChecksumSHA256.empty()) {
    request.headers.emplace_back("X-Amz-Checksum-Sha256", checksumHeaderValue(options.ChecksumSHA256));
  }
  if (body == nullptr) request.api = "";  // marks the missing body for the checks below
  else request.api = "UploadPart";
  return uploadPart(ctx, key, uploadID, partNumber, std::move(request));
}

// Common path for parts held in memory and parts streamed from a file. The caller fills in the
// body and headers; this method adds the verb, key and query, so both kinds get the same checks,
// metrics and log record.
Result<PartInfo> Client::uploadPart(Context& ctx, std::string_view key, std::string_view uploadID,
                                    int32_t partNumber, S3Request request) {
  const std::string name = "storage.UploadPart";
  Operation op("UploadPart", bucket_, backend_,
               {{"storage.key", std::string(key)}, {"storage.part_number", static_cast<int64_t>(partNumber)}});
  // Grows as the checks advance. Each value is added just before its own check, so a failure
  // record shows the offending value and the ones already accepted.
  std::vector<log::Attr> known{{"key", std::string(key)}};
  auto fail = [&](Error err) -> Result<PartInfo> {
    op.finish(err, known);
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"));
  known.emplace_back("upload_id", std::string(uploadID));
  if (uploadID.empty()) return fail(errors::ValidationErr(name, "upload ID is required"));
  known.emplace_back("part_number", std::to_string(partNumber));
  if (partNumber <= 0) return fail(errors::ValidationErr(name, "part number must be positive"));
  // An empty api is the mark UploadPartWithOptions leaves for a null body. Testing it last means a
  // bad key, upload ID or part number is reported first.
  if (request.api.empty()) return fail(errors::ValidationErr(name, "body is required"));
  request.method = "PUT";
  request.key = std::string(key);
  request.query.emplace_back("partNumber", std::to_string(partNumber));
  request.query.emplace_back("uploadId", std::string(uploadID));
  auto answer = transport_.Send(ctx, request);
  if (!answer) return fail(mapError(name, answer.error()));
  // A streamed part has an empty body string, so its size comes from bodyFileSize. Bytes are
  // counted only after the service has accepted the part.
  const int64_t written = request.bodyFile.empty() ? static_cast<int64_t>(request.body.size()) : request.bodyFileSize;
  if (written > 0) storageInstruments().bytesWritten.Add(written, op.metricAttrs());
  known.emplace_back("bytes_written", std::to_string(written));
  op.finish(std::nullopt, known);
  // CompleteMultipartUpload refuses a part without an ETag, so callers must keep this value
  // together with its number.
  return PartInfo{partNumber, answer->header("ETag"), answer->header("x-amz-checksum-sha256")};
}

// Joins the uploaded parts into the object. All parts are checked before anything is sent, so a
// bad entry leaves the upload open and it can still be completed or aborted.
Result<PutResult> Client::CompleteMultipartUpload(Context& ctx, std::string_view key, std::string_view uploadID,
                                                  std::vector<PartInfo> parts) {
  const std::string name = "storage.CompleteMultipartUpload";
  Operation op("CompleteMultipartUpload", bucket_, backend_,
               {{"storage.key", std::string(key)}, {"storage.part_count", static_cast<int64_t>(parts.size())}});
  std::vector<log::Attr> known{{"key", std::string(key)}};
  auto fail = [&](Error err) -> Result<PutResult> {
    op.finish(err, known);
    return Fail(err);
  };
  if (key.empty()) return fail(errors::ValidationErr(name, "key is required"));
  known.emplace_back("upload_id", std::string(uploadID));
  if (uploadID.empty()) return fail(errors::ValidationErr(name, "upload ID is required"));
  if (parts.empty()) return fail(errors::ValidationErr(name, "at least one part is required"));
  for (const auto& part : parts) {
    if (part.PartNumber <= 0) return fail(errors::ValidationErr(name, "part number must be positive"));
    if (part.ETag.empty()) {
      return fail(errors::ValidationErr(name, fmt::format("part {} ETag is required", part.PartNumber)));
    }
  }
  // S3 requires the parts in ascending order, while callers may have collected them in any order.
  // The vector was taken by value, so sorting does not disturb the caller's copy. Repeated numbers
  // are not rejected here and keep their given order.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const PartInfo& a, const PartInfo& b) { return a.PartNumber < b.PartNumber; });
  known.emplace_back("part_count", std::to_string(parts.size()));
  S3Request request{.api = "CompleteMultipartUpload", .method = "POST", .key = std::string(key)};
  request.query.emplace_back("uploadId", std::string(uploadID));
  request.headers.emplace_back("Content-Type", "application/xml");
  request.body = s3xml::CompleteMultipartUploadRequest(parts);
  auto answer = transport_.Send(ctx, request);
  if (!answer) return fail(mapError(name, answer.error()));
  auto parsed = s3xml::ParseCompleteMultipartUpload(answer->body);
  if (!parsed) return fail(errors::InternalWrap(name, "internal error", parsed.error()));
  // S3 can answer this call with status 200 and still put an error document in the body, so a
  // successful Send is not enough. The embedded error goes through mapError like an ordinary
  // service failure, and callers see the same kinds either way.
  if (parsed->Error) {
    return fail(mapError(name, NewServiceError("CompleteMultipartUpload", answer->statusCode, parsed->Error->Code,
                                                parsed->Error->Message, parsed->Error->RequestID)));
  }
  op.finish(std::nullopt, known);
  return PutResult{parsed->ETag, answer->header("x-amz-version-id")};
}

// Collects the outcome in err so that one finish call serves the validation failures, the service
// failure and success alike.
Status Client::AbortMultipartUpload(Context& ctx, std::string_view key, std::string_view uploadID) {
  const std::string name = "storage.AbortMultipartUpload";
  Operation op("AbortMultipartUpload", bucket_, backend_, {{"storage.key", std::string(key)}});
  std::vector<log::Attr> known{{"key", std::string(key)}};
  std::optional<Error> err;
  if (key.empty()) {
    err = errors::ValidationErr(name, "key is required");
  } else {
    known.emplace_back("upload_id", std::string(uploadID));
    if (uploadID.empty()) {
      err = errors::ValidationErr(name, "upload ID is required");
    } else {
      S3Request request{.api = "AbortMultipartUpload", .method = "DELETE", .key = std::string(key)};
      request.query.emplace_back("uploadId", std::string(uploadID));
      if (auto answer = transport_.Send(ctx, request); !answer) err = mapError(name, answer.error());
    }
  }
  op.finish(err, known);
  if (err) return Fail(*err);
  return {};
}

// Runs create, then the parts in order, then complete. It records no operation of its own; each
// step reports itself. Size and part size are checked first, so a bad argument never opens an
// upload that would need aborting.
Result<PutResult> Client::UploadMultipart(Context& ctx, std::string_view key, ReaderAt* source, int64_t size,
                                          const MultipartUploadOptions& options) {
  const std::string op = "storage.UploadMultipart";
  if (source == nullptr) return Fail(errors::ValidationErr(op, "body is required"));
  if (size <= 0) return Fail(errors::ValidationErr(op, "size must be positive"));
  auto partSize = normalizedMultipartPartSize(size, options.PartSize);
  if (!partSize) return Fail(partSize.error());
  auto upload = CreateMultipartUpload(ctx, key, options.PutOptions);
  if (!upload) return Fail(upload.error());
  auto abort = [&](Error err) -> Result<PutResult> {
    // The upload must not outlive this failure; the abort's own failure changes nothing.
    Context background = Context::Background();
    (void)AbortMultipartUpload(background, key, upload->UploadID);
    return Fail(err);
  };
  std::vector<PartInfo> parts;
  const std::string file = source->FilePath();
  // For 25 MiB in parts of 10 MiB, parts 1, 2 and 3 start at 0, 10 and 20 MiB and the last is 5
  // MiB long. Numbers start at 1 because uploadPart rejects zero.
  for (int64_t offset = 0, number = 1; offset < size; offset += *partSize, ++number) {
    const int64_t length = std::min(*partSize, size - offset);
    S3Request request{.api = "UploadPart"};
    request.headers.emplace_back("Content-Length", std::to_string(length));
    if (!file.empty()) {
      request.bodyFile = file;
      request.bodyFileOffset = offset;
      request.bodyFileSize = length;
    } else {
      request.body.resize(static_cast<size_t>(length));
      size_t filled = 0;
      // ReadAt may return fewer bytes than asked, so reading resumes after what has arrived until
      // the part is full. Only one part is held in memory at a time.
      while (filled < request.body.size()) {
        auto n = source->ReadAt(request.body.data() + filled, request.body.size() - filled,
                                offset + static_cast<int64_t>(filled));
        if (!n) return abort(Errorf("{}: reading part {}: {}", op, number, n.error()));
        // Zero bytes before the part is full means the source is shorter than the stated size;
        // without this check the loop would never end.
        if (*n == 0) return abort(NewError(fmt::format("{}: source ended before {} bytes", op, size)));
        filled += *n;
      }
    }
    // The cast cannot lose digits, since normalizedMultipartPartSize has already capped the part
    // count at kMaxParts.
    auto part = uploadPart(ctx, key, upload->UploadID, static_cast<int32_t>(number), std::move(request));
    if (!part) return abort(part.error());
    parts.push_back(std::move(*part));
  }
  auto done = CompleteMultipartUpload(ctx, key, upload->UploadID, parts);
  if (!done) return abort(done.error());
  return done;
}

// Checks the file, then picks one put or a multipart upload by its size. The open handle is not
// read from: it shows early that the file can be opened, while the upload itself is given the
// path.
Result<PutResult> Client::UploadFile(Context& ctx, std::string_view key, const std::string& path,
                                     const UploadFileOptions& options) {
  if (path.empty()) return Fail(errors::ValidationErr("storage.UploadFile", "path is required"));
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (f == nullptr) {
    return Fail(Errorf("storage.UploadFile: opening file: {}", NewError(std::strerror(errno))));
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  if (ec) return Fail(Errorf("storage.UploadFile: stating file: {}", NewError(ec.message())));
  // Opening a directory for reading can succeed on Linux, so the fopen check alone would let one
  // through.
  if (std::filesystem::is_directory(status)) return Fail(errors::ValidationErr("storage.UploadFile", "path must be a file"));
  const auto size = static_cast<int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return Fail(Errorf("storage.UploadFile: stating file: {}", NewError(ec.message())));
  // Zero or a negative threshold means the default. A file exactly as large as the threshold goes
  // multipart, and one above kMaxPartSize does so however high the threshold is. An empty file
  // takes the single put, which matters because UploadMultipart refuses size zero.
  const int64_t threshold = options.MultipartThreshold > 0 ? options.MultipartThreshold : kDefaultPartSize;
  if (size <= kMaxPartSize && size < threshold) {
    // One put, streamed from the file.
    PutOptions put = options.PutOptions;
    if (!put.ContentLength) put.ContentLength = size;
    // This branch bypasses PutObject to stream from disk, so it opens the operation and checks the
    // key itself, under PutObject's names.
    Operation op("PutObject", bucket_, backend_,
                 {{"storage.key", std::string(key)}, {"storage.content_type", put.ContentType}});
    if (key.empty()) {
      Error err = errors::ValidationErr("storage.PutObject", "key is required");
      op.finish(err, {{"key", ""}});
      return Fail(err);
    }
    S3Request request{.api = "PutObject", .method = "PUT", .key = std::string(key)};
    request.bodyFile = path;
    request.bodyFileSize = size;
    return sendPut(ctx, op, key, std::move(request), put);
  }
  FileSource source(path);
  // PartSize is passed on unchecked, because UploadMultipart normalizes it and turns zero into the
  // default.
  return UploadMultipart(ctx, key, &source, size, MultipartUploadOptions{options.PutOptions, options.PartSize});
}

}  // namespace ozt::storage
