/*
 * Looks for content problems without changing anything on disk. The warnings come straight from
 * the compiler's page listing and link search, while the dry run goes through the real
 * contentbuild::Build with two substitutes: a store that consumes what it is given and refuses
 * reads, copies and deletes, and a transformer that forwards payloads but skips the deferred step.
 * The dry run owns the source, store, transformer and options as locals, because the build only
 * borrows them by pointer.
 */
#include "frontend/content_checks.h"

#include <thread>

#include "compiler/compiler.h"
#include "compiler/page_links.h"
#include "compiler/source/local_fs.h"
#include "frontend/content_build.h"

namespace ozt::frontend {

namespace {

// Takes every object and keeps none of it.
class discardingStore final : public storage::ObjectStore {
 public:
  Status CopyObject(Context&, std::string_view, std::string_view) override { return refused(); }
  Status DeleteObject(Context&, std::string_view) override { return refused(); }
  Result<storage::GetResult> GetObject(Context&, std::string_view,
                                       const storage::GetOptions&) override {
    return Fail(refused().error());
  }
  Result<storage::ObjectInfo> HeadObject(Context&, std::string_view) override {
    return Fail(refused().error());
  }
  Status HealthCheck(Context&) override { return {}; }
  Result<storage::ListResult> ListObjects(Context&, const storage::ListOptions&) override {
    return Fail(refused().error());
  }
  Result<storage::PutResult> PutObject(Context&, std::string_view, storage::Reader* body,
                                       const storage::PutOptions&) override {
    // The body is read to its end although the bytes are dropped, so an error while reading it
    // still comes back as a failed put.
    if (auto read = storage::ReadAll(*body); !read) return Fail(read.error());
    return storage::PutResult{};
  }

 private:
  static Status refused() { return Fail(NewError("a dry build reads nothing back")); }
};

// Plans each payload's images, which gives the payload the build would validate, and never
// makes them: that is the only step of the local transformer that writes.
class planOnlyTransformer final : public contentbuild::PayloadTransformer {
 public:
  explicit planOnlyTransformer(contentbuild::PayloadTransformer& inner) : inner_(inner) {}
  Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                               std::string_view payload) override {
    return inner_.TransformCompiledPayload(ctx, owner, payload);
  }
  // Answers that nothing failed without asking inner_, so a fault that shows only while an image
  // is being made does not appear in a dry run.
  std::optional<contentbuild::DeferredFailure> CompleteDeferred(Context&, size_t) override {
    return std::nullopt;
  }

 private:
  // Borrowed, so the wrapped transformer must outlive this object; dryContentBuild declares its
  // options first for that reason.
  contentbuild::PayloadTransformer& inner_;
};

// hardware_concurrency may return 0 when the count is unknown; the floor of 1 keeps the link
// search with a worker.
int cores() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency())); }

}  // namespace

std::vector<std::string> contentWarnings(Context& ctx, const std::string& contentDir) {
  std::vector<std::string> out;
  auto source = source::NewLocalFS(contentDir);
  compiler::Compiler compiler(*source);
  std::vector<std::string> notPages;
  // A failed listing adds no lines, but the link search below still runs.
  if (compiler.ListPages(ctx, &notPages)) {
    for (const std::string& path : notPages) out.push_back(contentbuild::notPageWarning(path));
  }
  auto links = compiler::FindBrokenPageLinks(ctx, *source, cores());
  // When the link search fails, the page warnings already gathered are still returned.
  if (!links) return out;
  for (const compiler::BrokenPageLink& link : *links) out.push_back(link.text());
  return out;
}

Result<contentbuild::BuildOutput> dryContentBuild(Context& ctx,
                                                  const manifest::KeelstoneConfig& manifest,
                                                  const std::string& contentDir) {
  // The build's own output folder: its asset cache answers for derivatives and digests the
  // build would reuse. It is only read.
  const std::string outputDir = manifest.SiteDir + "/.ozt/compiled";
  auto options = localContentBuildOptions(ctx, manifest, contentDir, outputDir, "local-build");
  if (!options) return Fail(options.error());
  auto source = source::NewLocalFS(contentDir);
  discardingStore store;
  planOnlyTransformer transformer(*options->Transformer);
  contentbuild::BuildOptions build;
  build.Source = source.get();
  build.Store = &store;
  build.RenderContext.Locale = options->Locale;
  build.ResolveOptions.AssetResolver = options->Resolver.get();
  build.ResolveOptions.Components = options->Components;
  build.ResolveOptions.DefaultImageSlot = options->DefaultImageSlot;
  build.Transformer = &transformer;
  build.Validator = options->Validator.get();
  return contentbuild::Build(ctx, build);
}

}  // namespace ozt::frontend
