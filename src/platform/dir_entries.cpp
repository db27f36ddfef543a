/*
 * Hands the entries of an open folder to a callback one at a time, through one of two readers
 * picked per call. Both skip the two dot entries, pass a name that points into their own buffer,
 * and advance the caller's file position.
 */
#include "platform/dir_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_fallbacks.h"

namespace ozt::fs::detail {

namespace {

bool dotOrDotDot(std::string_view name) { return name == "." || name == ".."; }

int byReaddir(int fd, DirEntryThunk thunk, void* each) {
  // The stream owns its descriptor; ours stays with the caller.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    ::close(copy);
    return err;
  }
  int err = 0;
  while (true) {
    // Null from readdir means either the end or a failure, told apart by errno alone, and the
    // callback may have left a value there.
    errno = 0;
    const struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (!dotOrDotDot(name)) thunk(each, name, e->d_type);
  }
  ::closedir(dir);
  return err;
}

#ifdef __linux__
int byGetdents(int fd, DirEntryThunk thunk, void* each) {
  alignas(8) char buffer[8192];
  while (true) {
    ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, so the kernel's d_reclen leads to the next one.
      at += e->d_reclen;
      std::string_view name = e->d_name;
      if (!dotOrDotDot(name)) thunk(each, name, e->d_type);
    }
  }
}
#endif

}  // namespace

int forEachDirEntry(int fd, DirEntryThunk thunk, void* each) {
#ifdef __linux__
  if (!platform::UsePosixFallbacks()) return byGetdents(fd, thunk, each);
#endif
  return byReaddir(fd, thunk, each);
}

}  // namespace ozt::fs::detail
