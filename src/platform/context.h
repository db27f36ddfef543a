// Cancellation and deadlines.
//
// A Context is a handle to shared state; copies see the same cancellation. A child made
// with WithCancel/WithTimeout is done when it is cancelled, when its deadline passes, or
// when any ancestor is done. Waiting is by polling (Wait), which keeps the signal handler
// trivial: it only flips an atomic flag of the root.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace ozt {

// "context canceled" and "context deadline exceeded".
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never done on its own.
  static Context Background();
  // The process's root context: cancelled by SIGINT, SIGTERM and SIGHUP once
  // InstallSignalHandlers ran.
  static Context& Root();
  static void InstallSignalHandlers();
  // The SIGINT or SIGTERM that cancelled the root context, or 0 when none arrived.
  static int InterruptSignal();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  void Cancel() const;
  bool Done() const { return Err().has_value(); }
  // The reason this context is done, or nothing while it is live.
  std::optional<Error> Err() const;
  // Ok while live, else the reason as a failed status.
  Status Check() const;
  std::optional<Clock::time_point> Deadline() const;
  // Sleeps until the context is done or `timeout` passed; returns whether it is done.
  bool Wait(Clock::duration timeout) const;

 private:
  struct State {
    std::shared_ptr<const State> parent;
    std::atomic<bool> canceled{false};
    std::optional<Clock::time_point> deadline;
  };
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace ozt
