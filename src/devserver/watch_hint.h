// The content watcher's change hint: what tells a tick whether it needs to walk the content
// tree at all. It never decides that something changed, only that a look is due. Two kinds:
// the kernel's (a watch on every directory of the tree, put up by the watcher's own walk;
// where the system has a change queue) and polling (every tick looks; everywhere).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/refresh.h"

namespace ozt::devserver {

class contentChangeHint : public devWalkObserver {
 public:
  ~contentChangeHint() override = default;

  // "kernel" or "polling".
  virtual std::string_view kind() const = 0;

  // Whether this tick must walk: the hint is not set up or cannot be trusted, the kernel
  // reported something under the tree since the last walk, or the safety-net walk is due.
  // Reads the pending events without blocking.
  virtual bool mustLook() = 0;

  // Whether the kernel reported something under the tree since the last walk; false while
  // the hint is not set up. Reads the pending events without blocking.
  virtual bool reported() = 0;

  // When the look that mustLook asked for is due only to events that name their folders
  // (no lost queue, no safety net, a hint that can be trusted): those folders, relative to
  // the root ("" for the root), and the events are taken. Otherwise nothing: walk the tree.
  virtual std::optional<std::vector<std::string>> takeReportedFolders() = 0;
  // A look at reported folders meets the folder `path` (open as `dirFd`): watches it, and
  // says whether it is new to the hint (not met before, or replaced since), so that the
  // look reads all of it. Nothing when it cannot be watched: the hint then asks for walks.
  virtual std::optional<bool> watchFolder(int dirFd, std::string_view path) = 0;
  // Forgets the folder `path` and every folder below it, gone from the tree.
  virtual void forgetFolder(const std::string& path) = 0;
  // The watched folders directly in `path`.
  virtual std::vector<std::string> foldersIn(const std::string& path) const = 0;

  // Whether the last walk left a hint that quiet ticks may rely on.
  virtual bool healthy() const = 0;
};

// The kernel's hint where the system has a change queue (platform/dir_changes.h), else
// polling.
std::unique_ptr<contentChangeHint> newContentChangeHint(std::string root, devWatchOptions options);

// Every tick looks and nothing is ever reported: the watcher walks the tree each time.
std::unique_ptr<contentChangeHint> newPollingChangeHint();

// Watches from the walks, through the kernel's change queue.
std::unique_ptr<contentChangeHint> newKernelChangeHint(std::string root, devWatchOptions options);

}  // namespace ozt::devserver
