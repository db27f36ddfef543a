// PayloadTransformer: rewrites each compiled payload before it is validated and written
// (the local derivative transformer turns asset demands into image records).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::contentbuild {

// Work a transformer left for later that failed: `payload` counts the transform calls
// before the one whose work failed.
struct DeferredFailure {
  size_t payload = 0;
  Error cause;
};

class PayloadTransformer {
 public:
  virtual ~PayloadTransformer() = default;
  // `owner` is a route's slug, or "fragment:" followed by a fragment's identifier.
  virtual Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                                       std::string_view payload) = 0;
  // A transformer may return a payload whose side work (image files) is not done yet, when
  // doing it for many payloads at once is cheaper. This finishes that work for the first
  // `payloads` calls; the failure, if any, is the first one in call order. The build calls
  // it before writing its manifest, and before reporting any later failure.
  virtual std::optional<DeferredFailure> CompleteDeferred(Context& ctx, size_t payloads) {
    (void)ctx;
    (void)payloads;
    return std::nullopt;
  }
};

}  // namespace ozt::contentbuild
