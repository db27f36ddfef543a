// The seam between the Linux-only calls of the platform folder and their plain POSIX ways.
// Each Linux-only call (openat2, renameat2, statx, /proc/self/fd, getdents64, pipe2,
// closing descriptors from a number on in posix_spawn, epoll and eventfd, inotify and the
// file system magic numbers) is made in one place only, which asks UsePosixFallbacks() and
// otherwise does the same job the POSIX way with the same results. On a system other than
// Linux only the POSIX side is compiled.
//
// OZT_POSIX_FALLBACKS=1 in the environment forces every POSIX way at run time, so that the
// test suite runs them on Linux too. It is read once, at the first question.
#pragma once

#include <string_view>

namespace ozt::platform {

inline constexpr std::string_view kPosixFallbacksVar = "OZT_POSIX_FALLBACKS";

// Whether the POSIX ways are in use: not on Linux, or OZT_POSIX_FALLBACKS is "1".
bool UsePosixFallbacks();

// The jobs that have a Linux way and a POSIX way.
enum class OsFacility {
  OpenBeneath,      // opening a file below a root without following links
  OpenDirNoLinks,   // opening a folder by a path none of whose elements is a link
  RenameNoReplace,  // renaming without replacing what is there
  Exchange,         // swapping two entries
  MountRoot,        // telling a mount point from a folder
  PinnedPath,       // a path that keeps naming an open folder
  DirEntries,       // reading a folder's entries
  Pipes,            // close-on-exec pipes
  SpawnCloseFrom,   // keeping our descriptors from a child
  Readiness,        // waiting for many sockets and a wake-up
  DirChanges,       // being told of changes in folders
};

// The way in use for `facility` in this process, for tests and diagnostics: "openat2",
// "walk", "renameat2", "link", "renames", "statx", "device", "proc", "none", "getdents64",
// "readdir", "pipe2", "pipe+fcntl", "closefrom", "close-loop", "epoll", "poll", "inotify",
// "polling". Where the kernel lacks the Linux call, the POSIX way is named.
std::string_view ActiveImplementation(OsFacility facility);

}  // namespace ozt::platform
