// Workers take the next index from a shared counter, but never more than the window ahead
// of the index being delivered; each finished read lands in its slot. The calling thread
// waits for the slot it must deliver next, so delivery order is list order no matter which
// read finishes first. Stopping (a failure delivered, or the caller's context done) cancels
// a child context that the reads run under, which aborts requests in flight.
#include "platform/ordered_reads.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace ozt {

Status ReadInOrder(Context& ctx, const std::vector<std::string>& paths, const OrderedReader& read,
                   const OrderedReceiver& receive, const OrderedReadOptions& options) {
  const size_t count = paths.size();
  const size_t parallelism = static_cast<size_t>(std::max(options.Parallelism, 1));
  const size_t window = options.Window > 0 ? static_cast<size_t>(options.Window) : 4 * parallelism;
  if (parallelism == 1 || count <= 1) {
    for (const std::string& path : paths) {
      if (auto live = ctx.Check(); !live) return live;
      if (auto ok = receive(path, read(ctx, path)); !ok) return ok;
    }
    return {};
  }

  Context reads = ctx.WithCancel();
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::optional<Result<std::string>>> slots;  // slots[i - delivered]
  size_t delivered = 0;
  size_t next = 0;
  bool stopping = false;

  auto worker = [&] {
    std::unique_lock lock(mu);
    while (true) {
      changed.wait(lock, [&] { return stopping || next >= count || next < delivered + window; });
      if (stopping || next >= count) return;
      size_t i = next++;
      lock.unlock();
      Context mine = reads;
      Result<std::string> bytes = read(mine, paths[i]);
      lock.lock();
      if (i >= delivered) slots[i - delivered].emplace(std::move(bytes));
      changed.notify_all();
    }
  };

  {
    std::lock_guard lock(mu);
    slots.resize(std::min(count, window));
  }
  std::vector<std::thread> workers;
  size_t spawn = std::min(parallelism, count);
  workers.reserve(spawn);
  for (size_t w = 0; w < spawn; ++w) workers.emplace_back(worker);

  Status outcome;
  for (size_t i = 0; i < count; ++i) {
    std::optional<Result<std::string>> bytes;
    {
      std::unique_lock lock(mu);
      // Poll the caller's context too, so a cancel stops the wait even with reads stuck.
      while (!slots.front().has_value()) {
        if (ctx.Done()) break;
        changed.wait_for(lock, std::chrono::milliseconds(100));
      }
      if (!slots.front().has_value()) {
        outcome = ctx.Check();
        break;
      }
      bytes = std::move(slots.front());
      slots.pop_front();
      ++delivered;
      if (delivered + slots.size() < count) slots.emplace_back();
      changed.notify_all();
    }
    outcome = receive(paths[i], std::move(*bytes));
    if (!outcome) break;
  }

  {
    std::lock_guard lock(mu);
    stopping = true;
  }
  reads.Cancel();
  changed.notify_all();
  for (auto& t : workers) t.join();
  return outcome;
}

}  // namespace ozt
