/*
 * Measures how much stack the calling thread has left and starts threads with a chosen stack size.
 * Start hands the function to trampoline through a raw pointer, and running_ records whether a
 * thread is still to be joined by join(), a move assignment or the destructor.
 */
#include "platform/stack.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include <fmt/format.h>

namespace ozt::stack {

namespace {

// The lowest usable address of the calling thread's stack, found once per thread.
uintptr_t stackLow() {
  thread_local uintptr_t low = [] {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return uintptr_t{0};
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return reinterpret_cast<uintptr_t>(addr);
#else
    // No portable way to ask for the running thread's stack: unknown.
    return uintptr_t{0};
#endif
  }();
  return low;
}

void* trampoline(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  (*fn)();
  return nullptr;
}

}  // namespace

bool RoomLeft() {
  uintptr_t low = stackLow();
  if (low == 0) return true;  // unknown: trust the parser's nesting limit
  auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // The first test keeps the unsigned subtraction from wrapping. With low at 0x100000, `here` must
  // lie above 0x140000.
  return here > low && here - low > kWalkReserve;
}

Error TooDeep(std::string_view what) { return NewError(fmt::format("{} nests too deeply", what)); }

Result<WorkerThread> WorkerThread::Start(std::function<void()> fn, size_t stackSize) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize);
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  WorkerThread out;
  int rc = pthread_create(&out.thread_, &attr, &trampoline, owned.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return Fail(Errorf("start thread: {}", std::strerror(rc)));
  // Once the thread exists, trampoline deletes the function; until then `owned` does, which covers
  // a failed start.
  owned.release();
  out.running_ = true;
  return out;
}

WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), running_(std::exchange(other.running_, false)) {}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
  if (this != &other) {
    // The thread held so far is joined before its handle is overwritten, so an assignment can
    // block.
    join();
    thread_ = other.thread_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

WorkerThread::~WorkerThread() { join(); }

void WorkerThread::join() {
  if (running_) pthread_join(thread_, nullptr);
  running_ = false;
}

}  // namespace ozt::stack
