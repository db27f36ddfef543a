#include "contentbuild/build.h"

namespace ozt::contentbuild {

namespace {

// What one compiled payload went through: compiled, transformed, validated, written.
struct compiledEntry {
  std::string key;
  std::string digest;
  std::vector<std::string> fragmentRefs;
};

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

Result<compiledEntry> compileOne(Context& ctx, const BuildOptions& options,
                                 compiler::Compiler& compiler, bool fragment,
                                 const std::string& name) {
  const entryMessages& msg = fragment ? kFragmentMessages : kRouteMessages;
  auto payload =
      fragment ? compiler.ResolveFragmentWithOptions(ctx, name, options.RenderContext,
                                                     options.ResolveOptions)
               : compiler.ResolvePageWithOptions(ctx, name, options.RenderContext,
                                                 options.ResolveOptions);
  if (!payload) return Fail(wrapf(msg.compile, name, payload.error()));

  if (options.Transformer != nullptr) {
    std::string owner = fragment ? "fragment:" + name : name;
    auto transformed = options.Transformer->TransformCompiledPayload(ctx, owner, *payload);
    if (!transformed) return Fail(wrapf(msg.transform, name, transformed.error()));
    *payload = std::move(*transformed);
  }
  // Read back once for validation and the fragment references.
  auto parsed = json::Parse(*payload);
  if (options.Validator != nullptr) {
    // A payload that does not read back is reported, never taken for one of another shape.
    if (!parsed) {
      return Fail(wrapf(msg.validate, name, Errorf("parsing payload: {}", parsed.error())));
    }
    Status st = fragment ? validateFragmentPayload(*options.Validator, *parsed)
                         : validatePagePayload(*options.Validator, *parsed);
    if (!st) return Fail(wrapf(msg.validate, name, st.error()));
  }

  compiledEntry entry;
  entry.key = fragment ? fragmentPayloadRef(options.Prefix, name)
                       : routePayloadRef(options.Prefix, name);
  if (auto st = putJSON(ctx, *options.Store, entry.key, *payload); !st) {
    return Fail(wrapf(msg.write, name, st.error()));
  }
  if (!parsed) return Fail(wrapf(msg.extract, name, parsed.error()));
  entry.fragmentRefs = fragmentRefsOf(*parsed);
  entry.digest = digest(*payload);
  return entry;
}

}  // namespace

Result<BuildOutput> Build(Context& ctx, const BuildOptions& options) {
  if (options.Source == nullptr) return Fail(NewError("contentbuild: source is required"));
  if (options.Store == nullptr) return Fail(NewError("contentbuild: store is required"));

  auto site = options.Source->ReadFile(ctx, "/config/site.json");
  if (!site) return Fail(Errorf("contentbuild: read site config: {}", site.error()));
  CompiledManifest manifest;
  manifest.ManifestVersion = "1";
  manifest.SiteConfigRef = siteConfigRef(options.Prefix);
  if (auto st = putJSON(ctx, *options.Store, manifest.SiteConfigRef, *site); !st) {
    return Fail(Errorf("contentbuild: write site config: {}", st.error()));
  }

  compiler::Compiler compiler(*options.Source);
  auto pages = compiler.ListPages(ctx);
  if (!pages) return Fail(pages.error());
  for (const auto& page : *pages) {
    auto entry = compileOne(ctx, options, compiler, false, page.Slug);
    if (!entry) return Fail(entry.error());
    manifest.Routes.insert_or_assign(
        page.Slug, CompiledRouteEntry{page.Slug, routePath(page.Slug), std::move(entry->key),
                                      std::move(entry->digest), std::move(entry->fragmentRefs)});
  }

  std::vector<compiler::FragmentEntry> fragments;
  if (auto listed = compiler.ListFragments(ctx)) {
    fragments = std::move(*listed);
  } else if (!Is(listed.error(), compiler::ErrContentNotFound())) {
    return Fail(listed.error());
  }
  for (const auto& fragment : fragments) {
    auto entry = compileOne(ctx, options, compiler, true, fragment.ID);
    if (!entry) return Fail(entry.error());
    manifest.Fragments.insert_or_assign(
        fragment.ID, CompiledFragmentEntry{fragment.ID, std::move(entry->key),
                                           std::move(entry->digest),
                                           std::move(entry->fragmentRefs)});
  }

  auto buildDigest = manifestDigest(manifest);
  if (!buildDigest) return Fail(Errorf("contentbuild: digest manifest: {}", buildDigest.error()));
  manifest.BuildDigest = std::move(*buildDigest);

  BuildOutput output;
  output.ManifestRef = manifestRef(options.Prefix);
  std::string encoded = encodeManifest(manifest, 2);
  if (auto st = putJSON(ctx, *options.Store, output.ManifestRef, encoded); !st) {
    return Fail(Errorf("contentbuild: write manifest: {}", st.error()));
  }
  output.Manifest = std::move(manifest);
  return output;
}

}  // namespace ozt::contentbuild
