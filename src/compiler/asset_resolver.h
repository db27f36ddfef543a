// AssetResolver: turns an asset reference into an asset demand for one image slot contract.
// The build plugs in the local DAM resolver; tests plug in their own.
#pragma once

#include "compiler/assets.h"
#include "platform/context.h"

namespace ozt::compiler {

class AssetResolver {
 public:
  virtual ~AssetResolver() = default;
  // The demand's "$type" must not be "dam.assetRef" (it would count as unresolved).
  virtual Result<ResolvedAssetDemand> Resolve(Context& ctx, const AssetRef& ref,
                                              const ImageSlotContract& slot) = 0;
};

}  // namespace ozt::compiler
