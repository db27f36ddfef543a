/*
 * Binds ReadInOrder to Engine::ReadFile: each read runs under the context ReadInOrder hands to the
 * lambda, not the caller's `ctx`, and the lambda borrows its arguments by reference.
 */
#include "commitengine/parallel_reads.h"

#include "platform/ordered_reads.h"

namespace ozt::commitengine {

Status ReadFilesInOrder(Context& ctx, const Engine& engine, std::string_view repoID, std::string_view ref,
                        const std::vector<std::string>& paths, const FileReceiver& receive,
                        const ParallelReadOptions& options) {
  return ReadInOrder(
      ctx, paths, [&](Context& readCtx, const std::string& path) { return engine.ReadFile(readCtx, repoID, ref, path); },
      receive, {.Parallelism = options.Parallelism, .Window = options.Window});
}

}  // namespace ozt::commitengine
