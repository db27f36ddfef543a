/*
 * Lets one thread sleep until a registered descriptor is readable or another thread wakes it.
 * NewReadinessSet picks an epoll set with an eventfd, or a poll set with a pipe, behind the same
 * interface. In both, wait fills the list and returns true, while a wake-up or a failure makes it
 * return false. A wake-up is never reset, so it also reaches a wait that starts later.
 */
#include "platform/readiness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#ifdef __linux__
#include <sys/epoll.h>
#include <sys/eventfd.h>
#endif

#include "platform/pipes.h"
#include "platform/posix_fallbacks.h"

namespace ozt::platform {

namespace {

Error setupError() { return NewError(fmt::format("readiness set: {}", std::strerror(errno))); }

#ifdef __linux__
class epollSet final : public ReadinessSet {
 public:
  epollSet(int epoll, int wake) : epoll_(epoll), wake_(wake) {}
  ~epollSet() override {
    ::close(epoll_);
    ::close(wake_);
  }

  bool add(int fd) override {
    epoll_event ev{};
    // Without EPOLLET the set is level-triggered: a descriptor whose input is left unread is
    // reported again by a later wait. EPOLLRDHUP also reports a peer that has shut down its
    // sending side.
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    return ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  void remove(int fd) override { ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr); }

  bool wait(std::vector<int>& ready) override {
    ready.clear();
    // At most 64 events come back per call; with 100 descriptors ready, the others are left for
    // later waits.
    epoll_event events[64];
    while (true) {
      int n = ::epoll_wait(epoll_, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      for (int i = 0; i < n; ++i) {
        // The list may already hold descriptors found before this event, so its contents mean
        // nothing once false is returned.
        if (events[i].data.fd == wake_) return false;
        ready.push_back(events[i].data.fd);
      }
      return true;
    }
  }

  void wake() override {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int epoll_;
  int wake_;
};

Result<std::unique_ptr<ReadinessSet>> newEpollSet() {
  int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return Fail(setupError());
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    // The error text is built from errno, so it must be made before close can change it. Both
    // descriptors are closed by hand here because no epollSet owns them yet.
    Error err = setupError();
    ::close(epoll);
    return Fail(err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &ev) != 0) {
    Error err = setupError();
    ::close(epoll);
    ::close(wake);
    return Fail(err);
  }
  return std::unique_ptr<ReadinessSet>(std::make_unique<epollSet>(epoll, wake));
}
#endif

// The set lives here; each wait copies it into a pollfd array. A change to the set writes
// a byte to the pipe, so a poll() that waits with the old array returns and takes the new
// one (a removed descriptor may be closed and its number reused right after remove).
class pollSet final : public ReadinessSet {
 public:
  pollSet(int readEnd, int writeEnd) : read_(readEnd), write_(writeEnd) {}
  ~pollSet() override {
    ::close(read_);
    ::close(write_);
  }

  bool add(int fd) override {
    {
      std::lock_guard lock(mu_);
      // A duplicate is refused without a poke, as the set has not changed; epoll likewise rejects
      // a second add.
      if (!fds_.insert(fd).second) return false;
    }
    poke();
    return true;
  }

  void remove(int fd) override {
    {
      std::lock_guard lock(mu_);
      if (fds_.erase(fd) == 0) return;
    }
    poke();
  }

  bool wait(std::vector<int>& ready) override {
    ready.clear();
    std::vector<pollfd> polled;
    while (true) {
      polled.clear();
      // The pipe always takes slot 0, so the registered descriptors start at index 1.
      polled.push_back({read_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
      }
      if (woken_.load()) return false;
      int n = ::poll(polled.data(), polled.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (polled[0].revents != 0) {
        char drained[256];
        // Emptying the pipe merges many pokes into one new copy of the set. The loop ends when the
        // non-blocking read finds nothing left.
        while (::read(read_, drained, sizeof drained) > 0) {
        }
        if (woken_.load()) return false;
        continue;  // the set changed: poll the new one
      }
      for (size_t i = 1; i < polled.size(); ++i) {
        // POLLNVAL: closed since the copy; the byte of its removal is on its way.
        if ((polled[i].revents & ~POLLNVAL) != 0) ready.push_back(polled[i].fd);
      }
      if (!ready.empty()) return true;
    }
  }

  void wake() override {
    // The flag is set before the byte is written, so a wait that drains the byte is sure to see
    // the flag.
    woken_.store(true);
    poke();
  }

 private:
  void poke() {
    char byte = 0;
    (void)!::write(write_, &byte, 1);  // a full pipe is already readable
  }

  int read_;
  int write_;
  std::mutex mu_;
  std::unordered_set<int> fds_;
  std::atomic<bool> woken_{false};
};

Result<std::unique_ptr<ReadinessSet>> newPollSet() {
  int fds[2];
  if (int err = fs::OpenPipe(fds); err != 0) {
    // OpenPipe returns the error value, while setupError reads errno.
    errno = err;
    return Fail(setupError());
  }
  // Both ends must not block: the read end so that draining can finish, the write end so that a
  // poke on a full pipe returns at once.
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ReadinessSet>(std::make_unique<pollSet>(fds[0], fds[1]));
}

}  // namespace

Result<std::unique_ptr<ReadinessSet>> NewReadinessSet() {
#ifdef __linux__
  if (!UsePosixFallbacks()) return newEpollSet();
#endif
  return newPollSet();
}

}  // namespace ozt::platform
