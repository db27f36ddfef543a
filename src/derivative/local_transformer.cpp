#include "derivative/local_transformer.h"

#include <cstdlib>

#include "compiler/text.h"
#include "derivative/local_store.h"

namespace ozt::derivative {

namespace {

std::string cleanBase(std::string_view base) {
  base = compiler::trimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

}  // namespace

std::string localDerivativePublicBaseURL(const std::string& explicitBase) {
  if (auto base = cleanBase(explicitBase); !base.empty()) return base;
  for (const char* name : {"OZT_DERIVATIVE_PUBLIC_BASE_URL", "OZT_DAM_PUBLIC_BASE_URL"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    if (auto base = cleanBase(value); !base.empty()) return base;
  }
  return "";
}

Result<std::unique_ptr<LocalDerivativeTransformer>> NewLocalDerivativeTransformer(
    const std::string& contentRoot, const std::string& outputRoot, const std::string& publicBaseURL,
    const std::string& releaseID, std::shared_ptr<derivative::PinCollector> collector,
    std::shared_ptr<dam::SourceDigests> digests) {
  std::string release = releaseID.empty() ? std::string(derivative::kDefaultReleaseID) : releaseID;
  if (!collector) collector = std::make_shared<derivative::PinCollector>(release);
  auto store = NewLocalDerivativeStore(contentRoot, outputRoot, std::move(digests));
  if (!store) return Fail(store.error());
  auto transformer = std::make_unique<LocalDerivativeTransformer>();
  transformer->Planner.Store = *store;
  transformer->Planner.PublicBaseURL = localDerivativePublicBaseURL(publicBaseURL);
  transformer->Planner.ReleaseID = release;
  transformer->Collector = std::move(collector);
  return transformer;
}

Result<std::string> LocalDerivativeTransformer::TransformCompiledPayload(Context& ctx,
                                                                         std::string_view payloadID,
                                                                         std::string_view payload) {
  auto fulfilled = Planner.FulfillPayload(ctx, payloadID, payload);
  if (!fulfilled) return Fail(fulfilled.error());
  derivative::Add(Collector.get(), fulfilled->Manifest);
  return std::move(fulfilled->Payload);
}

}  // namespace ozt::derivative
