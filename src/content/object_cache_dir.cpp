#include "content/object_cache_dir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/open_beneath.h"
#include "storage/fs_store.h"

namespace ozt::content {

namespace stdfs = std::filesystem;

std::optional<stdfs::path> UserCacheDir() {
  // The base directory specification ignores relative values.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    return stdfs::path(xdg) / "ozt";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return stdfs::path(home) / ".cache" / "ozt";
  }
  return std::nullopt;
}

stdfs::path S3ObjectCacheRoot(const stdfs::path& cacheDir, std::string_view endpoint,
                              std::string_view bucket) {
  // A digest rather than the names themselves: endpoints hold characters that paths do not
  // take well, and the newline keeps ("ab", "c") apart from ("a", "bc").
  std::string digest = storage::sha256Hex(std::string(endpoint) + "\n" + std::string(bucket));
  return cacheDir / "s3" / digest.substr(0, 32);
}

Result<stdfs::path> OpenS3ObjectCacheRoot(const stdfs::path& cacheDir, std::string_view endpoint,
                                          std::string_view bucket) {
  const stdfs::path root = S3ObjectCacheRoot(cacheDir, endpoint, bucket);
  // The folders above the cache directory are the user's own business (made 0755 when
  // missing); from the cache directory down, every folder must be the user's alone.
  if (std::error_code ec; !stdfs::exists(cacheDir.parent_path(), ec)) {
    stdfs::create_directories(cacheDir.parent_path(), ec);
  }
  for (const stdfs::path& dir : {cacheDir, cacheDir / "s3", root}) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(Errorf("mkdir {}: {}", dir.string(), std::strerror(errno)));
    }
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR)
        return Fail(Errorf("{} is not a folder", dir.string()));
      return Fail(Errorf("open {}: {}", dir.string(), std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      return Fail(Errorf("stat {}: {}", dir.string(), std::strerror(errno)));
    if (st.st_uid != ::geteuid()) {
      return Fail(Errorf("{} belongs to another user (uid {})", dir.string(), st.st_uid));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(
          Errorf("{} is writable by other users (mode {:04o})", dir.string(), st.st_mode & 07777));
    }
  }
  return root;
}

}  // namespace ozt::content
