#include "platform/dir_changes.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#ifdef __linux__
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#endif

#include "platform/posix_fallbacks.h"

namespace ozt::platform {

#ifdef __linux__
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

class inotifyQueue final : public DirChangeQueue {
 public:
  explicit inotifyQueue(int fd) : fd_(fd) {}
  ~inotifyQueue() override { ::close(fd_); }

  int watch(const std::string& path, bool followLink) override {
    uint32_t mask = kWatchedEvents | IN_ONLYDIR | (followLink ? 0 : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(fd_, path.c_str(), mask);
    return wd >= 0 ? wd : -errno;
  }

  void unwatch(int id) override { ::inotify_rm_watch(fd_, id); }

  bool drain(std::vector<Event>& events) override {
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
          events.push_back({-1, true});
        } else {
          events.push_back({event->wd, false});
        }
      }
    }
  }

 private:
  int fd_;
};

}  // namespace
#endif

std::unique_ptr<DirChangeQueue> NewDirChangeQueue() {
#ifdef __linux__
  if (!UsePosixFallbacks()) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0) return std::make_unique<inotifyQueue>(fd);
  }
#endif
  return nullptr;
}

bool ReportsEveryChange(int dirFd, const std::optional<std::vector<int64_t>>& trusted) {
#ifdef __linux__
  struct statfs fileSystem {};
  if (::fstatfs(dirFd, &fileSystem) != 0) return false;
  const auto& list = trusted ? *trusted : kLocalFileSystems;
  // f_type is a signed word whose width varies; magic numbers are 32 bits.
  return std::any_of(list.begin(), list.end(), [&](int64_t magic) {
    return static_cast<uint32_t>(magic) == static_cast<uint32_t>(fileSystem.f_type);
  });
#else
  (void)dirFd;
  (void)trusted;
  return false;
#endif
}

}  // namespace ozt::platform
