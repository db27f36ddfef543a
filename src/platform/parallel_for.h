// Runs independent pieces of work on a few threads: the caller's and up to `threads` - 1
// helpers, each taking the next index until none is left.
#pragma once

#include <cstddef>
#include <functional>

namespace ozt {

// Calls fn(i) for every i in [0, n), on up to `threads` threads (at least one: the caller's),
// and returns when every call has returned. fn must be safe to call from several threads.
void ForEachParallel(size_t n, int threads, const std::function<void(size_t)>& fn);

}  // namespace ozt
