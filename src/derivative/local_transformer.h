// LocalDerivativeTransformer: the content build's payload hook for local builds. Each
// compiled payload goes through the derivative planner (derivatives land in the output
// tree) and its pins are added to one collector for the whole build.
//
// With Defer on, a payload is only planned when it is transformed; the missing images of
// all payloads are made together by CompleteDeferred, each source decoded once for the
// build, and each payload's pins reach the collector once its images exist (in call order;
// those of a payload whose images failed, and of every later one, never do). With Defer off
// each call finishes its own images before it returns. Calls come from one thread.
#pragma once

#include <memory>
#include <string>

#include "contentbuild/payload_transformer.h"
#include "derivative/held_pins.h"
#include "derivative/pins.h"
#include "derivative/planner.h"

namespace ozt::derivative {

class LocalDerivativeTransformer final : public contentbuild::PayloadTransformer {
 public:
  Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view payloadID,
                                               std::string_view payload) override;
  std::optional<contentbuild::DeferredFailure> CompleteDeferred(Context& ctx,
                                                                size_t payloads) override;

  derivative::Planner Planner;
  std::shared_ptr<derivative::PinCollector> Collector;
  // The image work of the build, over the planner's store.
  std::unique_ptr<DeferredImages> Images;
  bool Defer = false;

 private:
  size_t calls_ = 0;
  HeldPins held_;
};

// An empty release ID means "local-preview"; without a collector one is made for it.
Result<std::unique_ptr<LocalDerivativeTransformer>> NewLocalDerivativeTransformer(
    const std::string& contentRoot, const std::string& outputRoot, const std::string& publicBaseURL,
    const std::string& releaseID, std::shared_ptr<derivative::PinCollector> collector);

// The first non-empty of the explicit base, OZT_DERIVATIVE_PUBLIC_BASE_URL and
// OZT_DAM_PUBLIC_BASE_URL, each trimmed of white space and trailing slashes.
std::string localDerivativePublicBaseURL(const std::string& explicitBase);

}  // namespace ozt::derivative
