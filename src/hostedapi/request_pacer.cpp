/*
 * Lets a bounded number of requests run at once and adapts that bound to the server's answers. A
 * request takes a Slot from acquire and reports through it once; release then updates the shared
 * counters under the mutex and wakes the waiting threads. A Slot points back at its pacer, so the
 * pacer must outlive it.
 */
#include "hostedapi/request_pacer.h"

#include <algorithm>

namespace ozt::hostedapi {

RequestPacer::RequestPacer() : RequestPacer(Limits{}) {}

// Bad limits are raised, not rejected: initial 8 with most 4 gives a ceiling of 8, and zeros
// become 1, so a request can always start.
RequestPacer::RequestPacer(Limits limits)
    : limits_{std::max(limits.initial, 1), std::max({limits.most, limits.initial, 1}),
              std::max(limits.growAfter, 1)},
      limit_(limits_.initial) {}

RequestPacer::Slot::Slot(Slot&& other) noexcept : pacer_(other.pacer_), round_(other.round_) {
  // Without this the moved-from slot would give the same place back a second time.
  other.pacer_ = nullptr;
}

RequestPacer::Slot::~Slot() {
  if (pacer_ != nullptr) pacer_->release(round_, std::nullopt, false);
}

void RequestPacer::Slot::answered() {
  if (pacer_ == nullptr) return;
  pacer_->release(round_, std::nullopt, true);
  pacer_ = nullptr;
}

void RequestPacer::Slot::refused(std::chrono::milliseconds wait) {
  if (pacer_ == nullptr) return;
  pacer_->release(round_, wait, false);
  pacer_ = nullptr;
}

Result<RequestPacer::Slot> RequestPacer::acquire(Context& ctx) {
  std::unique_lock lock(mu_);
  while (true) {
    if (stopped_) return Fail(*stopped_);
    if (auto err = ctx.Err()) return Fail(*err);
    const auto now = Clock::now();
    if (now >= pausedUntil_ && inFlight_ < limit_) break;
    // Short steps, so a cancelled context ends the wait at once.
    auto until = now + std::chrono::milliseconds(50);
    if (now < pausedUntil_) until = std::min(until, pausedUntil_);
    changed_.wait_until(lock, until);
  }
  ++inFlight_;
  // The slot remembers the current round, so that release can tell a new refusal from one already
  // accounted for.
  return Slot(this, round_);
}

void RequestPacer::release(uint64_t round, std::optional<std::chrono::milliseconds> refusal,
                           bool answered) {
  std::optional<std::chrono::milliseconds> pause;
  {
    std::lock_guard lock(mu_);
    --inFlight_;
    if (refusal) {
      ++refusals_;
      answeredRun_ = 0;
      const auto until = Clock::now() + *refusal;
      // A shorter wait never cuts a running pause: with 5 s left, a refusal asking for 2 s changes
      // nothing here.
      if (until > pausedUntil_) {
        pausedUntil_ = until;
        pause = *refusal;
      }
      // Requests sent before the last halving were refused for the same excess.
      if (round == round_) {
        limit_ = std::max(1, limit_ / 2);
        ++round_;
      }
    } else if (answered && ++answeredRun_ >= limits_.growAfter) {
      answeredRun_ = 0;
      limit_ = std::min(limit_ + 1, limits_.most);
    }
  }
  changed_.notify_all();
  // Called after the mutex is released, so the observer may call inFlightLimit or refusals without
  // a deadlock.
  if (pause && observer_) observer_(*pause);
}

void RequestPacer::stop(Error reason) {
  {
    std::lock_guard lock(mu_);
    // The first reason stays; later calls do not replace it.
    if (!stopped_) stopped_ = std::move(reason);
  }
  changed_.notify_all();
}

int RequestPacer::inFlightLimit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

int64_t RequestPacer::refusals() const {
  std::lock_guard lock(mu_);
  return refusals_;
}

}  // namespace ozt::hostedapi
