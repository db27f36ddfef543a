// Stack budget of the walks over input. Documents nest at most 1000 levels (the JSON parser's
// limit), and every recursive walk over a document, a schema or a reference chain checks
// before each level that its thread has more than kWalkReserve of stack left, failing with an
// error otherwise: deep input ends a command with a message, never with a stack overflow,
// whatever the thread and the build (sanitizers make frames several times larger).
// Threads that run such walks (the content build's workers) get kWorkerStackSize, enough for
// the deepest input in every build; the main thread has what the system gives it (8 MB on
// Linux by default, enough for an optimised build).
#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>

#include "platform/error.h"

namespace ozt::stack {

inline constexpr size_t kWorkerStackSize = 64 << 20;
inline constexpr size_t kWalkReserve = 256 << 10;

// Whether the calling thread has more than kWalkReserve of stack left below this call.
bool RoomLeft();

// The error of a walk that stopped for want of stack: "%s nests too deeply" (what it walks).
Error TooDeep(std::string_view what);

// A thread with kWorkerStackSize of stack.
class WorkerThread {
 public:
  // Starts `fn`; an error when the system refuses another thread.
  static Result<WorkerThread> Start(std::function<void()> fn, size_t stackSize = kWorkerStackSize);
  WorkerThread() = default;
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&& other) noexcept;
  WorkerThread(const WorkerThread&) = delete;
  ~WorkerThread();  // joins

  void join();

 private:
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace ozt::stack
