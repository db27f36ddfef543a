// The build in two stages per payload. The first compiles it and, when no transformer will
// rewrite it, takes its digest (and reads it back when a validator needs its value); it
// depends on nothing but the tree, so it runs on worker threads. The second transforms, validates and writes,
// on the calling thread in listing order, so hooks and stores see exactly the calls of a
// build on one thread, and the first failure in that order is the one reported. Work a
// transformer deferred is completed before the manifest is written, and before a failure is
// reported, so that a deferred failure of an earlier payload wins.
#include <mutex>
#include <thread>

#include "contentbuild/build.h"
#include "contentbuild/ordered_work.h"

namespace ozt::contentbuild {

namespace {

// How far the compiling threads may run ahead of the writing one.
constexpr size_t kWindow = 64;

struct entryMessages {
  std::string_view compile, transform, validate, write, extract;
};

constexpr entryMessages kRouteMessages{
    "contentbuild: compile route {}: {}", "contentbuild: transform route {}: {}",
    "contentbuild: validate route {}: {}", "contentbuild: write route {}: {}",
    "contentbuild: extract route fragment refs {}: {}"};
constexpr entryMessages kFragmentMessages{
    "contentbuild: compile fragment {}: {}", "contentbuild: transform fragment {}: {}",
    "contentbuild: validate fragment {}: {}", "contentbuild: write fragment {}: {}",
    "contentbuild: extract fragment refs {}: {}"};

Error wrapf(std::string_view format, std::string_view name, const Error& cause) {
  return WrapText(fmt::format(fmt::runtime(format), name, cause.text()), cause);
}

struct buildItem {
  bool fragment = false;
  std::string name;
};

// One payload between the stages.
struct stagedPayload {
  Result<std::string> payload = std::string();
  // The payload read back, when a check needs the value or a transformer wrote the payload
  // (then it also gives the fragment references).
  std::optional<Result<json::Value>> parsed;
  std::string digest;
  std::vector<std::string> fragmentRefs;

  // For a payload a transformer wrote: read back for the checks and the references.
  void readBack() {
    parsed.emplace(json::Parse(*payload));
    digest = contentbuild::digest(*payload);
    if (*parsed) fragmentRefs = fragmentRefsOf(**parsed);
  }
};

// What the manifest records of one written payload.
struct compiledEntry {
  std::string key;
  std::string digest;
  std::vector<std::string> fragmentRefs;
};

// Asset resolvers need not be safe to call from several threads; compiling threads take
// turns.
class turnTakingResolver final : public compiler::AssetResolver {
 public:
  explicit turnTakingResolver(compiler::AssetResolver& inner) : inner_(inner) {}
  Result<compiler::ResolvedAssetDemand> Resolve(Context& ctx, const compiler::AssetRef& ref,
                                                const compiler::ImageSlotContract& slot) override {
    std::lock_guard lock(mu_);
    return inner_.Resolve(ctx, ref, slot);
  }

 private:
  compiler::AssetResolver& inner_;
  std::mutex mu_;
};

stagedPayload compileStage(Context& ctx, const BuildOptions& options,
                           const compiler::ResolveOptions& resolve, compiler::Compiler& compiler,
                           const buildItem& item) {
  stagedPayload staged;
  auto compiled =
      item.fragment ? compiler.CompileFragment(ctx, item.name, options.RenderContext, resolve)
                    : compiler.CompilePage(ctx, item.name, options.RenderContext, resolve);
  if (!compiled) {
    staged.payload = Fail(compiled.error());
    return staged;
  }
  staged.payload = std::move(compiled->Payload);
  // A payload the compiler wrote is final unless a transformer rewrites it; the compiler
  // knows its fragment references already.
  if (options.Transformer == nullptr) {
    staged.digest = digest(*staged.payload);
    staged.fragmentRefs = std::move(compiled->FragmentRefs);
    if (options.Validator != nullptr) staged.parsed.emplace(json::Parse(*staged.payload));
  }
  return staged;
}

Result<compiledEntry> writeStage(Context& ctx, const BuildOptions& options,
                                 const buildItem& item, stagedPayload staged) {
  const entryMessages& msg = item.fragment ? kFragmentMessages : kRouteMessages;
  const std::string& name = item.name;
  if (!staged.payload) return Fail(wrapf(msg.compile, name, staged.payload.error()));

  if (options.Transformer != nullptr) {
    std::string owner = item.fragment ? "fragment:" + name : name;
    auto transformed = options.Transformer->TransformCompiledPayload(ctx, owner, *staged.payload);
    if (!transformed) return Fail(wrapf(msg.transform, name, transformed.error()));
    staged.payload = std::move(*transformed);
    staged.readBack();
  }
  if (options.Validator != nullptr) {
    const Result<json::Value>& parsed = *staged.parsed;
    // A payload that does not read back is reported, never taken for one of another shape.
    if (!parsed) {
      return Fail(wrapf(msg.validate, name, Errorf("parsing payload: {}", parsed.error())));
    }
    Status st = item.fragment ? validateFragmentPayload(*options.Validator, *parsed)
                              : validatePagePayload(*options.Validator, *parsed);
    if (!st) return Fail(wrapf(msg.validate, name, st.error()));
  }

  compiledEntry entry;
  entry.key = item.fragment ? fragmentPayloadRef(options.Prefix, name)
                            : routePayloadRef(options.Prefix, name);
  if (auto st = putJSON(ctx, *options.Store, entry.key, *staged.payload); !st) {
    return Fail(wrapf(msg.write, name, st.error()));
  }
  if (staged.parsed && !*staged.parsed) {
    return Fail(wrapf(msg.extract, name, staged.parsed->error()));
  }
  entry.fragmentRefs = std::move(staged.fragmentRefs);
  entry.digest = std::move(staged.digest);
  return entry;
}

size_t compileThreads(int jobs, size_t items) {
  size_t threads = jobs > 0 ? static_cast<size_t>(jobs) : std::thread::hardware_concurrency();
  if (threads < 1) threads = 1;
  return std::min(threads, items);
}

void record(CompiledManifest& manifest, const buildItem& item, compiledEntry entry) {
  if (item.fragment) {
    manifest.Fragments.insert_or_assign(
        item.name, CompiledFragmentEntry{item.name, std::move(entry.key), std::move(entry.digest),
                                         std::move(entry.fragmentRefs)});
  } else {
    manifest.Routes.insert_or_assign(
        item.name, CompiledRouteEntry{item.name, routePath(item.name), std::move(entry.key),
                                      std::move(entry.digest), std::move(entry.fragmentRefs)});
  }
}

}  // namespace

Result<BuildOutput> Build(Context& ctx, const BuildOptions& options) {
  if (options.Source == nullptr) return Fail(NewError("contentbuild: source is required"));
  if (options.Store == nullptr) return Fail(NewError("contentbuild: store is required"));

  compiler::Compiler compiler(*options.Source, compiler::SharedReads::Once);
  auto site = compiler.readSiteFile(ctx);
  if (!site) return Fail(Errorf("contentbuild: read site config: {}", site.error()));
  CompiledManifest manifest;
  manifest.ManifestVersion = "1";
  manifest.SiteConfigRef = siteConfigRef(options.Prefix);
  if (auto st = putJSON(ctx, *options.Store, manifest.SiteConfigRef, *site); !st) {
    return Fail(Errorf("contentbuild: write site config: {}", st.error()));
  }

  std::vector<std::string> notPages;
  auto pages = compiler.ListPages(ctx, &notPages);
  if (!pages) return Fail(pages.error());
  std::vector<buildItem> items;
  for (auto& page : *pages) items.push_back({false, std::move(page.Slug)});
  // A fragment listing that fails is reported once every page is written, where a build
  // that lists the fragments after the pages would report it.
  std::optional<Error> fragmentListing;
  if (auto listed = compiler.ListFragments(ctx)) {
    for (auto& fragment : *listed) items.push_back({true, std::move(fragment.ID)});
  } else if (!Is(listed.error(), compiler::ErrContentNotFound())) {
    fragmentListing = listed.error();
  }

  // The error of item `failed` (or none: items.size()), unless deferred work of an earlier
  // payload failed.
  auto deferredError = [&](const DeferredFailure& deferred) -> Error {
    if (deferred.payload >= items.size()) return deferred.cause;
    const buildItem& item = items[deferred.payload];
    const entryMessages& msg = item.fragment ? kFragmentMessages : kRouteMessages;
    return wrapf(msg.transform, item.name, deferred.cause);
  };
  auto firstFailure = [&](size_t failed, const Error& err) -> Error {
    // A cancelled build stops here: finishing the deferred work of every earlier payload
    // would keep Ctrl-C waiting on image work nobody will see.
    if (auto canceled = ctx.Err()) return *canceled;
    if (options.Transformer != nullptr) {
      if (auto deferred = options.Transformer->CompleteDeferred(ctx, failed)) {
        return deferredError(*deferred);
      }
    }
    return err;
  };

  const size_t threads = compileThreads(options.Jobs, items.size());
  if (threads <= 1) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto canceled = ctx.Err()) return Fail(*canceled);
      const auto& item = items[i];
      auto entry = writeStage(ctx, options, item,
                              compileStage(ctx, options, options.ResolveOptions, compiler, item));
      if (!entry) return Fail(firstFailure(i, entry.error()));
      record(manifest, item, std::move(*entry));
    }
  } else {
    compiler::ResolveOptions resolve = options.ResolveOptions;
    std::optional<turnTakingResolver> resolver;
    if (resolve.AssetResolver != nullptr) {
      resolver.emplace(*resolve.AssetResolver);
      resolve.AssetResolver = &*resolver;
    }
    OrderedWork<stagedPayload> work(items.size(), threads, kWindow, [&](size_t i) {
      return compileStage(ctx, options, resolve, compiler, items[i]);
    });
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto canceled = ctx.Err()) return Fail(*canceled);
      auto entry = writeStage(ctx, options, items[i], work.take(i));
      if (!entry) return Fail(firstFailure(i, entry.error()));
      record(manifest, items[i], std::move(*entry));
    }
  }
  if (options.Transformer != nullptr) {
    if (auto deferred = options.Transformer->CompleteDeferred(ctx, items.size())) {
      return Fail(deferredError(*deferred));
    }
  }
  if (fragmentListing) return Fail(*fragmentListing);

  auto buildDigest = manifestDigest(manifest);
  if (!buildDigest) return Fail(Errorf("contentbuild: digest manifest: {}", buildDigest.error()));
  manifest.BuildDigest = std::move(*buildDigest);

  BuildOutput output;
  output.ManifestRef = manifestRef(options.Prefix);
  for (const std::string& path : notPages) {
    output.Warnings.push_back(notPageWarning(path));
  }
  std::string encoded = encodeManifest(manifest, 2);
  if (auto st = putJSON(ctx, *options.Store, output.ManifestRef, encoded); !st) {
    return Fail(Errorf("contentbuild: write manifest: {}", st.error()));
  }
  output.Manifest = std::move(manifest);
  return output;
}

}  // namespace ozt::contentbuild
