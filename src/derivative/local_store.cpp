/*
 * Reads stored files from the content root and keeps made objects in the output tree. GetObject
 * checks the key, then opens and reads the file through one descriptor; PutObject goes straight to
 * the output store; HeadObject asks the output store first and falls back to the content root for
 * keys outside the derivatives prefix. Both content-root paths share openBelow, which turns the
 * reason an open failed into an error kind. NewLocalDerivativeStore makes both roots absolute
 * before either store is built.
 */
#include "derivative/local_store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "dam/blob_key.h"
#include "platform/fs.h"
#include "platform/open_beneath.h"
#include "storage/errors.h"

namespace ozt::derivative {

namespace stdfs = std::filesystem;

namespace {

// Makes a path absolute against the working directory and tidies it as text only, without
// resolving links. From /work, "site/../out/" becomes "/work/out": normalising keeps the final
// slash, which the loop then strips, while "/" alone stays.
Result<std::string> absolutePath(const std::string& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path, ec);
  if (ec) return Fail(NewError(ec.message()));
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// The time of a file's last change as the stores report it.
storage::Time modified(const struct stat& st) {
  // Seconds and nanoseconds are joined before the cast, so the sub-second part survives as far as
  // storage::Time can hold it.
  auto d = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return storage::Time(std::chrono::duration_cast<storage::Time::duration>(d));
}

// Opens `key` below `root` without following any link and only as a regular file: a key
// comes from a DAM record, and the tree may change while the build runs (a file swapped for
// a link to a secret between a check and the read must not be read).
Result<fs::OpenedFile> openBelow(const std::string& op, const std::string& root, std::string_view key) {
  fs::BeneathFailure failure{};
  auto opened = fs::OpenRegularBeneath(root, key, &failure);
  if (opened) return opened;
  // A missing file gets its own kind, so that callers can tell absence from a refusal or a read
  // error.
  switch (failure) {
    case fs::BeneathFailure::Missing:
      return Fail(errors::Wrap(errors::KindNotFound, op, "object storage resource not found", opened.error()));
    case fs::BeneathFailure::Refused:
      return Fail(errors::Wrap(errors::KindValidation, op, "refusing to read stored file", opened.error()));
    default:
      return Fail(errors::InternalWrap(op, "read stored file", opened.error()));
  }
}

}  // namespace

bool isDerivativeKey(std::string_view key) { return key.starts_with(".corvane-dam/derivatives/"); }

Result<storage::GetResult> localDerivativeStore::GetObject(Context& ctx, std::string_view key,
                                                           const storage::GetOptions&) {
  constexpr const char* kOp = "render.localDerivativeStore.GetObject";
  if (auto err = ctx.Err()) return Fail(*err);
  // The key is checked before the file system is touched; one that fails is a validation error,
  // not a missing file.
  if (auto allowed = dam::CheckStoredFileKey(key); !allowed) {
    return Fail(errors::Wrap(errors::KindValidation, kOp, "", allowed.error()));
  }
  auto opened = openBelow(kOp, source.Root(), key);
  if (!opened) return Fail(opened.error());
  auto bytes = fs::ReadAllFrom(opened->fd.get(), std::string(key), static_cast<size_t>(opened->st.st_size));
  if (!bytes) return Fail(errors::InternalWrap(kOp, "read stored file", bytes.error()));
  storage::GetResult result;
  result.Key = std::string(key);
  result.ContentType = storage::contentTypeForKey(key);
  // Size is what was read, not what the stat said, and must be taken before the bytes are moved
  // into the reader below.
  result.Size = result.TotalSize = static_cast<int64_t>(bytes->size());
  result.LastModified = modified(opened->st);
  result.Body = storage::NewBytesReader(std::move(*bytes));
  return result;
}

Result<storage::ObjectInfo> localDerivativeStore::HeadObject(Context& ctx, std::string_view key) {
  auto info = output.HeadObject(ctx, key);
  // Only a not-found goes on to the content root; any other error from the output store is
  // returned, so it can't be mistaken for absence.
  if (info || !Is(info.error(), errors::ErrNotFound())) return info;
  if (isDerivativeKey(key)) return info;
  // A pass-through copy found in the content root: looked at, never read through a link.
  auto opened = openBelow("render.localDerivativeStore.HeadObject", source.Root(), key);
  if (!opened) return Fail(opened.error());
  storage::ObjectInfo found;
  found.Key = std::string(key);
  found.Size = static_cast<int64_t>(opened->st.st_size);
  found.ContentType = storage::contentTypeForKey(key);
  found.LastModified = modified(opened->st);
  return found;
}

Result<storage::PutResult> localDerivativeStore::PutObject(Context& ctx, std::string_view key,
                                                           storage::Reader* body,
                                                           const storage::PutOptions& options) {
  return output.PutObject(ctx, key, body, options);
}

Result<std::shared_ptr<localDerivativeStore>> NewLocalDerivativeStore(
    const std::string& contentRoot, const std::string& outputRoot) {
  if (contentRoot.empty()) {
    return Fail(NewError("content root is required for local derivative store"));
  }
  auto source = absolutePath(contentRoot);
  if (!source) return Fail(Errorf("resolve content root: {}", source.error()));
  // With contentRoot "site", no output root and /work as the working directory, both stores are
  // rooted at "/work/site".
  auto output = absolutePath(outputRoot.empty() ? contentRoot : outputRoot);
  if (!output) return Fail(Errorf("resolve derivative output root: {}", output.error()));
  return std::make_shared<localDerivativeStore>(*source, *output);
}

}  // namespace ozt::derivative
