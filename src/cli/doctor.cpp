// `ozt doctor`: every check runs even after earlier ones failed, one line each, so a user
// sees the whole state of the site at once; the command fails when any check did. The
// compiled registry is compiled first when it is missing, so its checks can run. A check
// whose cause of failure is already on another line (no node_modules, a .ozt.yaml that does
// not load) is listed as skipped instead of failing again. The content is checked by
// running the content build dry, so the doctor fails exactly where the build would.
#include <filesystem>
#include <optional>
#include <ostream>

#include "cli/dev.h"
#include "frontend/content_build.h"
#include "frontend/content_checks.h"
#include "frontend/doctor_checks.h"
#include "frontend/local_preview.h"
#include "frontend/manifest_loader.h"
#include "frontend/sdk_runner.h"
#include "manifest/registry.h"
#include "manifest/validate.h"
#include "platform/process.h"
#include "validation/validate.h"

namespace ozt::cmd {

namespace {

// Prints one check and counts the failures. Errors writing the line are ignored: the count
// still decides the result.
class doctorReporter {
 public:
  explicit doctorReporter(std::ostream& out) : out_(out) {}

  void check(bool passed, std::string_view label, std::string_view detail = {}) {
    if (!passed) ++failures_;
    const char* status = passed ? "ok" : "fail";
    if (detail.empty()) {
      out_ << fmt::format("{}: {}\n", status, label);
    } else {
      out_ << fmt::format("{}: {} ({})\n", status, label, detail);
    }
  }
  void info(std::string_view line) { out_ << fmt::format("info: {}\n", line); }
  // A check that did not run, and why.
  void skip(std::string_view label, std::string_view reason) {
    out_ << fmt::format("skip: {} ({})\n", label, reason);
  }
  // What the build would warn about, in the build's own words.
  void warning(std::string_view text) { out_ << fmt::format("warning: {}\n", text); }
  int failures() const { return failures_; }

 private:
  std::ostream& out_;
  int failures_ = 0;
};

std::string joinPath(const std::string& dir, const std::string& name) {
  return (std::filesystem::path(dir) / name).string();
}

void runNextDoctorChecks(const manifest::KeelstoneConfig& config, doctorReporter& report) {
  const std::string& site = config.SiteDir;
  report.check(config.Capabilities.SSR, "next SSR capability enabled", "capabilities.ssr");
  report.check(config.Routes.CMSManaged.find("[...slug]") != std::string::npos,
               "next CMS route is catch-all", config.Routes.CMSManaged);

  std::string packagePath = joinPath(site, "package.json");
  auto pkg = frontend::readPackageJSON(packagePath);
  if (!pkg) {
    report.check(false, "package.json valid", pkg.error().text());
  } else {
    report.check(true, "package.json valid", packagePath);
    for (const std::string dep : {"next", "@corvane/ozt"}) {
      report.check(!frontend::packageDependency(*pkg, dep).empty(), dep + " dependency declared",
                   frontend::packageDependencyDetail(*pkg, dep));
    }
    auto it = pkg->Scripts.find("build");
    std::string build = it == pkg->Scripts.end() ? std::string() : it->second;
    report.check(build.find("next build") != std::string::npos, "next build script uses next build",
                 build);
    report.check(build.find("next export") == std::string::npos,
                 "next build script does not static-export", build);
  }

  auto nextConfig =
      frontend::readFirstExistingText(site, {"next.config.ts", "next.config.mts", "next.config.js",
                                             "next.config.mjs", "next.config.cjs"});
  if (nextConfig.error) {
    report.check(false, "next config readable", nextConfig.error->text());
  } else if (nextConfig.found) {
    report.check(true, "next config readable", nextConfig.path);
    report.check(!frontend::containsNextStaticExport(nextConfig.text),
                 "next config does not use output export", nextConfig.path);
  } else {
    report.check(true, "next config optional", "not present");
  }

  std::string appRoot = frontend::nextAppRoot(config);
  auto page = frontend::readFirstExistingText(
      appRoot,
      {"[[...slug]]/page.tsx", "[[...slug]]/page.ts", "[[...slug]]/page.jsx", "[[...slug]]/page.js",
       "[...slug]/page.tsx", "[...slug]/page.ts", "[...slug]/page.jsx", "[...slug]/page.js"});
  if (page.error) {
    report.check(false, "next CMS page readable", page.error->text());
  } else {
    std::string detail = frontend::relativeOrAbsolute(site, page.path);
    report.check(page.found, "next CMS catch-all page exists", detail);
    if (page.found) {
      const std::string& text = page.text;
      report.check(text.find("@corvane/ozt/next/server") != std::string::npos,
                   "next CMS page uses @corvane/ozt server adapter", detail);
      report.check(text.find("routeFromNextParams") != std::string::npos,
                   "next CMS page normalizes Next params", detail);
      report.check(frontend::containsForceDynamic(text), "next CMS page forces dynamic SSR",
                   detail);
      report.check(text.find("generateStaticParams") == std::string::npos,
                   "next CMS page does not declare generateStaticParams", detail);
      report.check(text.find("dynamicParams = false") == std::string::npos,
                   "next CMS page does not disable dynamic params", detail);
    }
  }

  const std::string route = "corvane/assets/[releaseId]/[...path]/";
  auto asset = frontend::readFirstExistingText(
      appRoot, {route + "route.ts", route + "route.tsx", route + "route.js", route + "route.jsx"});
  if (asset.error) {
    report.check(false, "next Corvane asset route readable", asset.error->text());
  } else {
    std::string detail = frontend::relativeOrAbsolute(site, asset.path);
    report.check(asset.found, "next Corvane asset route exists", detail);
    if (asset.found) {
      const std::string& text = asset.text;
      report.check(text.find("@corvane/ozt/next/asset-route") != std::string::npos,
                   "next Corvane asset route uses package handler", detail);
      report.check(frontend::containsForceDynamic(text),
                   "next Corvane asset route forces dynamic SSR", detail);
      report.check(text.find("runtime = 'nodejs'") != std::string::npos ||
                       text.find("runtime = \"nodejs\"") != std::string::npos,
                   "next Corvane asset route uses nodejs runtime", detail);
    }
  }
}

// What a site is when its manifest may not have loaded: the checks that need only the site
// folder run either way.
struct doctorSite {
  std::string dir;
  const manifest::KeelstoneConfig* manifest = nullptr;  // null: .ozt.yaml did not load
  bool nodeModules = false;
  // The loaded registry, once its checks ran.
  std::optional<manifest::Registry> registry;
};

constexpr const char* kNeedsNPMInstall = "needs npm install";
constexpr const char* kNeedsManifest = "needs a valid .ozt.yaml";

// node and npm, and whether npm has installed the site's packages: without node_modules
// every check that runs the SDK would fail for that one reason, so it is one failure here
// and those checks are skipped.
void runToolChecks(const doctorSite& site, doctorReporter& report) {
  report.check(static_cast<bool>(process::LookPath("node")), "node available");
  report.check(static_cast<bool>(process::LookPath("npm")), "npm available");
  if (!site.nodeModules) {
    bool hasPackage = frontend::pathIsFile(joinPath(site.dir, "package.json"));
    report.check(false, "npm packages installed",
                 fmt::format("no node_modules in {}: {}run npm install there", site.dir,
                             hasPackage ? "" : "write package.json, then "));
  }
}

void runManifestChecks(Context& ctx, const manifest::KeelstoneConfig& config,
                       const doctorSite& site, doctorReporter& report) {
  const std::string framework = config.Framework.str();
  report.check(config.Version == "1", "version is 1", config.Version);
  report.check(!config.SiteID.empty(), "siteId present", config.SiteID);
  report.check(framework == "next" || framework == "astro" || framework == "sveltekit" ||
                   framework == "custom",
               "framework valid", framework);
  report.check(frontend::pathIsFile(config.ComponentRegistryAbs()), "component registry exists",
               config.ComponentRegistryAbs());
  report.check(frontend::pathIsFile(config.LayoutRegistryAbs()), "layout registry exists",
               config.LayoutRegistryAbs());
  std::string renderer = config.RendererEntryAbs();
  bool rendererExists = frontend::pathIsFile(renderer);
  report.check(rendererExists, "renderer entry exists", renderer);
  if (rendererExists && !site.nodeModules) {
    report.skip("renderer implements CorvaneRenderer", kNeedsNPMInstall);
  } else if (rendererExists) {
    auto verified = frontend::runVerifyRenderer(ctx, config);
    report.check(static_cast<bool>(verified), "renderer implements CorvaneRenderer",
                 verified ? renderer : verified.error().text());
  }
  runToolChecks(site, report);
  if (framework != "custom") {
    if (!site.nodeModules) {
      report.skip("frontend SDK available", kNeedsNPMInstall);
    } else {
      bool installed = frontend::sdkInstalled(site.dir);
      report.check(installed, installed ? "frontend SDK available" : "frontend SDK installed",
                   "@corvane/ozt");
    }
  }
  if (framework == "next") runNextDoctorChecks(config, report);
}

// The compiled registry (compiled first when it is missing) and its schema files.
void runRegistryChecks(Context& ctx, doctorSite& site, doctorReporter& report) {
  std::string ozt = joinPath(site.dir, ".ozt");
  std::string registryPath = joinPath(ozt, "registry.json");
  if (!frontend::pathIsFile(registryPath)) {
    const char* reason = site.manifest == nullptr ? kNeedsManifest
                         : !site.nodeModules      ? kNeedsNPMInstall
                                                  : nullptr;
    if (reason != nullptr) {
      report.skip("schema compilation", reason);
      report.skip("registry.json valid", reason);
      return;
    }
    report.info("compiling registries");
    auto compiled = frontend::ensureCompiled(ctx, *site.manifest);
    report.check(static_cast<bool>(compiled), "schema compilation",
                 compiled ? ozt : compiled.error().text());
  }
  auto registry = manifest::LoadRegistry(ctx, site.dir);
  report.check(static_cast<bool>(registry), "registry.json valid",
               registry ? registryPath : registry.error().text());
  if (!registry) return;
  for (const auto& component : registry->Components) {
    report.check(frontend::pathIsFile(joinPath(registry->SchemaDir, component.SchemaFile)),
                 "schema file exists", component.SchemaFile);
  }
  site.registry = std::move(*registry);
}

// `ozt build --validate-only` checks the content against schemas/site.schema.json and
// schemas/page.schema.json and needs both; a tree without a schemas folder has no check.
void runSchemaCheck(const std::string& siteDir, doctorReporter& report) {
  const char* label = "content matches its schemas";
  std::string root = frontend::absFromSiteDir(siteDir, frontend::localContentDir(siteDir));
  std::string schemas = joinPath(root, "schemas");
  if (!frontend::pathIsDir(schemas)) {
    report.skip(label, fmt::format("no {}: ozt build --validate-only needs site.schema.json and "
                                   "page.schema.json there",
                                   schemas));
    return;
  }
  std::vector<std::string> absent;
  for (const char* name : {"site.schema.json", "page.schema.json"}) {
    if (!frontend::pathIsFile(joinPath(schemas, name))) absent.push_back(joinPath(schemas, name));
  }
  if (!absent.empty()) {
    report.check(false, label,
                 fmt::format("missing {}: ozt build --validate-only needs both schemas",
                             fmt::join(absent, " and ")));
    return;
  }
  auto validated = validation::validateContentRoot(root);
  report.check(static_cast<bool>(validated), label,
               validated ? fmt::format("{} site file and {} page file(s)", validated->SiteFiles,
                                       validated->PageFiles)
                         : validated.error().text());
}

// What `ozt build` needs beyond the manifest and the registry: the npm script it runs and
// the framework that script uses.
void runBuildReadinessChecks(const doctorSite& site, doctorReporter& report) {
  std::string packagePath = joinPath(site.dir, "package.json");
  if (!site.nodeModules && !frontend::pathIsFile(packagePath)) {
    // Already the advice of the npm packages line.
    report.skip("build script present", "no package.json");
  } else if (auto pkg = frontend::readPackageJSON(packagePath); !pkg) {
    report.check(false, "build script present", pkg.error().text());
  } else {
    auto it = pkg->Scripts.find("build");
    bool present =
        it != pkg->Scripts.end() && it->second.find_first_not_of(" \t") != std::string::npos;
    report.check(
        present, "build script present",
        present ? it->second : "ozt build runs npm run build: add scripts.build to " + packagePath);
  }
  if (site.manifest == nullptr) {
    report.skip("framework package installed", kNeedsManifest);
    return;
  }
  std::string framework = frontend::frameworkPackage(site.manifest->Framework.str());
  if (framework.empty()) return;
  if (!site.nodeModules) {
    report.skip("framework package installed", kNeedsNPMInstall);
    return;
  }
  bool installed = frontend::packageInstalled(site.dir, framework);
  report.check(installed, "framework package installed",
               installed ? framework : framework + " not in node_modules: run npm install");
}

// The content tree as the build reads it: every file parses, the two schemas hold where the
// tree has them, the build itself succeeds when run dry, and page links lead somewhere.
void runContentChecks(Context& ctx, const doctorSite& site, doctorReporter& report) {
  auto content = frontend::findContentRoot(site.dir);
  report.check(static_cast<bool>(content), "content tree found",
               content ? *content : content.error().text());
  if (!content) return;
  std::vector<std::string> problems = frontend::contentTreeProblems(*content);
  std::string detail = problems.empty() ? std::string() : problems.front();
  if (problems.size() > 1) detail += fmt::format("; {} more", problems.size() - 1);
  report.check(problems.empty(), "content files parse", detail);
  auto missing = frontend::siteConfigMissingKeys(*content);
  std::string sitePath = joinPath(*content, "config/site.json");
  if (!missing) {
    report.check(false, "site.json has domain and defaultLocale", missing.error().text());
  } else {
    report.check(missing->empty(), "site.json has domain and defaultLocale",
                 missing->empty()
                     ? sitePath
                     : fmt::format("missing {} in {}", fmt::join(*missing, ", "), sitePath));
  }
  // A file that does not parse fails every check that reads it; it is named once, above.
  const char* unparsed = "content files do not parse";
  if (problems.empty()) {
    runSchemaCheck(site.dir, report);
  } else {
    report.skip("content matches its schemas", unparsed);
  }

  const char* compiles = "content compiles";
  if (!problems.empty()) {
    report.skip(compiles, unparsed);
  } else if (!site.registry) {
    report.skip(compiles, "needs .ozt/registry.json");
  } else {
    manifest::KeelstoneConfig siteOnly;
    siteOnly.SiteDir = site.dir;
    auto built = frontend::dryContentBuild(
        ctx, site.manifest != nullptr ? *site.manifest : siteOnly, *content);
    if (built) {
      report.check(true, compiles,
                   fmt::format("{} route(s), {} fragment(s)", built->Manifest.Routes.size(),
                               built->Manifest.Fragments.size()));
    } else {
      // Props that break their component's schema are the commonest reason; say so.
      bool props = As<manifest::ValidationError>(built.error()) != nullptr;
      report.check(false, props ? "block props match their schemas" : compiles,
                   built.error().text());
    }
  }

  // What the build would warn about: stray files under pages/ and links to missing pages.
  std::vector<std::string> warnings = frontend::contentWarnings(ctx, *content);
  for (const std::string& warning : warnings) report.warning(warning);
  if (warnings.empty()) report.check(true, "no content warnings");
}

}  // namespace

Status runFrontendDoctor(Context& ctx, std::ostream& out, const std::string& configPath,
                         const Result<manifest::KeelstoneConfig>& loaded) {
  doctorReporter report(out);
  doctorSite site;
  site.dir = std::filesystem::path(configPath).parent_path().string();
  site.nodeModules = frontend::pathIsDir(joinPath(site.dir, "node_modules"));
  report.check(!configPath.empty(), "config discovered", configPath);
  if (loaded) {
    site.manifest = &*loaded;
    runManifestChecks(ctx, *loaded, site, report);
  } else {
    // The error itself ends the run, below; every check that needs no manifest runs first.
    report.check(false, "config valid", "the error is below");
    report.skip("registry sources, renderer, SDK and framework checks", kNeedsManifest);
    runToolChecks(site, report);
  }
  runRegistryChecks(ctx, site, report);
  runBuildReadinessChecks(site, report);
  runContentChecks(ctx, site, report);

  std::string count = fmt::format("doctor found {} failure(s)", report.failures());
  if (!loaded) return Fail(WrapText(loaded.error().text() + "\n" + count, loaded.error()));
  if (report.failures() > 0) return Fail(NewError(count));
  return {};
}

std::unique_ptr<Command> newDoctorCommand(rootOptions& root) {
  auto command =
      std::make_unique<Command>("doctor", "Check local OZT site configuration and tooling");
  command->setRun(
      [&root](Context& ctx, Command&, const std::vector<std::string>&, IO& io) -> Status {
        // Without a .ozt.yaml there is no site to check; a broken one still has a folder.
        auto found = frontend::findFrontendConfig(root.siteDir);
        if (!found) return Fail(found.error());
        auto config = manifest::LoadConfigFile(found->path, found->dir);
        return runFrontendDoctor(ctx, io.out, found->path, config);
      });
  return command;
}

}  // namespace ozt::cmd
