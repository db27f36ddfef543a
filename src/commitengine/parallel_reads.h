// Reads many files of one ref with a bounded number of reads in flight, while the caller
// sees them one by one in the order it listed them, exactly as a loop of ReadFile calls
// would: the same bytes, and the same first failure.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commitengine/engine.h"

namespace ozt::commitengine {

// Receives each path with its ReadFile result, in list order. A failed Status stops the
// whole read and is what ReadFilesInOrder returns.
using FileReceiver = std::function<Status(const std::string& path, Result<std::string> bytes)>;

struct ParallelReadOptions {
  int Parallelism = 8;  // reads in flight at most (1: one after the other)
  int Window = 0;       // how far reads may run ahead of delivery; 0: 4 x Parallelism
};

// Calls engine.ReadFile(ctx, repoID, ref, path) for every path and hands each result to
// `receive` in the order of `paths`, on the calling thread. Reads of later paths that are
// under way when delivery stops are cancelled and their results dropped, so what the
// receiver saw, and the Status returned, match a sequential loop that stops at the first
// failure. Memory stays bounded by the window, whatever the number of paths.
Status ReadFilesInOrder(Context& ctx, const Engine& engine, std::string_view repoID, std::string_view ref,
                        const std::vector<std::string>& paths, const FileReceiver& receive,
                        const ParallelReadOptions& options = {});

}  // namespace ozt::commitengine
