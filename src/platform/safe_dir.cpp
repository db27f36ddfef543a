/*
 * Checks that a folder may be cleared and deletes folder contents, working through descriptors
 * once the path is resolved. OpenClearable resolves the target, opens its parent and then the
 * folder itself, and asks protectedReason, which compares the chains of device and inode pairs
 * from chainOf. The owner and the content are checked after that, and the open descriptors go back
 * to the caller in a CheckedDir. EmptyDirectoryAt and RemoveEntryAt call each other to take a tree
 * apart, opening each subfolder relative to the one that holds it.
 */
#include "platform/safe_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/ascii_text.h"
#include "platform/dir_ops.h"
#include "platform/fs.h"

namespace ozt::fs {

namespace {

struct devIno {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const devIno&) const = default;
};

devIno idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// The folder open at `fd` and every folder above it up to the root, found through ".." (so
// a mount's parent is the folder it is mounted on).
std::vector<devIno> chainOf(int fd) {
  // The folder itself comes first, so callers read its identity from front(); an empty chain means
  // fstat failed on it. For /srv/site the chain is site, srv, root.
  std::vector<devIno> chain;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return chain;
  chain.push_back(idOf(st));
  UniqueFd held;
  int current = fd;
  for (int depth = 0; depth < 4096; ++depth) {
    int up = ::openat(current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) break;
    held = UniqueFd(up);
    current = up;
    // The root's ".." is the root again, so a repeated identity marks the top.
    if (::fstat(current, &st) != 0 || idOf(st) == chain.back()) break;
    chain.push_back(idOf(st));
  }
  return chain;
}

bool contains(const std::vector<devIno>& chain, devIno id) {
  return std::find(chain.begin(), chain.end(), id) != chain.end();
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  return path;
}

// A protected folder, opened (links followed: it is the folder itself that is protected).
struct openedProtected {
  ProtectedDir dir;
  std::string shown;  // its resolved path
  devIno id;
  std::vector<devIno> chain;
};

std::vector<openedProtected> openProtected(const std::vector<ProtectedDir>& dirs) {
  std::vector<openedProtected> out;
  for (const ProtectedDir& dir : dirs) {
    if (dir.path.empty()) continue;
    UniqueFd fd(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    auto chain = chainOf(fd.get());
    if (chain.empty()) continue;
    auto shown = ResolvePath(dir.path);
    // Braced initialisers are evaluated left to right, so front() is copied before the chain is
    // moved away.
    out.push_back({dir, shown ? *shown : dir.path, chain.front(), std::move(chain)});
  }
  return out;
}

// Why the rule keeps the folder open at `fd`, or empty. `exists` false: `fd` is the nearest
// folder above a missing target, which can only be inside a protected tree.
std::string protectedReason(int fd, bool exists, const ClearRule& rule) {
  const std::vector<devIno> chain = chainOf(fd);
  if (chain.empty()) return "it cannot be examined";
  const devIno self = chain.front();
  // These tests suit only the target itself: a missing ~/out has the home directory as its nearest
  // folder, which must not forbid creating it.
  if (exists) {
    struct stat root {};
    if (::stat("/", &root) == 0 && idOf(root) == self) return "it is the root directory";
    std::vector<ProtectedDir> dirs;
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
      dirs.push_back({"home directory", home});
    }
    dirs.push_back({"working directory", "."});
    dirs.insert(dirs.end(), rule.protectedDirs.begin(), rule.protectedDirs.end());
    // Folders inside one of these stay allowed: ~/out is neither the home directory nor in its
    // chain.
    for (const openedProtected& kept : openProtected(dirs)) {
      if (kept.id == self) return "it is the " + kept.dir.name;
      if (contains(kept.chain, self))
        return fmt::format("it holds the {} {}", kept.dir.name, kept.shown);
    }
  }
  for (const openedProtected& tree : openProtected(rule.protectedTrees)) {
    if (exists && tree.id == self) return "it is the " + tree.dir.name;
    if (exists && contains(tree.chain, self)) {
      return fmt::format("it holds the {} {}", tree.dir.name, tree.shown);
    }
    // The opposite direction: the tree is looked up in the candidate's chain. That chain begins
    // with the folder at `fd`, so with the tree /srv/site a missing /srv/site/new is caught
    // through its nearest folder, /srv/site.
    if (contains(chain, tree.id))
      return fmt::format("it is inside the {} {}", tree.dir.name, tree.shown);
  }
  return {};
}

// The nearest existing folder at or above `path` (absolute, resolved), opened without
// following links.
int openNearestExisting(std::string path, UniqueFd& out) {
  // Drops one component for each ENOENT: with only /srv present, /srv/a/b is tried, then /srv/a,
  // then /srv. Another error ends the search at once, since the folder may exist and yet not be
  // usable.
  while (true) {
    int rc = OpenDirNoLinks(path, out);
    if (rc != ENOENT) return rc;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || path == "/") return rc;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

Error removeError(const std::string& shown, int err) {
  return NewError(fmt::format("remove {}: {}", shown, std::strerror(err)));
}

}  // namespace

std::vector<std::string> NamesAt(int dirFd, int* err) {
  std::vector<std::string> names;
  // closedir() also closes the descriptor given to fdopendir(), so a duplicate is used and the
  // caller's stays open.
  int copy = ::dup(dirFd);
  DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
  if (d == nullptr) {
    if (err != nullptr) *err = errno;
    if (copy >= 0) ::close(copy);
    return names;
  }
  // The duplicate shares its position with `dirFd`, which may have been read before.
  ::rewinddir(d);
  while (const struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  if (err != nullptr) *err = 0;
  return names;
}

bool ExistsAt(int dirFd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::string> ResolvePath(const std::string& path) {
  std::error_code ec;
  stdfs::path abs = stdfs::absolute(path.empty() ? "." : path, ec);
  if (ec) return Fail(NewError(fmt::format("resolve {}: {}", path, ec.message())));
  stdfs::path resolved = stdfs::weakly_canonical(abs, ec);
  if (ec) return Fail(NewError(fmt::format("resolve {}: {}", path, ec.message())));
  return withoutTrailingSlash(CleanSlashPath(resolved.string()));
}

bool IsEmptyDirAt(int dirFd) {
  int err = 0;
  auto names = NamesAt(dirFd, &err);
  // A folder that cannot be opened also yields no names, so the error must be checked before it
  // counts as empty.
  return err == 0 && names.empty();
}

std::optional<std::string> ReadSmallFileAt(int dirFd, const std::string& name, size_t maxBytes) {
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one; the regular-file test below then turns
  // both away.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  UniqueFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxBytes) {
    return std::nullopt;
  }
  auto text = ReadAllFrom(fd, name, static_cast<size_t>(st.st_size));
  // The file can grow between fstat and the read, so the length is checked again.
  if (!text || text->size() > maxBytes) return std::nullopt;
  return std::move(*text);
}

bool IsToolMarkName(std::string_view name) {
  for (std::string_view mark : {".ozt-compiled", ".corvane-dam", ".ozt-pull"}) {
    if (EqualFoldASCII(name, mark)) return true;
  }
  return false;
}

Result<CheckedDir> OpenClearable(const std::string& target, const ClearRule& rule) {
  auto resolved = ResolvePath(target);
  if (!resolved) return Fail(resolved.error());
  std::string named = target;
  if (std::string plain = withoutTrailingSlash(CleanSlashPath(target)); plain != *resolved) {
    named += " (" + *resolved + ")";
  }
  auto refuse = [&](const std::string& why) {
    std::string text = fmt::format("refusing to clear {} {}: {}", rule.what, named, why);
    if (!rule.remedy.empty()) text += "; " + rule.remedy;
    return Fail(NewError(text));
  };

  struct stat linkSt {};
  struct stat linkedSt {};
  // lstat() on "link/" would follow the link, so trailing slashes go first.
  std::string typed = withoutTrailingSlash(target);
  if (::lstat(typed.c_str(), &linkSt) == 0 && S_ISLNK(linkSt.st_mode) &&
      ::stat(typed.c_str(), &linkedSt) != 0) {
    return refuse("it is a symbolic link to a missing folder");
  }
  if (*resolved == "/") return refuse("it is the root directory");

  CheckedDir checked;
  checked.path = *resolved;
  // "/srv/out" splits into "/srv" and "out", and "/out" into "/" and "out"; the root, which has no
  // name of its own, was refused above.
  const size_t slash = resolved->rfind('/');
  const std::string parentPath = slash == 0 ? "/" : resolved->substr(0, slash);
  checked.name = resolved->substr(slash + 1);

  // A missing target: only a protected tree above it can forbid it. Its parents are made
  // once it passed.
  auto missing = [&](int nearestFd) -> Result<CheckedDir> {
    if (std::string why = protectedReason(nearestFd, false, rule); !why.empty()) return refuse(why);
    if (auto st = MkdirAll(parentPath); !st) return refuse(st.error().text());
    // `nearestFd` may be the descriptor in checked.parent, which is replaced here, so
    // protectedReason has to run first. MkdirAll worked by path, so the parent is opened afresh
    // without following links.
    if (int rc = OpenDirNoLinks(parentPath, checked.parent); rc != 0) {
      return refuse(fmt::format("open {}: {}", parentPath, std::strerror(rc)));
    }
    return std::move(checked);
  };

  if (int rc = OpenDirNoLinks(parentPath, checked.parent); rc != 0) {
    if (rc != ENOENT) return refuse(fmt::format("open {}: {}", parentPath, std::strerror(rc)));
    UniqueFd nearest;
    if (int near = openNearestExisting(parentPath, nearest); near != 0) {
      return refuse(fmt::format("open {}: {}", parentPath, std::strerror(near)));
    }
    return missing(nearest.get());
  }
  int fd = ::openat(checked.parent.get(), checked.name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return missing(checked.parent.get());
    struct stat entry {};
    if (::fstatat(checked.parent.get(), checked.name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
      // The path was resolved a moment ago: a link here means it was just swapped.
      if (S_ISLNK(entry.st_mode))
        return refuse("it was replaced by a symbolic link while being checked");
      if (!S_ISDIR(entry.st_mode)) return refuse("it is not a directory");
    }
    return refuse(std::strerror(err));
  }
  checked.dir = UniqueFd(fd);
  // SwapInStaged later compares this device and inode with the folder it swapped out, and copies
  // the mode.
  if (::fstat(fd, &checked.st) != 0) return refuse(std::strerror(errno));
  // Runs before the empty and recognised tests, so a protected folder is refused even when it is
  // empty or carries the mark.
  if (std::string why = protectedReason(fd, true, rule); !why.empty()) return refuse(why);
  if (checked.st.st_uid != ::geteuid()) {
    return refuse(fmt::format("it belongs to another user (uid {})", checked.st.st_uid));
  }
  if (IsEmptyDirAt(fd)) return checked;
  // An unset `recognised` accepts nothing; calling an empty std::function would throw.
  if (rule.recognised && rule.recognised(fd)) return checked;
  return refuse("it is not empty and was not written by ozt (" + rule.markers + ")");
}

Status EmptyDirectoryAt(int dirFd, const std::vector<std::string>& keep, const std::string& shownAs,
                        const Context* stop) {
  int err = 0;
  // The whole list is read before anything is removed, so deletions do not disturb the reading of
  // the folder.
  std::vector<std::string> names = NamesAt(dirFd, &err);
  if (err != 0) return Fail(NewError(fmt::format("open {}: {}", shownAs, std::strerror(err))));
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // `keep` applies to this level only; RemoveEntryAt passes an empty list for subfolders, so an
    // entry of the same name deeper down is removed.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    if (stop != nullptr) {
      if (auto st = stop->Check(); !st) return st;
    }
    if (auto st = RemoveEntryAt(dirFd, name, shownAs + "/" + name, stop); !st) return st;
  }
  return {};
}

Status RemoveEntryAt(int dirFd, const std::string& name, const std::string& shownAs,
                     const Context* stop) {
  // unlinkat() without flags takes files and links but refuses a folder, with EISDIR on Linux and
  // EPERM under POSIX, so these two errors lead on to the folder path.
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Fail(removeError(shownAs, errno));
  int sub = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) {
    // Swapped for a file or a link since: that goes as it is.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    }
    if (errno == ENOENT) return {};
    return Fail(removeError(shownAs, errno));
  }
  UniqueFd held(sub);
  if (IsMountRoot(sub)) {
    return Fail(
        NewError(fmt::format("remove {}: it is a mount point, which ozt does not clear", shownAs)));
  }
  if (auto st = EmptyDirectoryAt(sub, {}, shownAs, stop); !st) return st;
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return Fail(removeError(shownAs, errno));
  }
  return {};
}

}  // namespace ozt::fs
