// Being told by the kernel that the entries of a folder changed, so that a watcher need not
// walk a tree to learn that nothing did. Linux has inotify; elsewhere (or with the POSIX
// ways forced) there is no queue, and a watcher polls.
//
// A watch belongs to a folder, not to its path: watching a folder already watched gives
// back the same number, and a watch follows its folder when it moves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ozt::platform {

class DirChangeQueue {
 public:
  virtual ~DirChangeQueue() = default;

  // Watches the folder at `path` for every change of its entries (made, removed, renamed,
  // written, touched) and for itself going away or moving. With `followLink` a link at
  // `path` itself is followed; below it nothing is. Returns the watch's number (0 or more),
  // or minus the errno value of the failure (ENOSPC: out of watches).
  virtual int watch(const std::string& path, bool followLink) = 0;
  virtual void unwatch(int id) = 0;

  struct Event {
    int id = -1;        // the watch whose folder changed
    bool lost = false;  // events were lost; which folders changed is unknown
  };
  // Appends the pending events to `events` without blocking; false when the queue broke
  // (then it tells nothing more).
  virtual bool drain(std::vector<Event>& events) = 0;
};

// A new queue, or nothing where there is none: no such facility on this system, the POSIX
// ways forced, or the kernel out of queues.
std::unique_ptr<DirChangeQueue> NewDirChangeQueue();

// Whether the file system of the folder open at `dirFd` reports every change through the
// queue: a local file system whose every write goes through this kernel. `trusted` lists
// the file systems by their statfs f_type instead of the built-in list (for tests).
bool ReportsEveryChange(int dirFd, const std::optional<std::vector<int64_t>>& trusted);

}  // namespace ozt::platform
