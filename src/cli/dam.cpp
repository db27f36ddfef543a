// `ozt dam`: moves the stored files of DAM assets. An upload never goes through the API
// itself: the API hands out a signed upload URL, the file is PUT there (without our token:
// the URL carries its own signature), and the API is told the upload is complete. A
// download lands in a temporary file first, so a failed transfer neither leaves a partial
// --out file nor prints half an asset.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "cli/api.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"
#include "platform/mime.h"
#include "platform/server_text.h"

namespace ozt::cmd {

namespace {

namespace stdfs = std::filesystem;

// The last element of a path, trailing slashes ignored.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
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
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string* field = key == "assetid"     ? &out.assetId
                         : key == "uploadid"  ? &out.uploadId
                         : key == "uploadurl" ? &out.uploadUrl
                                              : nullptr;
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
  static Result<std::unique_ptr<PendingFile>> Create(const stdfs::path& target) {
    std::random_device rd;
    stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
    stdfs::path tmp = dir / fmt::format(".{}.ozt-download-{:08x}", target.filename().string(), rd());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return Fail(sysError("open", target.string(), errno));
    return std::unique_ptr<PendingFile>(new PendingFile(target, tmp, fd));
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(tmp_.c_str());
  }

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
    if (::close(fd_) != 0) {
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

  const stdfs::path& tempPath() const { return tmp_; }

 private:
  PendingFile(stdfs::path target, stdfs::path tmp, int fd)
      : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}
  stdfs::path target_;
  stdfs::path tmp_;
  int fd_;
  bool committed_ = false;
};

Status putSignedFile(Context& ctx, const apiOptions& options, std::string_view uploadURL,
                     const std::string& filePath, const std::string& mediaType, int64_t size) {
  if (uploadURL.starts_with("memory://")) {
    return Fail(NewError(
        "signed upload URL uses memory storage; run against S3/MinIO or a local storage upload "
        "emulator"));
  }
  std::string url(uploadURL);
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
  req.maxResponseBytes = 4096;
  auto resp = http::Client::Shared().Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (!resp->ok()) {
    return Fail(Errorf("signed upload failed: {}: {}", ServerText(resp->status),
                       ServerText(TrimASCIISpace(resp->body))));
  }
  return {};
}

Status damUploadFile(Context& ctx, IO& io, const apiOptions& options, const std::string& assetID,
                     const std::string& filePath, const std::string& folderPath,
                     const std::string& purpose) {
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
    return put;
  }
  auto done = apiRequest(ctx, options, "POST",
                         "/v1/dam/uploads/" + http::PathEscape(answer->uploadId) + "/complete", "");
  if (!done) return Fail(done.error());
  return printAPIBody(io, done->contentType, done->body);
}

// Copies a finished download to a stream or to a special file (a pipe, a terminal).
Status copyOut(const stdfs::path& from, std::ostream* out, const std::string& special) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Fail(sysError("open", from.string(), errno));
  int fd = -1;
  if (out == nullptr) {
    fd = ::open(special.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return Fail(sysError("open", special, errno));
  }
  char buf[1 << 16];
  Status result;
  while (result && in) {
    in.read(buf, sizeof buf);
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
        break;
      }
      chunk.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (fd >= 0) ::close(fd);
  if (!result) return result;
  if (out != nullptr) {
    out->flush();
    if (!*out) return Fail(NewError("write standard output: output stream failed"));
  }
  return {};
}

Status damDownload(Context& ctx, IO& io, const apiOptions& options, const std::string& assetID,
                   const std::string& out) {
  const std::string path = "/v1/dam/assets/" + http::PathEscape(assetID) + "/download";
  struct stat st {};
  const bool exists = !out.empty() && ::stat(out.c_str(), &st) == 0;
  if (!out.empty() && (!exists || S_ISREG(st.st_mode))) {
    // A regular file is replaced in one step once the whole asset is in; through a
    // symbolic link, the file it points at is the one replaced.
    std::error_code ec;
    stdfs::path target = exists ? stdfs::canonical(out, ec) : stdfs::path(out);
    if (ec) target = out;
    auto file = PendingFile::Create(target);
    if (!file) return Fail(file.error());
    auto resp = apiStream(ctx, options, "GET", path,
                          [&](std::string_view chunk) { return (*file)->write(chunk); });
    if (!resp) return Fail(resp.error());
    return (*file)->commit();
  }
  // Standard output or a special file: the asset waits in a temporary file until complete.
  auto dir = fs::TempDir::Create("ozt-dam-");
  if (!dir) return Fail(dir.error());
  auto file = PendingFile::Create(dir->path() / "asset");
  if (!file) return Fail(file.error());
  auto resp = apiStream(ctx, options, "GET", path,
                        [&](std::string_view chunk) { return (*file)->write(chunk); });
  if (!resp) return Fail(resp.error());
  if (auto done = (*file)->commit(); !done) return done;
  return copyOut(dir->path() / "asset", out.empty() ? &io.out : nullptr, out);
}

}  // namespace

std::unique_ptr<Command> newDamCommand() {
  auto opts = std::make_shared<apiOptions>();
  auto group = std::make_unique<Command>("dam", "Manage DAM binaries");
  addAPIFlags(*group, &opts->baseURL, &opts->token);

  {
    struct uploadFlags {
      std::string folder, title;
    };
    auto upload = std::make_unique<Command>("upload FILE",
                                            "Upload a new DAM asset through the signed blob flow");
    auto flags = std::make_shared<uploadFlags>();
    upload->setArgs(ExactArgs(1));
    upload->stringFlag(&flags->folder, "folder", 0, "/", "DAM folder path");
    upload->stringFlag(&flags->title, "title", 0, "",
                       "reserved; edit editorial.json through the commit engine");
    upload->setRun([opts, flags](Context& ctx, Command&, const std::vector<std::string>& args,
                                 IO& io) -> Status {
      if (!TrimASCIISpace(flags->title).empty()) {
        return Fail(NewError(
            "metadata fields are edited through commit-engine files; title is not supported here"));
      }
      return damUploadFile(ctx, io, *opts, "", args[0], flags->folder, "initial");
    });
    group->add(std::move(upload));
  }
  {
    auto version = std::make_unique<Command>("upload-version ASSET_ID FILE",
                                             "Upload a new immutable binary version");
    version->setArgs(ExactArgs(2));
    version->setRun([opts](Context& ctx, Command&, const std::vector<std::string>& args, IO& io) {
      return damUploadFile(ctx, io, *opts, args[0], args[1], "", "version");
    });
    group->add(std::move(version));
  }
  {
    auto download = std::make_unique<Command>("download ASSET_ID", "Download a DAM asset original");
    auto out = std::make_shared<std::string>();
    download->setArgs(ExactArgs(1));
    download->stringFlag(out.get(), "out", 0, "", "output file path");
    download->setRun([opts, out](Context& ctx, Command&, const std::vector<std::string>& args,
                                 IO& io) { return damDownload(ctx, io, *opts, args[0], *out); });
    group->add(std::move(download));
  }
  return group;
}

}  // namespace ozt::cmd
