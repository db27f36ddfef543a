// The content watcher's change hint: inotify watches on every directory of the content
// tree, put up by the watcher's own walk, that tell a tick whether it needs to walk at all.
// It never decides that something changed, only that a look is due.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

  // When the look that mustLook asked for is due only to events that name their folders
  // (no lost queue, no safety net, a hint that can be trusted): those folders, relative to
  // the root ("" for the root), and the events are taken. Otherwise nothing: walk the tree.
  std::optional<std::vector<std::string>> takeReportedFolders();
  // A look at reported folders meets the folder `path` (open as `dirFd`): watches it, and
  // says whether it is new to the hint (not met before, or replaced since), so that the
  // look reads all of it. Nothing when it cannot be watched: the hint then asks for walks.
  std::optional<bool> watchFolder(int dirFd, std::string_view path);
  // Forgets the folder `path` and every folder below it, gone from the tree.
  void forgetFolder(const std::string& path);
  // The watched folders directly in `path`.
  std::vector<std::string> foldersIn(const std::string& path) const;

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
  void remember(int wd, std::string_view path);

  std::string root_;
  devWatchOptions options_;
  int fd_ = -1;
  bool healthy_ = false;
  int quietTicks_ = 0;
  bool reported_ = false;
  bool lost_ = false;      // the kernel's queue overflowed: where is unknown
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

}  // namespace ozt::devserver
