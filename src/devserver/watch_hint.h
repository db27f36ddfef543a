// The content watcher's change hint: inotify watches on every directory of the content
// tree, put up by the watcher's own walk, that tell a tick whether it needs to walk at all.
// It never decides that something changed, only that a look is due.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "devserver/refresh.h"

namespace ozt::devserver {

class contentChangeHint final : public devWalkObserver {
 public:
  contentChangeHint(std::string root, devWatchOptions options);
  ~contentChangeHint() override;
  contentChangeHint(const contentChangeHint&) = delete;
  contentChangeHint& operator=(const contentChangeHint&) = delete;

  // Whether this tick must walk: the hint is not set up or cannot be trusted, the kernel
  // reported something under the tree since the last walk, or the safety-net walk is due.
  // Reads the pending events without blocking.
  bool mustLook();

  // Whether the kernel reported something under the tree since the last walk; false while
  // the hint is not set up. Reads the pending events without blocking.
  bool reported();

  // Whether the last walk left a hint that quiet ticks may rely on.
  bool healthy() const { return healthy_; }

  // The walk tells the hint of the tree's directories and how it ended.
  void walkStarted() override;
  void enterDirectory(int dirFd, std::string_view path) override;
  void walkEnded(bool complete) override;

 private:
  bool trusted(int64_t fileSystem) const;
  // Drops the inotify instance and every watch with it: ticks poll until a walk sets the
  // hint up again.
  void release();
  // Reads the pending events; false when the instance broke (and was released).
  bool drain();

  std::string root_;
  devWatchOptions options_;
  int fd_ = -1;
  bool healthy_ = false;
  int quietTicks_ = 0;
  bool reported_ = false;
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

}  // namespace ozt::devserver
