// The content half of `ozt build`: where the content tree is, the options of a local content
// build (the registry's contracts and validator, the local DAM resolver, the derivative
// transformer), and the build into a staged output (output_stage.h) that then replaces the
// previous one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compiler/asset_resolver.h"
#include "compiler/assets.h"
#include "contentbuild/build.h"
#include "dam/source_digests.h"
#include "derivative/deferred_images.h"
#include "derivative/pins.h"
#include "derivative/remote_cache.h"
#include "manifest/config.h"
#include "manifest/registry.h"
#include "platform/context.h"
#include "platform/error.h"

namespace ozt::frontend {

class buildProgress;

// The first of the site directory and its ancestors that holds .content/config/site.json;
// the result is that .content directory.
Result<std::string> findContentRoot(const std::string& siteDir);

// One contract per registry entry, in registry order, with copies of its image slots.
std::vector<compiler::ComponentContract> compilerComponentsFromRegistry(
    const std::vector<manifest::ComponentEntry>& entries);

// How a local build makes its images.
struct localImageOptions {
  // Bytes of decoded source pixels held at once; 0: the default (512 MiB).
  size_t SourceBudget = 0;
  // Image worker threads; 0: one per core.
  int Threads = 0;
  // A shared derivative cache in S3, when set.
  std::optional<derivative::RemoteCacheSettings> Remote;
};

// What the image work of a build reports beside its result.
struct localImageReport {
  std::vector<std::string> Warnings;
  int64_t Decoded = 0;
  int64_t Made = 0;
  int64_t Downloaded = 0;
  int64_t Uploaded = 0;
};

// The options of a local build, owning everything the content build borrows.
struct localContentBuild {
  std::string ReleaseID;
  std::string Locale;
  std::unique_ptr<compiler::AssetResolver> Resolver;
  // The SHA-256 of every stored DAM file the build uses: the resolver puts it into each
  // demand (and so into derivative keys, and every read of the file is checked against it),
  // and it is remembered in the asset cache after a successful build.
  std::shared_ptr<dam::SourceDigests> Digests;
  std::vector<compiler::ComponentContract> Components;
  compiler::ImageSlotContract DefaultImageSlot;
  std::shared_ptr<derivative::PinCollector> Collector;
  // Outlives the transformer that uploads to it.
  std::unique_ptr<derivative::RemoteCache> Remote;
  // The transformer's image work (owned by it), for the report.
  const derivative::DeferredImages* Images = nullptr;
  std::unique_ptr<contentbuild::PayloadTransformer> Transformer;
  // Null when the registry's schemas could not be compiled: blocks then go unchecked.
  std::unique_ptr<contentbuild::ContentValidator> Validator;
};

// The default image slot: original aspect at 480, 960 and 1280 pixels, WebP, "100vw".
compiler::ImageSlotContract defaultLocalImageSlot();

// Loads {site}/.ozt/registry.json and assembles the options. With `progress`, the
// transformer and the image work report to it. The images of all payloads are made
// together at the end of the build, each source decoded once.
Result<localContentBuild> localContentBuildOptions(
    Context& ctx, const manifest::KeelstoneConfig& manifest, const std::string& contentDir,
    const std::string& outputDir, const std::string& releaseID, buildProgress* progress = nullptr,
    const localImageOptions& images = {});

// The counts and warnings of the image work of a build made with these options.
localImageReport imageReport(const localContentBuild& build);

// Builds the content tree into `outputDir` as it is: the folder a build stage prepared
// (OutputStage::Dir), which nothing but this build writes.
Result<contentbuild::BuildOutput> runContentBuild(
    Context& ctx, const std::string& contentDir, const std::string& outputDir,
    const std::string& locale, compiler::AssetResolver* resolver,
    const std::vector<compiler::ComponentContract>& components,
    const std::optional<compiler::ImageSlotContract>& defaultImageSlot,
    contentbuild::PayloadTransformer* transformer, contentbuild::ContentValidator* validator);

// Opens a stage for `outputDir` (OutputStage), then localContentBuildOptions with the release
// "local-build" over the stage's asset cache and runContentBuild into the stage, and
// publishes the stage as the output once the build is complete. `report`, when given, receives the
// image work's counts and warnings, also when the build fails.
Result<contentbuild::BuildOutput> buildCompiledContent(Context& ctx,
                                                       const manifest::KeelstoneConfig& manifest,
                                                       const std::string& contentDir,
                                                       const std::string& outputDir,
                                                       buildProgress* progress = nullptr,
                                                       const localImageOptions& images = {},
                                                       localImageReport* report = nullptr);

}  // namespace ozt::frontend
