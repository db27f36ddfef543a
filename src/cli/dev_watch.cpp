// The content watcher of `ozt dev`: it polls the size and modification time of every file
// in the content tree and tells the browsers when anything differs from the last look.
// Polling is deliberate: it behaves the same on every file system, editors' atomic renames
// and git checkouts included. The walk works on directory descriptors (openat, fstatat) so
// that each entry costs one system call and no path is rebuilt from the root.
//
// A tick is nearly always a look at an unchanged tree, so it compares each entry with the
// last snapshot as it walks and builds nothing: no path is copied and no map is filled
// until an entry differs. From there on the same walk builds the new snapshot (seeded with
// the entries met unchanged before), so a change still costs one walk, as before. The
// system calls, one per entry, are the floor.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "cli/dev_refresh.h"
#include "platform/fs.h"

namespace ozt::cmd {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Calls `visit(path, file)` for each entry below the open directory `dirFd` (which it
// closes) that is not a directory; `prefix` is the directory's relative path with a
// trailing "/", or empty for the root.
template <typename Visit>
Status walkInto(int dirFd, std::string& prefix, const std::string& root, Visit& visit) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dirFd);
    return Fail(NewError(fmt::format("open {}/{}: {}", root, prefix, std::strerror(err))));
  }
  Status result;
  size_t base = prefix.size();
  while (true) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        result = Fail(NewError(fmt::format("read {}/{}: {}", root, prefix, std::strerror(errno))));
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    prefix.resize(base);
    prefix += name;
    bool isDir = entry->d_type == DT_DIR;
    struct stat st{};
    if (!isDir) {
      if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (vanished(errno)) continue;
        result = Fail(NewError(fmt::format("lstat {}/{}: {}", root, prefix, std::strerror(errno))));
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      visit(prefix, devContentFile{static_cast<int64_t>(st.st_size), modTimeNanos(st)});
      continue;
    }
    int child = ::openat(dirfd(dir), entry->d_name,
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (vanished(errno)) continue;
      result = Fail(NewError(fmt::format("open {}/{}: {}", root, prefix, std::strerror(errno))));
      break;
    }
    prefix += '/';
    if (result = walkInto(child, prefix, root, visit); !result) break;
  }
  ::closedir(dir);
  prefix.resize(base);
  return result;
}

// The walk from the root: a missing root has no entries.
template <typename Visit>
Status walkTree(const std::string& root, Visit visit) {
  // The root itself may be a symbolic link to the real tree; entries below are not followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(NewError(fmt::format("open {}: {}", root, std::strerror(errno))));
  }
  std::string prefix;
  return walkInto(fd, prefix, root, visit);
}

}  // namespace

std::string devContentRoot(const std::string& siteDir) {
  std::string parent = fs::CleanSlashPath(siteDir + "/../.content");
  struct stat st{};
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return parent;
  return fs::CleanSlashPath(siteDir + "/.content");
}

devSnapshotResult snapshotDevContent(const std::string& root) {
  devSnapshotResult result;
  auto st = walkTree(root, [&files = result.files](const std::string& path, const devContentFile& file) {
    files.emplace(path, file);
  });
  if (!st) result.error = st.error();
  return result;
}

bool devContentChanged(const devContentSnapshot& before, const devContentSnapshot& after) {
  if (before.size() != after.size()) return true;
  for (const auto& [path, file] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != file) return true;
  }
  return false;
}

bool devContentTick(const std::string& root, devContentSnapshot& last) {
  // The entries of `last` met unchanged so far; once one differs they seed the new snapshot
  // and the rest of the walk fills it, so a change costs no second walk.
  std::vector<const devContentSnapshot::value_type*> same;
  same.reserve(last.size());
  std::optional<devContentSnapshot> next;
  auto seed = [&] {
    next.emplace();
    next->reserve(last.size() + 1);
    for (const auto* entry : same) next->insert(*entry);
  };
  auto st = walkTree(root, [&](const std::string& path, const devContentFile& file) {
    if (!next) {
      auto it = last.find(path);
      if (it != last.end() && it->second == file) {
        same.push_back(&*it);
        return;
      }
      seed();
    }
    next->emplace(path, file);
  });
  if (!st) return false;  // keep the old baseline and look again next tick
  if (!next) {
    if (same.size() == last.size()) return false;
    seed();  // only deletions
  }
  last = std::move(*next);
  return true;
}

void watchDevContent(const Context& ctx, const std::string& root, devRefreshHub* hub,
                     std::chrono::milliseconds interval) {
  const char* disable = std::getenv("OZT_DISABLE_CONTENT_WATCH");
  if (disable != nullptr && trimSpace(disable) == "1") return;
  if (root.empty() || hub == nullptr) return;

  // A first look that failed part-way still counts: what it saw is the baseline.
  devContentSnapshot last = snapshotDevContent(root).files;
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  while (!ctx.Wait(std::max<Clock::duration>(next - Clock::now(), Clock::duration::zero()))) {
    // Like a ticker: a slow tick delays the next one rather than queueing more.
    next += interval;
    if (auto now = Clock::now(); next < now) next = now + interval;
    if (devContentTick(root, last)) hub->broadcastContentUpdated();
  }
}

}  // namespace ozt::cmd
