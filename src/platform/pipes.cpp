/*
 * Pipe creation reports failure as a returned errno value; the two-step way holds the spawn lock
 * shared until both ends are marked.
 */
#include "platform/pipes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix_fallbacks.h"

namespace ozt::fs {

std::shared_mutex& SpawnLock() {
  static std::shared_mutex lock;
  return lock;
}

int OpenPipe(int fds[2]) {
#ifdef __linux__
  if (!platform::UsePosixFallbacks()) return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
  std::shared_lock hold(SpawnLock());
  if (::pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      // Saved before the closes, which may overwrite errno.
      int err = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      return err;
    }
  }
  return 0;
}

}  // namespace ozt::fs
