// Waiting, on one thread, for any of many sockets to have something to read (or to have
// ended), and for a wake-up from another thread that ends the waiting. Linux keeps the set
// in the kernel (epoll) and wakes through an eventfd; the POSIX way hands the whole set to
// poll() on each wait and wakes through a pipe of its own, which also tells a waiting
// poll() that the set changed.
#pragma once

#include <memory>
#include <vector>

#include "platform/error.h"

namespace ozt::platform {

class ReadinessSet {
 public:
  virtual ~ReadinessSet() = default;
  // Watches `fd` until it is removed; false when it cannot be watched. Safe from any thread.
  virtual bool add(int fd) = 0;
  // Stops watching `fd`; call before the descriptor is closed. Safe from any thread.
  virtual void remove(int fd) = 0;
  // Blocks until watched descriptors can be read without blocking (data, their end, or an
  // error) and puts them in `ready`; false once wake() was called, then and ever after.
  virtual bool wait(std::vector<int>& ready) = 0;
  // Ends the current and every later wait. Safe from any thread.
  virtual void wake() = 0;
};

Result<std::unique_ptr<ReadinessSet>> NewReadinessSet();

}  // namespace ozt::platform
