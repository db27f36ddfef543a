// The change hint keeps one inotify instance with a watch on every directory the last whole
// walk entered. The walk adds a directory's watch before it reads the directory, and the
// tick drains the events before it decides, so no change falls between the two: it is
// either read by a walk or waiting in the queue. An event names the directory whose entries
// changed, so the watcher looks at just those directories (a walk of 100,000 files takes
// hundreds of milliseconds, a look at one directory next to nothing); a lost queue, the
// safety net or a hint that cannot be trusted makes the look a whole walk.
//
// Watches are kept by identity, not by path: adding a watch for an inode already watched
// returns the same descriptor, so a renamed directory keeps its watch, and after each whole
// walk the watches it did not meet (directories moved out of the tree) are removed.
#include "devserver/watch_hint.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cerrno>
#include <cstring>
#include <vector>

namespace ozt::devserver {

namespace {

// Every way the content of a directory or of a file in it can change, and the directory
// itself going away or moving.
constexpr uint32_t kWatchedEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                    IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// Local file systems whose every change goes through this kernel, and so through inotify.
// Network file systems (NFS, SMB), FUSE and the shares of virtual machines and containers
// (9p, virtiofs) can change from elsewhere without an event, so they are left out and a
// tree that reaches into one is polled. overlayfs is in: its usual place is a container's
// own root, where every write goes through the overlay and is reported; writing to its
// layers underneath a mounted overlay is undefined behaviour for the kernel itself, and a
// host directory bind-mounted into a container shows up as the host's file system, whose
// writes from either side are reported.
const std::vector<int64_t> kLocalFileSystems = {
    EXT4_SUPER_MAGIC,  // also ext2 and ext3
    XFS_SUPER_MAGIC,  BTRFS_SUPER_MAGIC, TMPFS_MAGIC, F2FS_SUPER_MAGIC, OVERLAYFS_SUPER_MAGIC,
};

bool goneOrReplaced(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

}  // namespace

contentChangeHint::contentChangeHint(std::string root, devWatchOptions options)
    : root_(std::move(root)), options_(std::move(options)) {}

contentChangeHint::~contentChangeHint() { release(); }

void contentChangeHint::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  healthy_ = false;
  watched_.clear();
  pathOf_.clear();
  wdOf_.clear();
  reportedFolders_.clear();
}

void contentChangeHint::remember(int wd, std::string_view path) {
  if (auto old = pathOf_.find(wd); old != pathOf_.end() && wdOf_[old->second] == wd) {
    wdOf_.erase(old->second);
  }
  pathOf_[wd] = std::string(path);
  wdOf_[std::string(path)] = wd;
}

void contentChangeHint::forgetFolder(const std::string& path) {
  std::string below = path + "/";
  for (auto it = wdOf_.begin(); it != wdOf_.end();) {
    if (it->first == path || it->first.starts_with(below)) {
      // A folder moved within the tree was met at its new place already and has its new
      // path; one still known by the old path has left the tree, and its events say nothing.
      ::inotify_rm_watch(fd_, it->second);
      watched_.erase(it->second);
      pathOf_.erase(it->second);
      it = wdOf_.erase(it);
    } else {
      ++it;
    }
  }
}

bool contentChangeHint::trusted(int64_t fileSystem) const {
  const auto& list = options_.trustedFileSystems ? *options_.trustedFileSystems : kLocalFileSystems;
  // f_type is a signed word whose width varies; magic numbers are 32 bits.
  return std::any_of(list.begin(), list.end(), [&](int64_t magic) {
    return static_cast<uint32_t>(magic) == static_cast<uint32_t>(fileSystem);
  });
}

bool contentChangeHint::drain() {
  alignas(inotify_event) char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {  // the instance is broken: poll from here on
      release();
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // A lost queue says nothing of where; an event of a watch the last walk did not meet
      // (one it removed, of a directory moved out of the tree) says nothing of the tree.
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        reported_ = lost_ = true;
      } else if (watched_.count(event->wd) != 0) {
        reported_ = true;
        if (auto path = pathOf_.find(event->wd); path != pathOf_.end()) {
          reportedFolders_.insert(path->second);
        } else {
          lost_ = true;
        }
      }
    }
  }
}

bool contentChangeHint::reported() { return healthy_ && drain() && reported_; }

bool contentChangeHint::mustLook() {
  if (!healthy_ || !drain()) return true;
  if (reported_) return true;
  safetyDue_ = ++quietTicks_ >= safetyNetTicks_;
  return safetyDue_;
}

std::optional<std::vector<std::string>> contentChangeHint::takeReportedFolders() {
  if (!healthy_ || lost_ || safetyDue_ || !reported_) return std::nullopt;
  std::vector<std::string> folders(reportedFolders_.begin(), reportedFolders_.end());
  reportedFolders_.clear();
  reported_ = false;
  return folders;
}

std::optional<bool> contentChangeHint::watchFolder(int dirFd, std::string_view path) {
  if (!healthy_) return std::nullopt;
  struct statfs fileSystem {};
  if (::fstatfs(dirFd, &fileSystem) != 0 || !trusted(fileSystem.f_type)) {
    release();
    return std::nullopt;
  }
  std::string full = root_ + "/" + std::string(path);
  int wd = ::inotify_add_watch(fd_, full.c_str(), kWatchedEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (wd < 0) {
    if (goneOrReplaced(errno)) return false;  // its parent's watch tells of it
    release();
    return std::nullopt;
  }
  // The same folder gives back its watch; a new or replaced one gets a new watch.
  auto known = wdOf_.find(std::string(path));
  bool fresh = known == wdOf_.end() || known->second != wd;
  watched_.insert(wd);
  remember(wd, path);
  return fresh;
}

std::vector<std::string> contentChangeHint::foldersIn(const std::string& path) const {
  std::vector<std::string> out;
  std::string prefix = path.empty() ? "" : path + "/";
  for (const auto& [folder, wd] : wdOf_) {
    if (folder.size() > prefix.size() && folder.starts_with(prefix) &&
        folder.find('/', prefix.size()) == std::string::npos) {
      out.push_back(folder);
    }
  }
  return out;
}

namespace {

int64_t threadCPUNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

void contentChangeHint::walkStarted() {
  walkStartedCPU_ = threadCPUNanos();
  seen_.clear();
  rootWatched_ = false;
  broken_ = false;
  // Set up afresh whenever it is not: inotify may have been out of watches or instances,
  // or the root missing, on the last walk.
  if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

void contentChangeHint::enterDirectory(int dirFd, std::string_view path) {
  if (fd_ < 0 || broken_) return;
  struct statfs fileSystem {};
  if (::fstatfs(dirFd, &fileSystem) != 0 || !trusted(fileSystem.f_type)) {
    broken_ = true;
    return;
  }
  // The walk follows the root when it is a link, and nothing below it.
  std::string full = root_;
  uint32_t mask = kWatchedEvents | IN_ONLYDIR;
  if (!path.empty()) {
    full.append("/").append(path);
    mask |= IN_DONT_FOLLOW;
  }
  int wd = ::inotify_add_watch(fd_, full.c_str(), mask);
  if (wd < 0) {
    // A directory that went away or was replaced since the walk opened it was reported
    // to its parent's watch; anything else (ENOSPC: the watch limit) leaves a blind spot.
    if (!goneOrReplaced(errno) || path.empty()) broken_ = true;
    return;
  }
  seen_.insert(wd);
  remember(wd, path);
  if (path.empty()) rootWatched_ = true;
}

void contentChangeHint::walkEnded(bool complete) {
  if (fd_ < 0 || !complete || broken_ || !rootWatched_) {
    release();
    return;
  }
  for (int wd : watched_) {
    if (seen_.count(wd) == 0) ::inotify_rm_watch(fd_, wd);
  }
  watched_.swap(seen_);
  seen_.clear();
  // Paths of watches the walk did not meet are stale.
  for (auto it = pathOf_.begin(); it != pathOf_.end();) {
    if (watched_.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (auto w = wdOf_.find(it->second); w != wdOf_.end() && w->second == it->first) wdOf_.erase(w);
    it = pathOf_.erase(it);
  }
  healthy_ = true;
  quietTicks_ = 0;
  reported_ = lost_ = safetyDue_ = false;
  reportedFolders_.clear();
  // The safety net's walks stay within their share of a core however large the tree.
  double walk = static_cast<double>(threadCPUNanos() - walkStartedCPU_);
  double perTick = options_.safetyNetCoreShare *
                   static_cast<double>(std::chrono::nanoseconds(options_.tickInterval).count());
  double ticks = perTick > 0 ? std::ceil(walk / perTick) : 0;
  safetyNetTicks_ = static_cast<int>(std::min(std::max(ticks, double(options_.safetyNetTicks)), 1e6));
}

}  // namespace ozt::devserver
