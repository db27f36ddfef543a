/*
 * Finds a site's content tree and compiles it into an output directory. The full build opens a
 * stage, assembles its options against the stage's cache directory, compiles into the stage's own
 * directory, saves the source digests and publishes last, so an error on the way returns before
 * anything is published. The options own the resolver, transformer and validator, while the
 * compile step borrows them as raw pointers, so the options have to outlive it.
 */
#include "frontend/content_build.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "compiler/page_links.h"
#include "compiler/source/local_fs.h"
#include "dam/local_resolver.h"
#include "derivative/local_transformer.h"
#include "frontend/build_progress.h"
#include "frontend/output_stage.h"
#include "frontend/sdk_runner.h"
#include "manifest/content_validator.h"
#include "manifest/validate.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "storage/fs_store.h"

namespace ozt::frontend {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kAssetCache = ".corvane-dam";
// Inside the asset cache: the SHA-256 of each stored DAM file by size, time and inode.
constexpr const char* kSourceDigestsFile = "source-digests";

// Keeps the progress wrapper alive beside the transformer it wraps.
class ownedProgressTransformer final : public contentbuild::PayloadTransformer {
 public:
  ownedProgressTransformer(std::unique_ptr<contentbuild::PayloadTransformer> inner,
                           buildProgress* progress)
      : inner_(std::move(inner)), wrapper_(inner_.get(), progress) {}
  Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                               std::string_view payload) override {
    return wrapper_.TransformCompiledPayload(ctx, owner, payload);
  }
  std::optional<contentbuild::DeferredFailure> CompleteDeferred(Context& ctx,
                                                                size_t payloads) override {
    return wrapper_.CompleteDeferred(ctx, payloads);
  }

 private:
  // Has to stay declared before wrapper_: members are initialised in declaration order, and the
  // constructor passes inner_.get() to wrapper_. Destruction runs the other way, so the borrower
  // goes before the transformer it points to.
  std::unique_ptr<contentbuild::PayloadTransformer> inner_;
  progressTransformer wrapper_;
};

}  // namespace

Result<std::string> findContentRoot(const std::string& siteDir) {
  std::error_code ec;
  // An empty siteDir means the current directory. The path is made absolute because the climb
  // below needs real parents: a relative "site" would run out of them after one step.
  stdfs::path dir = stdfs::absolute(siteDir.empty() ? "." : siteDir, ec);
  if (ec) {
    return Fail(Errorf("resolve content root from {}: {}", siteDir, NewError(ec.message())));
  }
  // parent_path works on the text alone and would step from /a/b/.. to /a/b, so the path is
  // cleaned before the climb.
  dir = fs::CleanSlashPath(dir.string());
  // From /a/b this tries /a/b/.content, /a/.content and /.content, and the nearest match wins. The
  // root directory is its own parent, which ends the loop. A .content directory without
  // config/site.json does not stop the climb.
  while (true) {
    stdfs::path candidate = dir / ".content";
    if (pathIsFile((candidate / "config/site.json").string())) return candidate.string();
    stdfs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return Fail(
      Errorf("content root not found from {}: expected .content/config/site.json in this directory "
             "or a parent",
             siteDir));
}

// The registry and the compiler have separate types for the same contract, so each slot is copied
// field by field. The one value that changes on the way is the width, which is 64 bits wide in the
// registry and an int in the compiler.
std::vector<compiler::ComponentContract> compilerComponentsFromRegistry(
    const std::vector<manifest::ComponentEntry>& entries) {
  std::vector<compiler::ComponentContract> out;
  out.reserve(entries.size());
  for (const manifest::ComponentEntry& entry : entries) {
    compiler::ComponentContract contract;
    contract.Name = entry.Name;
    for (const auto& [name, slot] : entry.ImageSlots) {
      compiler::ImageSlotContract copy;
      for (const manifest::SlotOutput& output : slot.Outputs) {
        compiler::SlotOutput o;
        o.AspectRatio = output.AspectRatio;
        // A width of 3,000,000,000 becomes 0 here, where a plain cast to a 32-bit int would give
        // -1,294,967,296. The entry is kept, so the list has as many widths as the registry's.
        for (int64_t width : output.Widths) {
          // Widths beyond int are no real image; clamp so the planner drops them as invalid.
          o.Widths.push_back(width > INT32_MAX || width < INT32_MIN ? 0 : static_cast<int>(width));
        }
        o.Media = output.Media;
        copy.Outputs.push_back(std::move(o));
      }
      copy.Formats = slot.Formats;
      copy.Sizes = slot.Sizes;
      contract.ImageSlots.emplace(name, std::move(copy));
    }
    out.push_back(std::move(contract));
  }
  return out;
}

compiler::ImageSlotContract defaultLocalImageSlot() {
  compiler::ImageSlotContract slot;
  slot.Outputs.push_back(compiler::SlotOutput{"original", {480, 960, 1280}, std::nullopt});
  slot.Formats = {"webp"};
  slot.Sizes = "100vw";
  return slot;
}

Result<localContentBuild> localContentBuildOptions(
    Context& ctx, const manifest::KeelstoneConfig& manifest, const std::string& contentDir,
    const std::string& outputDir, const std::string& releaseID, buildProgress* progress,
    const localImageOptions& images) {
  auto registry = manifest::LoadRegistry(ctx, manifest.SiteDir);
  if (!registry) return Fail(registry.error());

  localContentBuild options;
  options.ReleaseID = releaseID;
  options.Locale = "en-us";
  options.Collector = std::make_shared<derivative::PinCollector>(releaseID);
  // Made before the transformer, whose image settings take a pointer to it below. A remote cache
  // that was asked for but cannot be set up fails the whole call instead of building without it.
  if (images.Remote) {
    auto remote = derivative::RemoteCache::New(ctx, *images.Remote);
    if (!remote) return Fail(remote.error());
    options.Remote = std::move(*remote);
  }
  // The resolver gets this same object further down, so the digests buildCompiledContent saves
  // come from the one the resolver worked with. The file lies under outputDir, which is the
  // stage's cache directory in that call.
  options.Digests = std::make_shared<dam::SourceDigests>(
      contentDir, (stdfs::path(outputDir) / kAssetCache / kSourceDigestsFile).string());
  auto transformer = derivative::NewLocalDerivativeTransformer(contentDir, outputDir, "", releaseID,
                                                               options.Collector);
  if (!transformer) return Fail(transformer.error());
  (*transformer)->Defer = true;
  (*transformer)->Planner.Threads = images.Threads;
  // The settings are filled in and the Images pointer is taken while the concrete transformer is
  // still at hand; both branches below move it into options, after which it is no longer reachable
  // through this variable.
  derivative::DeferredImagesSettings& work = (*transformer)->Images->Settings();
  work.Threads = images.Threads;
  work.MaxSourceBytes = images.SourceBudget;
  // Null when no remote cache is set. This pointer stays good when options is returned by value,
  // because moving a unique_ptr leaves the object it owns where it is.
  work.Remote = options.Remote.get();
  options.Images = (*transformer)->Images.get();
  // The callbacks and the wrapper keep progress as a raw pointer, so it has to live as long as the
  // returned options are in use.
  if (progress != nullptr) {
    work.OnDecoded = [progress] { progress->sourceDecoded(); };
    work.OnMade = [progress] { progress->derivativeMade(); };
    work.OnDownloaded = [progress] { progress->derivativeDownloaded(); };
    options.Transformer =
        std::make_unique<ownedProgressTransformer>(std::move(*transformer), progress);
  } else {
    options.Transformer = std::move(*transformer);
  }
  // A registry whose schemas do not load still builds, without block checks.
  if (auto validator = manifest::NewValidator(*registry)) {
    options.Validator = manifest::NewContentValidator(std::move(*validator));
  }
  options.Components = compilerComponentsFromRegistry(registry->Components);
  options.DefaultImageSlot = defaultLocalImageSlot();
  // Held by its concrete type until Digests is set, since options stores it as a plain
  // AssetResolver.
  auto resolver = std::make_unique<dam::LocalDAMResolver>(contentDir);
  resolver->Digests = options.Digests;
  options.Resolver = std::move(resolver);
  return options;
}

Result<contentbuild::BuildOutput> runContentBuild(
    Context& ctx, const std::string& contentDir, const std::string& outputDir,
    const std::string& locale, compiler::AssetResolver* resolver,
    const std::vector<compiler::ComponentContract>& components,
    const std::optional<compiler::ImageSlotContract>& defaultImageSlot,
    contentbuild::PayloadTransformer* transformer, contentbuild::ContentValidator* validator) {
  if (contentDir.empty()) return Fail(NewError("content directory is required"));
  if (outputDir.empty()) return Fail(NewError("content output directory is required"));
  if (auto st = fs::MkdirAll(outputDir); !st) {
    return Fail(Errorf("create compiled content dir {}: {}", outputDir, st.error()));
  }
  auto source = source::NewLocalFS(contentDir);
  // Page links are checked in the documents as the build reads them.
  compiler::PageLinkChecker links(*source);
  // The build reads through this wrapper and not from source directly; otherwise links would see
  // no documents. Source, checker, wrapper and store are locals that the build options only point
  // to, so they must last until Build and Finish are done.
  auto checking = compiler::NewLinkCheckingSource(*source, links);
  // What the build writes is published: a web server running as another user reads it.
  storage::FSStore store(outputDir, storage::FileMode::FollowUmask);
  contentbuild::BuildOptions options;
  options.Source = checking.get();
  options.Store = &store;
  options.RenderContext.Locale = locale;
  options.ResolveOptions.AssetResolver = resolver;
  options.ResolveOptions.Components = components;
  options.ResolveOptions.DefaultImageSlot = defaultImageSlot;
  options.Transformer = transformer;
  options.Validator = validator;
  auto built = contentbuild::Build(ctx, options);
  if (!built) return built;
  // Runs after the build, when the documents have passed through the checker. hardware_concurrency
  // may return 0 when the count is unknown, hence at least one thread. A check that cannot be
  // carried out fails the build, while a broken link it finds only adds a warning.
  auto broken =
      links.Finish(ctx, std::max(1, static_cast<int>(std::thread::hardware_concurrency())));
  if (!broken) return Fail(broken.error());
  for (const compiler::BrokenPageLink& link : *broken) built->Warnings.push_back(link.text());
  return built;
}

// Reads the counters as they stand at the call, so it belongs after the build. Without image work
// or a remote cache the matching fields keep their zeros and empty list.
localImageReport imageReport(const localContentBuild& build) {
  localImageReport report;
  if (build.Images != nullptr) {
    report.Decoded = build.Images->Decoded();
    report.Made = build.Images->Encoded();
    report.Downloaded = build.Images->Downloaded();
  }
  if (build.Remote) {
    report.Warnings = build.Remote->Warnings();
    report.Uploaded = build.Remote->Uploaded();
  }
  return report;
}

Result<contentbuild::BuildOutput> buildCompiledContent(Context& ctx,
                                                       const manifest::KeelstoneConfig& manifest,
                                                       const std::string& contentDir,
                                                       const std::string& outputDir,
                                                       buildProgress* progress,
                                                       const localImageOptions& images,
                                                       localImageReport* report) {
  // runContentBuild makes the same two checks, but it runs only after the stage is open; here they
  // stop an empty path before that.
  if (contentDir.empty()) return Fail(NewError("content directory is required"));
  if (outputDir.empty()) return Fail(NewError("content output directory is required"));
  auto stage = OutputStage::Open(ctx, outputDir, contentDir, manifest.SiteDir);
  if (!stage) return Fail(stage.error());
  // Two directories of the stage are in use: the transformer and the digest file get CacheDir,
  // while the compiled content goes to Dir.
  auto options = localContentBuildOptions(ctx, manifest, contentDir, (*stage)->CacheDir(),
                                          "local-build", progress, images);
  if (!options) return Fail(options.error());
  auto built =
      runContentBuild(ctx, contentDir, (*stage)->Dir(), options->Locale, options->Resolver.get(),
                      options->Components, options->DefaultImageSlot, options->Transformer.get(),
                      options->Validator.get());
  if (report != nullptr) *report = imageReport(*options);
  if (!built) return built;
  // Reached only after a successful build. A failed save also returns before the publish step,
  // although the content itself has been compiled by then.
  if (auto saved = options->Digests->Save(); !saved) {
    return Fail(Errorf("remember source digests: {}", saved.error()));
  }
  if (auto st = (*stage)->Publish(ctx, built->Manifest.BuildDigest); !st) {
    return Fail(Errorf("publish compiled content {}: {}", outputDir, st.error()));
  }
  return built;
}

}  // namespace ozt::frontend
