/*
 * Ties the planner, the image work and the held pins together for one build. Each payload takes
 * the next call number as its index, is planned, and has its manifest held; CompleteDeferred then
 * makes the images below a bound and releases the matching manifests to the collector. Images and
 * held pins go by the same index, so a failed payload can be dropped from both by its number.
 */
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
  // A base of just "/" or blanks cleans to nothing and counts as unset, so the search moves on;
  // "/media/" is returned as "/media".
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
    const std::string& releaseID, std::shared_ptr<derivative::PinCollector> collector) {
  std::string release = releaseID.empty() ? std::string(derivative::kDefaultReleaseID) : releaseID;
  if (!collector) collector = std::make_shared<derivative::PinCollector>(release);
  auto store = NewLocalDerivativeStore(contentRoot, outputRoot);
  if (!store) return Fail(store.error());
  auto transformer = std::make_unique<LocalDerivativeTransformer>();
  transformer->Planner.Store = *store;
  transformer->Planner.PublicBaseURL = localDerivativePublicBaseURL(publicBaseURL);
  transformer->Planner.ReleaseID = release;
  transformer->Collector = std::move(collector);
  transformer->Images =
      std::make_unique<DeferredImages>(transformer->Planner.Store, transformer->Planner.ImageSettings());
  return transformer;
}

Result<std::string> LocalDerivativeTransformer::TransformCompiledPayload(Context& ctx,
                                                                         std::string_view payloadID,
                                                                         std::string_view payload) {
  // The number is used up even when planning fails, so indexes stay equal to the order of calls.
  size_t index = calls_++;
  auto planned = Planner.PlanPayload(ctx, *Images, index, payloadID, payload);
  if (!planned) {
    Images->Drop(index);
    return Fail(planned.error());
  }
  held_.Hold(index, planned->Manifest);
  if (!Defer) {
    // The bound is exclusive, so index 4 passes 5. The manifest must be held by now, as this call
    // is what hands it to the collector.
    if (auto failed = CompleteDeferred(ctx, index + 1)) return Fail(failed->cause);
  }
  return std::move(planned->Payload);
}

std::optional<contentbuild::DeferredFailure> LocalDerivativeTransformer::CompleteDeferred(
    Context& ctx, size_t payloads) {
  auto failed = Images->Complete(ctx, payloads);
  // With a bound of 10 and a failure at payload 4, only payloads 0 to 3 are released.
  size_t done = failed ? failed->Payload : payloads;
  auto stopped = held_.Release(ctx, done, [&](AssetPinManifest& manifest) {
    // Filled in before the Add, because the collector keeps the first record it sees for a
    // derivative key and ignores later ones.
    Images->FillManifest(manifest);
    derivative::Add(Collector.get(), manifest);
  });
  // The payload Release stopped at lies below `done`, so it comes before any image failure and
  // replaces it.
  if (stopped) failed = ImageWorkFailure{*stopped, *ctx.Err()};
  if (failed) {
    // The failed payload and those after it are given up: a later call starts clean.
    Images->Drop(failed->Payload);
    held_.Drop(failed->Payload);
    return contentbuild::DeferredFailure{failed->Payload, failed->Cause};
  }
  return std::nullopt;
}

}  // namespace ozt::derivative
