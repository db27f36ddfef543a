/*
 * Carries cancellation and deadlines down a chain of contexts. Each derived context has its own
 * state with a link to its parent, and Err walks that chain upwards on every query, so nothing is
 * pushed to children. Termination signals set the root's flag, which reaches each context derived
 * from the root.
 */
#include "platform/context.h"

#include <csignal>
#include <thread>

namespace ozt {

const Error& ErrCanceled() {
  static const Error err = NewError("context canceled");
  return err;
}

const Error& ErrDeadlineExceeded() {
  static const Error err = NewError("context deadline exceeded");
  return err;
}

Context Context::Background() { return Context(std::make_shared<State>()); }

Context& Context::Root() {
  // Never destroyed: a signal may come while the process exits, after static destructors
  // ran, and its handler still sets this context's flag.
  static Context* root = new Context(Background());
  return *root;
}

namespace {
std::atomic<bool>* rootFlag = nullptr;
std::atomic<int> interruptSignal{0};

extern "C" void onTerminationSignal(int signo) {
  int none = 0;
  // Succeeds only while the stored value is 0, so the first signal is the one remembered.
  interruptSignal.compare_exchange_strong(none, signo);
  if (rootFlag != nullptr) rootFlag->store(true);
}
}  // namespace

int Context::InterruptSignal() { return interruptSignal.load(); }

void Context::InstallSignalHandlers() {
  // The pointer must be set before the handlers are installed, or an early signal would find it
  // null and cancel nothing.
  rootFlag = &Root().state_->canceled;
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

Context Context::WithCancel() const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  return Context(std::move(state));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto state = std::make_shared<State>();
  state->parent = state_;
  state->deadline = deadline;
  return Context(std::move(state));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

// Marks this state alone: derived contexts notice at their next query, and the parent is
// unaffected.
void Context::Cancel() const { state_->canceled.store(true); }

std::optional<Error> Context::Err() const {
  // The nearest reason wins: a cancelled child of a timed-out parent reports cancellation.
  auto now = Clock::now();
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->canceled.load()) return ErrCanceled();
    if (s->deadline && now >= *s->deadline) return ErrDeadlineExceeded();
  }
  return std::nullopt;
}

Status Context::Check() const {
  if (auto err = Err()) return Fail(*err);
  return {};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->deadline && (!earliest || *s->deadline < *earliest)) earliest = s->deadline;
  }
  return earliest;
}

// Returns true once the context is done and false when the timeout passes first. It polls, so
// cancellation may be noticed about 10 ms late.
bool Context::Wait(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  constexpr auto step = std::chrono::milliseconds(10);
  while (!Done()) {
    auto now = Clock::now();
    if (now >= until) return false;
    // The last sleep is shortened to the time left: a 25 ms wait sleeps roughly 10, 10 and 5 ms.
    std::this_thread::sleep_for(std::min<Clock::duration>(step, until - now));
  }
  return true;
}

}  // namespace ozt
