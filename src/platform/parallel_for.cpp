/*
 * Indexes are handed out by one shared atomic counter, so a slow call holds up only its own
 * thread.
 */
#include "platform/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace ozt {

void ForEachParallel(size_t n, int threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto loop = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::vector<std::thread> helpers;
  // The caller counts as one thread: n = 3 with threads = 8 starts 2 helpers, n = 0 none.
  size_t extra = std::min(n, static_cast<size_t>(std::max(threads, 1))) - (n > 0 ? 1 : 0);
  helpers.reserve(extra);
  for (size_t t = 0; t < extra; ++t) helpers.emplace_back(loop);
  loop();
  for (auto& h : helpers) h.join();
}

}  // namespace ozt
