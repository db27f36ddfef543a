// PayloadTransformer: rewrites each compiled payload before it is validated and written
// (the local derivative transformer turns asset demands into image records).
#pragma once

#include <string>
#include <string_view>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::contentbuild {

class PayloadTransformer {
 public:
  virtual ~PayloadTransformer() = default;
  // `owner` is a route's slug, or "fragment:" followed by a fragment's identifier.
  virtual Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                                       std::string_view payload) = 0;
};

}  // namespace ozt::contentbuild
