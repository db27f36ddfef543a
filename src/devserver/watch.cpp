// The content watcher of `ozt dev`: it tells the browsers whenever the size or modification
// time of a file in the content tree differs from the last look, and it must stay cheap
// while it runs beside the framework's dev server for hours.
//
// The truth is a walk: every file's (size, mtime) compared with the last snapshot. Polling
// behaves the same on every file system, editors' atomic renames and git checkouts
// included, but it costs one stat per file per look, and at 10,000 files that floor alone
// is several percent of a core at a look every 750 ms. So a change hint stands in front of
// the walk (watch_hint.h): the kernel's watches on every directory of the tree, put up by
// the walk itself as it enters each directory, before reading it. A tick drains the events
// without blocking; when there are none it does not walk. When there are any it walks and
// compares exactly as polling would, so whether a message is sent is still decided by the
// snapshots alone and the hint only decides when to look. A change made after a watch went
// up is reported; one made before was read by the walk that put it up; a directory created
// since is reported to its parent's watch and the next walk watches and reads it.
//
// inotify misses some changes: writes through a shared mapping, and writes to a file of
// the tree through a hard link from outside it. A safety-net walk every few ticks (eight by
// default, six seconds) catches those late rather than never, at a fraction of polling's
// cost. Where the hint cannot be trusted at all the watcher polls at every tick, exactly as
// without it: no change queue on this system (the polling hint), the watch limit reached,
// a walk that failed, the root missing (the walk that finds it sets the hint up), or a
// directory on a file system whose changes may come from elsewhere (network, FUSE, virtual
// machine shares).
//
// A walk works on directory descriptors (openat, fstatat) so that each entry costs one
// system call and no path is rebuilt from the root. It compares each entry with the last
// snapshot as it goes and builds nothing until an entry differs; from there on the same
// walk builds the new snapshot (seeded with the entries met unchanged before), so a change
// costs one walk.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "devserver/refresh.h"
#include "devserver/watch_hint.h"
#include "platform/ascii_text.h"
#include "platform/fs.h"

namespace ozt::devserver {

namespace {

bool vanished(int err) { return err == ENOENT || err == ENOTDIR; }

int64_t modTimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Calls `visit(path, file)` for each entry below the root that is not a directory, and
// tells `observer` of each directory as it is entered.
template <typename Visit>
class treeWalk {
 public:
  treeWalk(const std::string& root, Visit& visit, devWalkObserver* observer)
      : root_(root), visit_(visit), observer_(observer) {}

  // The walk of the open directory `dirFd` (closed here), `prefix` its path relative to the
  // root with a trailing "/"; the observer hears of its directories but not of a walk.
  Status below(int dirFd, std::string prefix) { return into(dirFd, prefix); }

  // The walk from the root: a missing root has no entries.
  Status run() {
    if (observer_ != nullptr) observer_->walkStarted();
    Status result = fromRoot();
    if (observer_ != nullptr) observer_->walkEnded(static_cast<bool>(result));
    return result;
  }

 private:
  Status fromRoot() {
    // The root itself may be a symbolic link to the real tree; entries below are not followed.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return {};
      return Fail(NewError(fmt::format("open {}: {}", root_, std::strerror(errno))));
    }
    std::string prefix;
    return into(fd, prefix);
  }

  // Walks the open directory `dirFd` (and closes it); `prefix` is its relative path with a
  // trailing "/", or empty for the root.
  Status into(int dirFd, std::string& prefix) {
    if (observer_ != nullptr) {
      observer_->enterDirectory(
          dirFd, std::string_view(prefix).substr(0, prefix.empty() ? 0 : prefix.size() - 1));
    }
    DIR* dir = ::fdopendir(dirFd);
    if (dir == nullptr) {
      int err = errno;
      ::close(dirFd);
      return Fail(NewError(fmt::format("open {}/{}: {}", root_, prefix, std::strerror(err))));
    }
    Status result;
    size_t base = prefix.size();
    while (true) {
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) {
          result =
              Fail(NewError(fmt::format("read {}/{}: {}", root_, prefix, std::strerror(errno))));
        }
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      prefix.resize(base);
      prefix += name;
      bool isDir = entry->d_type == DT_DIR;
      struct stat st {};
      if (!isDir) {
        if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (vanished(errno)) continue;
          result =
              Fail(NewError(fmt::format("lstat {}/{}: {}", root_, prefix, std::strerror(errno))));
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (!isDir) {
        visit_(prefix, devContentFile{static_cast<int64_t>(st.st_size), modTimeNanos(st)});
        continue;
      }
      int child =
          ::openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (vanished(errno)) continue;
        result = Fail(NewError(fmt::format("open {}/{}: {}", root_, prefix, std::strerror(errno))));
        break;
      }
      prefix += '/';
      if (result = into(child, prefix); !result) break;
    }
    ::closedir(dir);
    prefix.resize(base);
    return result;
  }

  const std::string& root_;
  Visit& visit_;
  devWalkObserver* observer_;
};

template <typename Visit>
Status walkTree(const std::string& root, Visit visit, devWalkObserver* observer) {
  return treeWalk<Visit>(root, visit, observer).run();
}

}  // namespace

std::string devContentRoot(const std::string& siteDir) {
  std::string parent = fs::CleanSlashPath(siteDir + "/../.content");
  struct stat st {};
  if (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return parent;
  return fs::CleanSlashPath(siteDir + "/.content");
}

devSnapshotResult snapshotDevContent(const std::string& root, devWalkObserver* observer) {
  devSnapshotResult result;
  auto visit = [&files = result.files](const std::string& path, const devContentFile& file) {
    files.emplace(path, file);
  };
  auto st = walkTree(root, visit, observer);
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

bool devContentTick(const std::string& root, devContentSnapshot& last, devWalkObserver* observer) {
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
  auto visit = [&](const std::string& path, const devContentFile& file) {
    if (!next) {
      auto it = last.find(path);
      if (it != last.end() && it->second == file) {
        same.push_back(&*it);
        return;
      }
      seed();
    }
    next->emplace(path, file);
  };
  auto st = walkTree(root, visit, observer);
  if (!st) return false;  // keep the old baseline and look again next tick
  if (!next) {
    if (same.size() == last.size()) return false;
    seed();  // only deletions
  }
  last = std::move(*next);
  return true;
}

devContentWatcher::devContentWatcher(std::string root, devWatchOptions options)
    : root_(std::move(root)), hint_(newContentChangeHint(root_, std::move(options))) {
  // The hint's watches go up as the first walk enters each directory, so a change made
  // after that walk read a directory is reported.
  last_ = snapshotDevContent(root_, hint_.get()).files;
  walks_ = 1;
}

devContentWatcher::~devContentWatcher() = default;

bool devContentWatcher::tick() {
  if (!hint_->mustLook()) return false;
  ++walks_;
  bool changed = false;
  if (auto folders = hint_->takeReportedFolders()) {
    if (lookAtFolders(*folders, changed)) return changed;
  }
  return devContentTick(root_, last_, hint_.get()) || changed;
}

namespace {

// Folders met by a look at reported folders: each is watched, and one new to the hint is
// read whole.
class newFolders final : public devWalkObserver {
 public:
  explicit newFolders(contentChangeHint& hint) : hint_(hint) {}
  void walkStarted() override {}
  void enterDirectory(int dirFd, std::string_view path) override {
    if (!hint_.watchFolder(dirFd, path)) failed = true;
  }
  void walkEnded(bool) override {}
  bool failed = false;

 private:
  contentChangeHint& hint_;
};

// Opens the folder `path` below `root` without following a link below the root.
int openFolder(const std::string& root, const std::string& path) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t at = 0; fd >= 0 && at < path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string part = path.substr(at, end - at);
    int child = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(fd);
    fd = child;
    errno = err;
    at = end + 1;
  }
  return fd;
}

}  // namespace

bool devContentWatcher::lookAtFolders(const std::vector<std::string>& folders, bool& changed) {
  for (const std::string& folder : folders) {
    if (!lookAtFolder(folder, changed)) return false;
  }
  return true;
}

// One reported folder: its files compared with the snapshot, folders new to it read whole,
// and what is gone from it (files, and every file below a folder gone) dropped.
bool devContentWatcher::lookAtFolder(const std::string& folder, bool& changed) {
  const std::string prefix = folder.empty() ? "" : folder + "/";
  auto dropBelow = [&](const std::string& gone) {
    std::string below = gone + "/";
    changed |= std::erase_if(last_, [&](const auto& e) { return e.first.starts_with(below); }) > 0;
    hint_->forgetFolder(gone);
  };
  int fd = openFolder(root_, folder);
  if (fd < 0) {
    if (folder.empty() || (!vanished(errno) && errno != ELOOP)) return false;
    // Gone, or replaced by a link: its parent's event tells of a folder in its place.
    dropBelow(folder);
    return true;
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  std::unordered_set<std::string> files, subfolders;
  bool complete = true;
  newFolders observer(*hint_);
  while (complete) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      complete = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = prefix + std::string(name);
    struct stat st {};
    if (::fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (vanished(errno)) continue;
      complete = false;
      break;
    }
    if (!S_ISDIR(st.st_mode)) {
      files.emplace(name);
      devContentFile file{static_cast<int64_t>(st.st_size), modTimeNanos(st)};
      auto [it, added] = last_.try_emplace(path, file);
      if (!added && it->second != file) {
        it->second = file;
        changed = true;
      }
      changed |= added;
      continue;
    }
    subfolders.emplace(name);
    int child = ::openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (vanished(errno)) continue;
      complete = false;
      break;
    }
    auto fresh = hint_->watchFolder(child, path);
    if (!fresh) {
      ::close(child);
      complete = false;
      break;
    }
    if (!*fresh) {
      ::close(child);
      continue;
    }
    // New here (made, moved in or replaced): whatever it holds is read now, and watched.
    dropBelow(path);
    auto visit = [&](const std::string& p, const devContentFile& file) {
      last_.insert_or_assign(p, file);
      changed = true;
    };
    if (!treeWalk<decltype(visit)>(root_, visit, &observer).below(child, path + "/") ||
        observer.failed) {
      complete = false;
      break;
    }
  }
  ::closedir(dir);
  if (!complete) return false;
  changed |= std::erase_if(last_, [&](const auto& e) {
               const std::string& p = e.first;
               if (!p.starts_with(prefix) || p.find('/', prefix.size()) != std::string::npos) return false;
               return files.count(p.substr(prefix.size())) == 0;
             }) > 0;
  for (const std::string& sub : hint_->foldersIn(folder)) {
    if (subfolders.count(sub.substr(prefix.size())) == 0) dropBelow(sub);
  }
  return true;
}

bool devContentWatcher::changeReported() { return hint_->reported(); }

std::string_view devContentWatcher::hintKind() const { return hint_->kind(); }

void watchDevContent(const Context& ctx, const std::string& root, devRefreshHub* hub,
                     std::chrono::milliseconds interval) {
  const char* disable = std::getenv("OZT_DISABLE_CONTENT_WATCH");
  if (disable != nullptr && TrimASCIISpace(disable) == "1") return;
  if (root.empty() || hub == nullptr) return;

  devWatchOptions options;
  options.tickInterval = interval;
  devContentWatcher watcher(root, options);
  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  while (true) {
    // Between ticks, a change the kernel reports is looked at within a glance: on a large
    // tree a walk takes hundreds of milliseconds, and waiting for the tick as well would
    // keep the browser waiting for both.
    auto now = Clock::now();
    auto wait = std::min<Clock::duration>(next - now, kDevHintGlance);
    if (ctx.Wait(std::max<Clock::duration>(wait, Clock::duration::zero()))) return;
    now = Clock::now();
    if (now < next && !watcher.changeReported()) continue;
    // Like a ticker: a slow tick delays the next one rather than queueing more.
    next += interval;
    if (next < now) next = now + interval;
    if (watcher.tick()) hub->broadcastContentUpdated();
  }
}

}  // namespace ozt::devserver
