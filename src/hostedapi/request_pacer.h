// How many requests of one run go to the hosted API at a time, and when they must hold back.
//
// A server that limits the rate refuses what comes too fast (429, or 503 with Retry-After)
// and says how long to wait. One refusal stands for all the requests of the run: every
// request waits out the pause, and the number in flight is halved, so the run settles near
// the pace the server allows instead of being refused again and again. After a run of
// answers without refusal one more request may be in flight, up to a ceiling. Halving
// happens at most once per round: requests already in flight when it happened may be
// refused too, and count as the same refusal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::hostedapi {

class RequestPacer {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int initial = 8;     // requests in flight at the start
    int most = 32;       // never more than this
    int growAfter = 48;  // answers without refusal before one more may be in flight
  };

  RequestPacer();
  explicit RequestPacer(Limits limits);
  RequestPacer(const RequestPacer&) = delete;
  RequestPacer& operator=(const RequestPacer&) = delete;

  // Called when a pause begins or grows longer, with how long it now lasts, on the thread
  // whose request was refused. Set it before the first request.
  using WaitObserver = std::function<void(std::chrono::milliseconds)>;
  void setWaitObserver(WaitObserver observer) { observer_ = std::move(observer); }

  // One request's place among those in flight; given back when dropped. Say how the
  // request went (answered, refused) before dropping it; a slot dropped without a word (a
  // transport failure) changes nothing.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // The server answered without refusing.
    void answered();
    // The server refused and asked for this wait before anything is sent again.
    void refused(std::chrono::milliseconds wait);

   private:
    friend class RequestPacer;
    Slot(RequestPacer* pacer, uint64_t round) : pacer_(pacer), round_(round) {}
    RequestPacer* pacer_;
    uint64_t round_;
  };

  // Waits until no pause holds and fewer requests than the limit are in flight. Fails with
  // the context's error once it is done (at once, also in the middle of a pause), or with
  // the reason given to stop().
  Result<Slot> acquire(Context& ctx);

  // Fails every later acquire with `reason` (the server asked for a wait not worth making).
  void stop(Error reason);

  int inFlightLimit() const;
  int64_t refusals() const;

 private:
  void release(uint64_t round, std::optional<std::chrono::milliseconds> refusal, bool answered);

  const Limits limits_;
  WaitObserver observer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int limit_;
  int inFlight_ = 0;
  int answeredRun_ = 0;
  uint64_t round_ = 0;  // increases with each halving
  int64_t refusals_ = 0;
  Clock::time_point pausedUntil_{};
  std::optional<Error> stopped_;
};

}  // namespace ozt::hostedapi
