/*
 * Opens a regular file below a root directory and refuses paths that leave the root or pass
 * through a symbolic link. The path is checked as text first, then resolved relative to a
 * descriptor of the root, either by a single openat2 call or by a walk that opens one element at a
 * time. Both ways report through errno, which openBeneath turns into a message and a
 * BeneathFailure kind. The opened descriptor is then checked to be a regular file before the
 * caller gets it.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/posix_fallbacks.h"

namespace ozt::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then lose it by setting it to -1.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; it is cleared again once
// the file is known to be regular. O_NOCTTY stops a terminal from becoming the controlling one.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// -1: not yet known; 0: no openat2 (ENOSYS, or refused by a sandbox); 1: available.
std::atomic<int> openat2State{-1};

int tryOpenat2(int dirfd, const std::string& relative) {
#ifdef __linux__
  struct open_how how {};
  how.flags = static_cast<uint64_t>(kFileFlags);
  // With these flags the kernel fails with EXDEV when the path would leave dirfd and with ELOOP
  // when it meets a link, the two codes openBeneath reports as Refused.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, relative.c_str(), &how, sizeof how));
#else
  (void)dirfd;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

// The element-by-element walk: every directory and the file itself opened with O_NOFOLLOW
// relative to the one before, so no element can be a link. ".." never gets here.
int walkOpen(int rootfd, const std::string& relative) {
  std::vector<std::string> parts;
  size_t i = 0;
  // "a/b.txt" gives "a" and "b.txt". After the last element i is size + 1, which ends the loop.
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string::npos) j = relative.size();
    parts.push_back(relative.substr(i, j - i));
    i = j + 1;
  }
  int dirfd = rootfd;
  // Owns the directory reached so far, and each assignment closes the one before. The caller's
  // rootfd is never put in it, so it stays open.
  UniqueFd held;
  for (size_t k = 0; k + 1 < parts.size(); ++k) {
    int next = ::openat(dirfd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link where a directory should be fails with ENOTDIR under O_DIRECTORY|O_NOFOLLOW
      // on some kernels; tell it apart so the message says what happened.
      int err = errno;
      // The error is saved above because fstatat may overwrite errno, which the caller reads.
      struct stat st {};
      if (::fstatat(dirfd, parts[k].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
      errno = err;
      return -1;
    }
    held = UniqueFd(next);
    dirfd = next;
  }
  return ::openat(dirfd, parts.back().c_str(), kFileFlags | O_NOFOLLOW);
}

}  // namespace

bool KernelHasOpenat2() {
  // Tested before the cached state, so the forced fallback is never stored as the kernel's answer.
  if (platform::UsePosixFallbacks()) return false;
  if (int state = openat2State.load(); state >= 0) return state == 1;
  int rootfd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int fd = tryOpenat2(rootfd, ".");
  // Any other error still counts as available, since it shows that the call itself was carried
  // out.
  bool has = fd >= 0 || (errno != ENOSYS && errno != EPERM);
  if (fd >= 0) ::close(fd);
  ::close(rootfd);
  openat2State.store(has ? 1 : 0);
  return has;
}

namespace {

Result<OpenedFile> openBeneath(const std::string& root, std::string_view relativeIn,
                               BeneathFailure* failure, bool useOpenat2) {
  auto fail = [&](BeneathFailure kind, std::string why) {
    if (failure != nullptr) *failure = kind;
    return Fail(NewError(fmt::format("{}: {}", relativeIn, why)));
  };
  if (failure != nullptr) *failure = BeneathFailure::None;
  std::string relative = CleanSlashPath(relativeIn);
  // An embedded NUL is refused because c_str() would end the path there and open a different name.
  // The leading "/" is looked for in the path as given, the ".." forms in the cleaned one.
  if (relativeIn.empty() || relativeIn.find('\0') != std::string_view::npos || relativeIn.front() == '/' ||
      relative == "." || relative == ".." || relative.starts_with("../")) {
    return fail(BeneathFailure::Refused, fmt::format("path leaves {}", root));
  }
  UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (rootfd.get() < 0) {
    int err = errno;
    return fail(err == ENOENT ? BeneathFailure::Missing : BeneathFailure::Other,
                fmt::format("open {}: {}", root, std::strerror(err)));
  }
  int fd = -1;
  if (useOpenat2) {
    fd = tryOpenat2(rootfd.get(), relative);
  } else {
    fd = walkOpen(rootfd.get(), relative);
  }
  if (fd < 0) {
    // Saved before any message is built, as formatting may change errno.
    int err = errno;
    switch (err) {
      case ENOENT: return fail(BeneathFailure::Missing, "no such file");
      case ELOOP: return fail(BeneathFailure::Refused, "path goes through a symbolic link");
      case EXDEV: return fail(BeneathFailure::Refused, fmt::format("path leaves {}", root));
      case ENOTDIR: return fail(BeneathFailure::Missing, "no such file (a parent is not a directory)");
      case ENXIO: return fail(BeneathFailure::Refused, "not a regular file");
      default: return fail(BeneathFailure::Other, std::strerror(err));
    }
  }
  // From here the descriptor is owned, so the failure returns below close it.
  OpenedFile opened{UniqueFd(fd), {}};
  // Asking the descriptor and not the path describes the very file that was opened, even if its
  // name now points elsewhere.
  if (::fstat(fd, &opened.st) != 0) return fail(BeneathFailure::Other, std::strerror(errno));
  // A directory can be opened read-only without error, so it has to be caught here, as does a FIFO
  // just below.
  if (S_ISDIR(opened.st.st_mode)) return fail(BeneathFailure::Refused, "is a directory");
  if (!S_ISREG(opened.st.st_mode)) return fail(BeneathFailure::Refused, "not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return opened;
}

}  // namespace

Result<OpenedFile> OpenRegularBeneath(const std::string& root, std::string_view relative,
                                      BeneathFailure* failure) {
  return openBeneath(root, relative, failure, KernelHasOpenat2());
}

Result<OpenedFile> OpenRegularBeneathByWalk(const std::string& root, std::string_view relative,
                                            BeneathFailure* failure) {
  return openBeneath(root, relative, failure, false);
}

}  // namespace ozt::fs
