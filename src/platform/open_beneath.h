// Opening a file named by outside data (a DAM record's blob key) below a root directory so
// that nothing can redirect the read: no symbolic link is followed anywhere below the root
// (so swapping a file for a link between a check and the read gains nothing), the path
// cannot leave the root, and only a regular file is read (a FIFO or a device is refused
// without blocking). The kernel does this in one step with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS); where it lacks openat2, the path is walked one element at a time
// with O_NOFOLLOW.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::fs {

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Why an open below a root failed, so callers can tell a missing file from a refusal.
enum class BeneathFailure { None, Missing, Refused, Other };

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens the "/"-separated `relative` path below `root` for reading (the root itself may be
// reached through links). Errors name `relative`: "KEY: no such file", "KEY: path goes
// through a symbolic link", "KEY: path leaves ROOT", "KEY: not a regular file". `failure`,
// when given, says which kind it was.
Result<OpenedFile> OpenRegularBeneath(const std::string& root, std::string_view relative,
                                      BeneathFailure* failure = nullptr);

// The same with the element-by-element walk, whatever the kernel has (tests run both).
Result<OpenedFile> OpenRegularBeneathByWalk(const std::string& root, std::string_view relative,
                                            BeneathFailure* failure = nullptr);

// Whether this kernel answers openat2 and the POSIX ways are not forced (false: the
// element-by-element walk is used). For tests and diagnostics.
bool KernelHasOpenat2();

}  // namespace ozt::fs
