// The image work of a build: decode each source once, then crop, scale and encode all of its
// derivatives, on every core, with the decoded source pixels held at any time bounded by a
// byte budget.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::derivative {

struct DerivativeJob {
  int Width = 0;
  int Height = 0;
  // Order of the failure to report: among failed jobs the lowest rank wins (ties: batch
  // order). A build ranks each job by the first payload that needs it.
  size_t Rank = 0;
};

struct SourceBatch {
  // Names the source in "decode %s: %w".
  std::string Name;
  // Reads the source's bytes; its errors are passed up unchanged.
  std::function<Result<std::string>(Context&)> Load;
  // Wraps a failure to load or decode (the planner names the asset); identity when empty.
  std::function<Error(Error)> WrapLoadError;
  std::vector<DerivativeJob> Jobs;
};

struct RenderOptions {
  float Quality = 82;
  // Worker threads including the caller's; 0 means one per core.
  int Threads = 0;
  // Decoded sources alive at once; 0 means one more than the threads.
  int MaxLiveSources = 0;
  // Bytes of decoded source pixels held at once, counted from each file's header before its
  // pixels are allocated (what its decoder really takes: see imaging::DecodeMemory); 0 means
  // kDefaultSourceBudget. A source larger than the budget is still decoded, alone.
  size_t MaxSourceBytes = 0;
  // Called once per source decoded, from the worker that decoded it.
  std::function<void()> OnDecoded;
  // Receives the rank of the failure reported, when given.
  size_t* FailedRank = nullptr;
};

inline constexpr size_t kDefaultSourceBudget = size_t{512} << 20;

struct RenderStats {
  int Decoded = 0;
  int Encoded = 0;
  // The most bytes of decoded source pixels held at one time.
  size_t PeakSourceBytes = 0;
};

// Receives each encoded derivative, from any worker thread, as soon as it is ready.
using DerivativeSink =
    std::function<Status(size_t source, size_t job, std::string&& webp)>;

// Runs every job. On failure, the error is that of the failed job with the lowest rank (a
// failed decode counts with the lowest rank of its jobs), ties broken by batch order: every
// job ranked below the reported one was run. Jobs ranked higher may or may not have reached
// the sink. A derivative wider than its decoded source is refused, whatever the record of
// the source said.
Result<RenderStats> RenderDerivatives(Context& ctx, const std::vector<SourceBatch>& batches,
                                      const RenderOptions& options, const DerivativeSink& sink);

// The largest shrink on load (1, 2, 4 or 8) that leaves every crop of a sw x sh source at
// least as large as its derivative.
int maxShrinkFor(int sw, int sh, const std::vector<DerivativeJob>& jobs);

}  // namespace ozt::derivative
