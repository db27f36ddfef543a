/*
 * Moves asset files to and from the hosted API so that a half-done transfer does not pass for a
 * finished one. An upload keeps a fixed order: register name, size and media type, PUT the bytes
 * to the URL in that answer, then post the completion; a failed step ends it. A download fills a
 * PendingFile, which is renamed over its target after the last byte. For standard output and
 * special files that target lies in a temporary directory and is copied out afterwards.
 */
#include "hostedapi/dam_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/mime.h"
#include "platform/server_text.h"

namespace ozt::hostedapi {

namespace {

namespace stdfs = std::filesystem;

// The last element of a path, trailing slashes ignored.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // Trimming stops at one character, so "///" arrives here as "/", while "photos/a.png/" has
  // become "photos/a.png" and yields "a.png".
  if (path.empty()) return ".";
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Error sysError(std::string_view op, std::string_view path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

struct uploadInit {
  std::string assetId, uploadId, uploadUrl;
};

// Fields the answer leaves out stay empty strings. Text that is not JSON, or JSON that is neither
// an object nor null, is an error.
Result<uploadInit> decodeUploadInit(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  uploadInit out;
  if (parsed->isNull()) return out;
  if (!parsed->isObject()) {
    return Fail(Errorf("cannot decode {} into an upload answer", json::TypeName(parsed->type())));
  }
  for (const auto& m : parsed->asObject()) {
    std::string key = m.name;
    // Lowered keys make "uploadId" and "UploadID" fill the same field; if both occur, the one
    // visited last wins.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = key == "assetid"     ? &out.assetId
                         : key == "uploadid"  ? &out.uploadId
                         : key == "uploadurl" ? &out.uploadUrl
                                              : nullptr;
    // Unknown keys are skipped, so new fields in the answer do not break uploads. A known key
    // holding a number or an object fails below, under the name as it was sent.
    if (field == nullptr || m.value.isNull()) continue;
    if (!m.value.isString()) {
      return Fail(Errorf("cannot decode {} into upload answer field {} of type string",
                         json::TypeName(m.value.type()), Quote(m.name)));
    }
    *field = m.value.asString();
  }
  return out;
}

// A file written beside its final path and renamed over it once complete; removed when
// dropped before that.
class PendingFile {
 public:
  // The temporary file sits in the target's own directory because rename cannot cross file
  // systems. For "out/a.png" it is named like "out/.a.png.ozt-download-1f2e3d4c"; a bare "a.png"
  // has no parent path and uses ".".
  static Result<std::unique_ptr<PendingFile>> Create(const stdfs::path& target) {
    std::random_device rd;
    stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
    stdfs::path tmp =
        dir / fmt::format(".{}.ozt-download-{:08x}", target.filename().string(), rd());
    // O_EXCL makes an existing file of that name an error instead of overwriting it. Errors name
    // the target, the path the user knows.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(sysError("open", target.string(), errno));
    return std::unique_ptr<PendingFile>(new PendingFile(target, tmp, fd));
  }
  // After a successful commit neither step applies. After a failed write, close or rename the
  // temporary file goes and the target keeps its old content.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }

  // One write call may take only part of the data, so the loop drops what was taken and sends the
  // rest; a call interrupted by a signal is repeated.
  Status write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("write", target_.string(), errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  Status commit() {
    ::fchmod(fd_, 0644);  // the umask does not decide the mode
    // Closing comes before the rename because close can still report a failed write, and then the
    // old target must stay.
    if (::close(fd_) != 0) {
      // The descriptor is given up even when close fails, so the destructor does not close a
      // number that may by now belong to another file.
      fd_ = -1;
      return Fail(sysError("write", target_.string(), errno));
    }
    fd_ = -1;
    if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
      return Fail(sysError("rename", target_.string(), errno));
    }
    committed_ = true;
    return {};
  }

 private:
  PendingFile(stdfs::path target, stdfs::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  stdfs::path target_;
  stdfs::path tmp_;
  int fd_;
  bool committed_ = false;
};

// Downloads the asset into a new file at `target`, which replaces whatever is there once
// the whole asset is in.
Status downloadInto(Context& ctx, const apiOptions& options, const std::string& path,
                    const stdfs::path& target) {
  // Each early return below drops the PendingFile, which removes the partial download. Only commit
  // touches the target.
  auto file = PendingFile::Create(target);
  if (!file) return Fail(file.error());
  auto resp = apiStream(ctx, options, "GET", path,
                        [&](std::string_view chunk) { return (*file)->write(chunk); });
  if (!resp) return Fail(resp.error());
  return (*file)->commit();
}

// Copies a finished download to a stream or to a special file (a pipe, a terminal).
Status copyOut(const stdfs::path& from, std::ostream* out, const std::string& special) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail(sysError("open", from.string(), errno));
  int fd = -1;
  // Exactly one destination is in use: `out` when given, else the path in `special`. It is opened
  // without O_CREAT, so it must already exist.
  if (out == nullptr) {
    fd = ::open(special.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", special, errno));
  }
  char buf[1 << 16];
  Status result;
  while (result && in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and ends the loop, but its bytes still count: a file of
    // 100000 bytes gives chunks of 65536 and 34464.
    std::string_view chunk(buf, static_cast<size_t>(in.gcount()));
    if (out != nullptr) {
      out->write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      continue;
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = Fail(sysError("write", special, errno));
        // This leaves only the inner loop; the failed `result` then ends the outer one, so the
        // descriptor is still closed below.
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  if (!result) return result;
  if (out != nullptr) {
    out->flush();
    // One check after the flush is enough, because a stream that failed in an earlier write stays
    // failed.
    if (!*out) return Fail(NewError("write standard output: output stream failed"));
  }
  return {};
}

}  // namespace

Status putSignedFile(Context& ctx, const apiOptions& options, std::string_view uploadURL,
                     const std::string& filePath, const std::string& mediaType, int64_t size) {
  // Refused before anything is sent, since such a URL names no place an HTTP request can reach.
  if (uploadURL.starts_with("memory://")) {
    return Fail(NewError(
        "signed upload URL uses memory storage; run against S3/MinIO or a local storage upload "
        "emulator"));
  }
  std::string url(uploadURL);
  // A relative URL is joined with exactly one slash: a base ending in "/" plus "/up/7" does not
  // give "//up/7".
  if (uploadURL.starts_with("/")) {
    std::string_view base = options.baseURL;
    while (base.ends_with('/')) base.remove_suffix(1);
    url = std::string(base) + url;
  }
  http::Request req;
  req.method = "PUT";
  req.url = url;
  // No Authorization: the URL is signed, and the storage behind it must never see our token.
  req.headers = {{"Content-Type", mediaType}};
  req.bodyFile = filePath;
  req.bodyFileSize = size;
  // The answer's body serves only as error text, so a small limit is enough.
  req.maxResponseBytes = 4096;
  // As a PUT, this request may be sent again after a lost connection, which the retry rule denies
  // to the two POSTs around it.
  auto sent = sendAPI(ctx, options, req, {});
  if (!sent) return Fail(sent.error());
  const http::Response& resp = sent->response;
  // A refused or failed answer still arrives as a successful `sent`; only transport errors and
  // stops of the pacer were caught above.
  if (!resp.ok()) {
    return Fail(WithLimitNote(Errorf("signed upload failed: {}: {}", ServerText(resp.status),
                                     ServerText(TrimASCIISpace(resp.body))),
                              sent->limitNote));
  }
  return {};
}

Result<apiResponse> damUploadFile(Context& ctx, const apiOptions& options,
                                  const std::string& assetID, const std::string& filePath,
                                  const std::string& folderPath, const std::string& purpose) {
  // One stat supplies the size for both the registration and the PUT, so the two agree. It follows
  // symbolic links, so a link to a directory is refused too.
  struct stat st {};
  if (::stat(filePath.c_str(), &st) != 0) return Fail(sysError("stat", filePath, errno));
  if (S_ISDIR(st.st_mode)) return Fail(NewError("upload path is a directory"));
  const int64_t size = static_cast<int64_t>(st.st_size);
  const std::string mediaType = mime::TypeOfPath(filePath);

  json::Object init;
  init.set("assetId", assetID);
  init.set("byteSize", size);
  init.set("filename", baseName(filePath));
  init.set("folderPath", folderPath);
  init.set("mime", mediaType);
  init.set("purpose", purpose);
  auto started = apiRequest(ctx, options, "POST", "/v1/dam/uploads",
                            json::Write(json::Value(std::move(init))));
  if (!started) return Fail(started.error());
  auto answer = decodeUploadInit(started->body);
  if (!answer) return Fail(Errorf("decode upload init response: {}", answer.error()));

  if (auto put = putSignedFile(ctx, options, answer->uploadUrl, filePath, mediaType, size); !put) {
    return Fail(put.error());
  }
  // Reached only after the storage accepted the file. The id is escaped because it becomes one
  // path segment: "a/b" must not turn into two.
  return apiRequest(ctx, options, "POST",
                    "/v1/dam/uploads/" + http::PathEscape(answer->uploadId) + "/complete", "");
}

Status damDownload(Context& ctx, const apiOptions& options, const std::string& assetID,
                   const std::string& outPath, std::ostream& stdoutStream) {
  const std::string path = "/v1/dam/assets/" + http::PathEscape(assetID) + "/download";
  struct stat st {};
  const bool exists = !outPath.empty() && ::stat(outPath.c_str(), &st) == 0;
  // `st` is read only when stat succeeded. A path that cannot be examined counts as not there yet,
  // and creating the file then reports what is wrong.
  if (!outPath.empty() && (!exists || S_ISREG(st.st_mode))) {
    // A regular file is replaced in one step once the whole asset is in; through a
    // symbolic link, the file it points at is the one replaced.
    std::error_code ec;
    // Resolving links needs an existing path, so a new file keeps the name as given; renaming over
    // an unresolved link would replace the link itself.
    stdfs::path target = exists ? stdfs::canonical(outPath, ec) : stdfs::path(outPath);
    if (ec) target = outPath;
    return downloadInto(ctx, options, path, target);
  }
  // Standard output or a special file: the asset waits in a temporary file until complete.
  auto dir = fs::TempDir::Create("ozt-dam-");
  if (!dir) return Fail(dir.error());
  // A failure here returns before the destination is opened, so a pipe or terminal receives
  // nothing of a broken download.
  if (auto done = downloadInto(ctx, options, path, dir->path() / "asset"); !done) return done;
  return copyOut(dir->path() / "asset", outPath.empty() ? &stdoutStream : nullptr, outPath);
}

}  // namespace ozt::hostedapi
