// The kernel's change hint keeps one change queue with a watch on every directory the last
// whole walk entered. The walk adds a directory's watch before it reads the directory, and
// the tick drains the events before it decides, so no change falls between the two: it is
// either read by a walk or waiting in the queue. An event names the directory whose entries
// changed, so the watcher looks at just those directories (a walk of 100,000 files takes
// hundreds of milliseconds, a look at one directory next to nothing); a lost queue, the
// safety net or a hint that cannot be trusted makes the look a whole walk.
//
// Watches are kept by identity, not by path: adding a watch for a folder already watched
// returns the same number, so a renamed directory keeps its watch, and after each whole
// walk the watches it did not meet (directories moved out of the tree) are removed.
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "devserver/watch_hint.h"
#include "platform/dir_changes.h"

namespace ozt::devserver {

namespace {

bool goneOrReplaced(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

class kernelChangeHint final : public contentChangeHint {
 public:
  kernelChangeHint(std::string root, devWatchOptions options)
      : root_(std::move(root)), options_(std::move(options)) {}

  std::string_view kind() const override { return "kernel"; }
  bool mustLook() override;
  bool reported() override;
  std::optional<std::vector<std::string>> takeReportedFolders() override;
  std::optional<bool> watchFolder(int dirFd, std::string_view path) override;
  void forgetFolder(const std::string& path) override;
  std::vector<std::string> foldersIn(const std::string& path) const override;
  bool healthy() const override { return healthy_; }

  void walkStarted() override;
  void enterDirectory(int dirFd, std::string_view path) override;
  void walkEnded(bool complete) override;

 private:
  bool trusted(int dirFd) const {
    return platform::ReportsEveryChange(dirFd, options_.trustedFileSystems);
  }
  // Drops the queue and every watch with it: ticks poll until a walk sets the hint up again.
  void release();
  // Reads the pending events; false when the queue broke (and was released).
  bool drain();
  void remember(int wd, std::string_view path);

  std::string root_;
  devWatchOptions options_;
  std::unique_ptr<platform::DirChangeQueue> queue_;
  std::vector<platform::DirChangeQueue::Event> events_;
  bool healthy_ = false;
  int quietTicks_ = 0;
  bool reported_ = false;
  bool lost_ = false;  // the kernel's queue overflowed: where is unknown
  bool safetyDue_ = false;
  std::unordered_set<std::string> reportedFolders_;
  // The watched folders' paths by watch, and the other way round. A watch follows its
  // folder when it moves; the look at the new parent records the new path.
  std::unordered_map<int, std::string> pathOf_;
  std::unordered_map<std::string, int> wdOf_;
  // Quiet ticks before the safety-net walk, from the CPU time of the last whole walk.
  int safetyNetTicks_ = 0;
  int64_t walkStartedCPU_ = 0;
  // Watches of the directories the last whole walk entered; events of any other are stale.
  std::unordered_set<int> watched_;
  // The walk in progress: the watches it met, whether the root is among them, and whether
  // a directory could not be watched or lies on a file system the hint cannot trust.
  std::unordered_set<int> seen_;
  bool rootWatched_ = false;
  bool broken_ = false;
};

int64_t threadCPUNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void kernelChangeHint::release() {
  queue_.reset();
  healthy_ = false;
  watched_.clear();
  pathOf_.clear();
  wdOf_.clear();
  reportedFolders_.clear();
}

void kernelChangeHint::remember(int wd, std::string_view path) {
  if (auto old = pathOf_.find(wd); old != pathOf_.end() && wdOf_[old->second] == wd) {
    wdOf_.erase(old->second);
  }
  pathOf_[wd] = std::string(path);
  wdOf_[std::string(path)] = wd;
}

void kernelChangeHint::forgetFolder(const std::string& path) {
  std::string below = path + "/";
  for (auto it = wdOf_.begin(); it != wdOf_.end();) {
    if (it->first == path || it->first.starts_with(below)) {
      // A folder moved within the tree was met at its new place already and has its new
      // path; one still known by the old path has left the tree, and its events say nothing.
      queue_->unwatch(it->second);
      watched_.erase(it->second);
      pathOf_.erase(it->second);
      it = wdOf_.erase(it);
    } else {
      ++it;
    }
  }
}

bool kernelChangeHint::drain() {
  events_.clear();
  if (!queue_->drain(events_)) {  // the queue broke: poll from here on
    release();
    return false;
  }
  for (const auto& event : events_) {
    // A lost queue says nothing of where; an event of a watch the last walk did not meet
    // (one it removed, of a directory moved out of the tree) says nothing of the tree.
    if (event.lost) {
      reported_ = lost_ = true;
    } else if (watched_.count(event.id) != 0) {
      reported_ = true;
      if (auto path = pathOf_.find(event.id); path != pathOf_.end()) {
        reportedFolders_.insert(path->second);
      } else {
        lost_ = true;
      }
    }
  }
  return true;
}

bool kernelChangeHint::reported() { return healthy_ && drain() && reported_; }

bool kernelChangeHint::mustLook() {
  if (!healthy_ || !drain()) return true;
  if (reported_) return true;
  safetyDue_ = ++quietTicks_ >= safetyNetTicks_;
  return safetyDue_;
}

std::optional<std::vector<std::string>> kernelChangeHint::takeReportedFolders() {
  if (!healthy_ || lost_ || safetyDue_ || !reported_) return std::nullopt;
  std::vector<std::string> folders(reportedFolders_.begin(), reportedFolders_.end());
  reportedFolders_.clear();
  reported_ = false;
  return folders;
}

std::optional<bool> kernelChangeHint::watchFolder(int dirFd, std::string_view path) {
  if (!healthy_) return std::nullopt;
  if (!trusted(dirFd)) {
    release();
    return std::nullopt;
  }
  int wd = queue_->watch(root_ + "/" + std::string(path), false);
  if (wd < 0) {
    if (goneOrReplaced(-wd)) return false;  // its parent's watch tells of it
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

std::vector<std::string> kernelChangeHint::foldersIn(const std::string& path) const {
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

void kernelChangeHint::walkStarted() {
  walkStartedCPU_ = threadCPUNanos();
  seen_.clear();
  rootWatched_ = false;
  broken_ = false;
  // Set up afresh whenever it is not: the kernel may have been out of watches or queues,
  // or the root missing, on the last walk.
  if (!queue_) queue_ = platform::NewDirChangeQueue();
}

void kernelChangeHint::enterDirectory(int dirFd, std::string_view path) {
  if (!queue_ || broken_) return;
  if (!trusted(dirFd)) {
    broken_ = true;
    return;
  }
  // The walk follows the root when it is a link, and nothing below it.
  std::string full = root_;
  if (!path.empty()) full.append("/").append(path);
  int wd = queue_->watch(full, path.empty());
  if (wd < 0) {
    // A directory that went away or was replaced since the walk opened it was reported
    // to its parent's watch; anything else (ENOSPC: the watch limit) leaves a blind spot.
    if (!goneOrReplaced(-wd) || path.empty()) broken_ = true;
    return;
  }
  seen_.insert(wd);
  remember(wd, path);
  if (path.empty()) rootWatched_ = true;
}

void kernelChangeHint::walkEnded(bool complete) {
  if (!queue_ || !complete || broken_ || !rootWatched_) {
    release();
    return;
  }
  for (int wd : watched_) {
    if (seen_.count(wd) == 0) queue_->unwatch(wd);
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
  safetyNetTicks_ =
      static_cast<int>(std::min(std::max(ticks, double(options_.safetyNetTicks)), 1e6));
}

}  // namespace

std::unique_ptr<contentChangeHint> newKernelChangeHint(std::string root, devWatchOptions options) {
  return std::make_unique<kernelChangeHint>(std::move(root), std::move(options));
}

}  // namespace ozt::devserver
