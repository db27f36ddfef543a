// The image work of a fulfilment: decode each source once, then crop, scale and encode all
// of its derivatives, on every core, with the decoded sources alive at any time bounded.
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
};

struct RenderStats {
  int Decoded = 0;
  int Encoded = 0;
  // The most bytes of decoded source pixels held at one time.
  size_t PeakSourceBytes = 0;
};

// Receives each encoded derivative, from any worker thread, as soon as it is ready.
using DerivativeSink =
    std::function<Status(size_t source, size_t job, std::string&& webp)>;

// Runs every job. On failure, the error is the one a serial run in batch order would have
// met first; jobs after it may or may not have reached the sink.
Result<RenderStats> RenderDerivatives(Context& ctx, const std::vector<SourceBatch>& batches,
                                      const RenderOptions& options, const DerivativeSink& sink);

// The largest shrink on load (1, 2, 4 or 8) that leaves every crop of a sw x sh source at
// least as large as its derivative.
int maxShrinkFor(int sw, int sh, const std::vector<DerivativeJob>& jobs);

}  // namespace ozt::derivative
