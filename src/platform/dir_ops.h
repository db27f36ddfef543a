// Folder operations that Linux does in one step and plain POSIX only in several: swapping two
// entries (renameat2 with RENAME_EXCHANGE), renaming without replacing (RENAME_NOREPLACE),
// telling a mount point from a folder (statx's STATX_ATTR_MOUNT_ROOT), and opening a folder
// by a path none of whose elements may be a link (openat2 with RESOLVE_NO_SYMLINKS). Each
// falls back to the POSIX way where the kernel or the file system lacks the call, or where
// the POSIX ways are forced (platform/posix_fallbacks.h); the fallbacks are public so that
// tests run both.
//
// They answer like system calls: 0, or the errno value of the failure, so that callers can
// tell "exists" from "busy" from "no such call".
#pragma once

#include <string>

#include "platform/open_beneath.h"

namespace ozt::fs {

// Swaps the entries `a` of the folder `dirA` and `b` of `dirB` (one file system), so that
// each name then holds what the other held. With renameat2 no one ever sees either name
// missing. The fallback renames `b` aside (a free name beside it), `a` to `b`, and the aside
// entry to `a`: for a moment `b` is missing, then `a` is; a failure half-way is undone.
int ExchangeAt(int dirA, const std::string& a, int dirB, const std::string& b);
int ExchangeAtByRenames(int dirA, const std::string& a, int dirB, const std::string& b);

// Renames `from` to `to`, refusing with EEXIST when `to` exists in any form (an empty folder
// or a link included, which rename would replace). The fallback links and unlinks anything
// but a folder (no window; a moment where both names exist); a folder, or a file system
// without hard links, gets a look first, which leaves a short window.
int RenameNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to);
int RenameNoReplaceAtPosix(int fromDir, const std::string& from, int toDir, const std::string& to);

// Whether the folder open at `fd` is the root of a mount, a bind mount of a folder of the
// same file system included. The fallback compares the device with that of its parent, which
// misses such a bind mount.
bool IsMountRoot(int fd);
bool IsMountRootByDevice(int fd);

// A path that names the folder open at `fd` whatever happens to its own path meanwhile
// (/proc/self/fd/N), so that writes by path below it cannot be redirected by renaming it or
// putting a link in its place; `path` where the system has no such names (or the POSIX ways
// are forced).
std::string PinnedPath(int fd, const std::string& path);

// Opens the folder at the absolute `path` (already resolved) without following a link in
// any element: ELOOP when one is a link, ENOTDIR when one is no folder. The fallback walks
// the path one element at a time with O_NOFOLLOW.
int OpenDirNoLinks(const std::string& path, UniqueFd& out);
int OpenDirNoLinksByWalk(const std::string& path, UniqueFd& out);

}  // namespace ozt::fs
