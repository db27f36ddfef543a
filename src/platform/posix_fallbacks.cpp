/*
 * Decides once per process between the Linux calls and the POSIX ways, and names the way in use
 * for each facility from that decision. The two path-opening facilities ask the openat2 check
 * instead.
 */
#include "platform/posix_fallbacks.h"

#include <cstdlib>

#include "platform/open_beneath.h"

namespace ozt::platform {

bool UsePosixFallbacks() {
#ifdef __linux__
  // Initialised by the first caller, even with several threads asking at once; later changes to
  // the environment have no effect. Only the exact value "1" counts, so "true" or "01" leaves the
  // Linux calls in use.
  static const bool forced = [] {
    const char* value = std::getenv(std::string(kPosixFallbacksVar).c_str());
    return value != nullptr && std::string_view(value) == "1";
  }();
  return forced;
#else
  return true;
#endif
}

std::string_view ActiveImplementation(OsFacility facility) {
  const bool posix = UsePosixFallbacks();
  switch (facility) {
    case OsFacility::OpenBeneath:
    case OsFacility::OpenDirNoLinks:
      return fs::KernelHasOpenat2() ? "openat2" : "walk";
    case OsFacility::RenameNoReplace:
      return posix ? "link" : "renameat2";
    case OsFacility::Exchange:
      return posix ? "renames" : "renameat2";
    case OsFacility::MountRoot:
      return posix ? "device" : "statx";
    case OsFacility::PinnedPath:
      return posix ? "none" : "proc";
    case OsFacility::DirEntries:
      return posix ? "readdir" : "getdents64";
    case OsFacility::Pipes:
      return posix ? "pipe+fcntl" : "pipe2";
    case OsFacility::SpawnCloseFrom:
      return posix ? "close-loop" : "closefrom";
    case OsFacility::Readiness:
      return posix ? "poll" : "epoll";
    case OsFacility::DirChanges:
      return posix ? "polling" : "inotify";
  }
  return "";
}

}  // namespace ozt::platform
