/*
 * Does each folder operation with one Linux call where it can, and otherwise with plain POSIX
 * calls. The swap and the no-replace rename fall back only on an errno that means the call is
 * lacking; other failures go straight to the caller. The swap by renames builds on the no-replace
 * rename to move an entry aside.
 */
#include "platform/dir_ops.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "platform/posix_fallbacks.h"

namespace ozt::fs {

namespace {

// An errno that says the kernel or the file system lacks the call, not that it failed.
bool unsupported(int err) { return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP; }

// Twelve hex digits carry the 48 random bits kept by the mask, so x becomes for example
// .x.aside-0123456789ab. The name is only likely to be free, so the caller must still rename
// without replacing.
std::string freeNameBeside(const std::string& name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.aside-{:012x}", name, rng() & 0xffffffffffffULL);
}

bool existsAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A link where a folder should be fails with ENOTDIR under O_DIRECTORY|O_NOFOLLOW on some
// kernels: say ELOOP, so callers can tell a link from a file.
int linkAwareError(int dir, const std::string& name, int err) {
  struct stat st {};
  // err came in by value, so this look cannot disturb it; when the look fails or finds no link,
  // the first error stands.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

}  // namespace

int ExchangeAtByRenames(int dirA, const std::string& a, int dirB, const std::string& b) {
  std::string aside;
  for (int tries = 0;; ++tries) {
    aside = freeNameBeside(b);
    int rc = RenameNoReplaceAt(dirB, b, dirB, aside);
    if (rc == 0) break;
    // A taken aside name gets a new random one, ten attempts in all (tries 0 to 9); another
    // failure returns at once with b still in place.
    if (rc != EEXIST || tries > 8) return rc;
  }
  if (::renameat(dirA, a.c_str(), dirB, b.c_str()) != 0) {
    // Saved first, because the rename that puts b back can change errno.
    int err = errno;
    ::renameat(dirB, aside.c_str(), dirB, b.c_str());
    return err;
  }
  // Undoing now takes two steps in this order: the entry at b goes back to a, then the aside entry
  // returns to b. The other way round would replace the entry that came from a.
  if (::renameat(dirB, aside.c_str(), dirA, a.c_str()) != 0) {
    int err = errno;
    ::renameat(dirB, b.c_str(), dirA, a.c_str());
    ::renameat(dirB, aside.c_str(), dirB, b.c_str());
    return err;
  }
  return 0;
}

int ExchangeAt(int dirA, const std::string& a, int dirB, const std::string& b) {
#if defined(__linux__) && defined(RENAME_EXCHANGE)
  if (!platform::UsePosixFallbacks()) {
    if (::renameat2(dirA, a.c_str(), dirB, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
    if (!unsupported(errno)) return errno;
  }
#endif
  return ExchangeAtByRenames(dirA, a, dirB, b);
}

int RenameNoReplaceAtPosix(int fromDir, const std::string& from, int toDir, const std::string& to) {
  struct stat st {};
  if (::fstatat(fromDir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    // link() never replaces, so for anything but a folder there is no window; a file
    // system without hard links gets the look first.
    if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) == 0) {
      ::unlinkat(fromDir, from.c_str(), 0);
      return 0;
    }
    // These errors say that a hard link cannot be made here, so the rename below still has a
    // chance. Others, EEXIST among them, are the answer.
    if (errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return errno;
    }
  }
  if (existsAt(toDir, to)) return EEXIST;
  if (::renameat(fromDir, from.c_str(), toDir, to.c_str()) != 0) return errno;
  return 0;
}

int RenameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (!platform::UsePosixFallbacks()) {
    if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (!unsupported(errno)) return errno;
  }
#endif
  return RenameNoReplaceAtPosix(fromDir, from, toDir, to);
}

bool IsMountRootByDevice(int fd) {
  struct stat self {};
  struct stat parent {};
  if (::fstat(fd, &self) != 0 || ::fstatat(fd, "..", &parent, 0) != 0) return false;
  // The root of the whole tree is its own parent.
  if (self.st_dev == parent.st_dev && self.st_ino == parent.st_ino) return true;
  return self.st_dev != parent.st_dev;
}

bool IsMountRoot(int fd) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx {};
  // The mask tells which attributes were reported at all; without the bit there, a zero in
  // stx_attributes would say nothing, and the device comparison decides.
  if (!platform::UsePosixFallbacks() &&
      ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  return IsMountRootByDevice(fd);
}

std::string PinnedPath(int fd, const std::string& path) {
#ifdef __linux__
  if (platform::UsePosixFallbacks()) return path;
  std::string pinned = fmt::format("/proc/self/fd/{}", fd);
  struct stat byName {};
  struct stat held {};
  // The proc name is used only if it leads to the same device and inode as fd, which fails for
  // instance where /proc is not mounted. It works only while fd stays open.
  if (::stat(pinned.c_str(), &byName) == 0 && ::fstat(fd, &held) == 0 &&
      byName.st_dev == held.st_dev && byName.st_ino == held.st_ino) {
    return pinned;
  }
#else
  (void)fd;
#endif
  return path;
}

int OpenDirNoLinksByWalk(const std::string& path, UniqueFd& out) {
  if (!path.starts_with('/')) return EINVAL;
  UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  size_t i = 1;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string element = path.substr(i, j - i);
    i = j + 1;
    // Doubled slashes and a single dot add no step: /a//./b opens a, then b. For / alone the loop
    // does not run and out gets the root.
    if (element.empty() || element == ".") continue;
    // O_NOFOLLOW guards only the last element of a path, so the elements are opened singly, each
    // relative to the folder already held.
    int next =
        ::openat(dir.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return linkAwareError(dir.get(), element, errno);
    dir = UniqueFd(next);
  }
  out = std::move(dir);
  return 0;
}

int OpenDirNoLinks(const std::string& path, UniqueFd& out) {
#ifdef __linux__
  if (KernelHasOpenat2()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    if (fd >= 0) {
      out = UniqueFd(fd);
      return 0;
    }
    // A system call filter may answer EPERM for a call it does not know, so that goes to the walk
    // too.
    if (!unsupported(errno) && errno != EPERM) return errno;
  }
#endif
  return OpenDirNoLinksByWalk(path, out);
}

}  // namespace ozt::fs
