// `ozt doctor`: every check runs even after earlier ones failed, one line each, so a user
// sees the whole state of the site at once; the command fails when any check did. The
// compiled registry is compiled first when it is missing, so its checks can run.
#include <filesystem>
#include <ostream>

#include "cli/dev.h"
#include "frontend/content_build.h"
#include "frontend/doctor_checks.h"
#include "frontend/manifest_loader.h"
#include "frontend/sdk_runner.h"
#include "manifest/registry.h"
#include "platform/process.h"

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
    report.check(build.find("next build") != std::string::npos,
                 "next build script uses next build", build);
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

// What `ozt build` needs beyond the manifest and the registry: the npm script it runs, the
// framework that script uses, and a content tree it can read.
void runBuildReadinessChecks(const manifest::KeelstoneConfig& config, doctorReporter& report) {
  const std::string& site = config.SiteDir;
  std::string packagePath = joinPath(site, "package.json");
  if (auto pkg = frontend::readPackageJSON(packagePath); !pkg) {
    report.check(false, "build script present", pkg.error().text());
  } else {
    auto it = pkg->Scripts.find("build");
    bool present = it != pkg->Scripts.end() && it->second.find_first_not_of(" \t") != std::string::npos;
    report.check(present, "build script present",
                 present ? it->second : "ozt build runs npm run build: add scripts.build to " + packagePath);
  }
  if (std::string framework = frontend::frameworkPackage(config.Framework.str()); !framework.empty()) {
    bool installed = frontend::packageInstalled(site, framework);
    report.check(installed, "framework package installed",
                 installed ? framework : framework + " not in node_modules: run npm install");
  }

  auto content = frontend::findContentRoot(site);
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
                 missing->empty() ? sitePath
                                  : fmt::format("missing {} in {}", fmt::join(*missing, ", "), sitePath));
  }
}

}  // namespace

Status runFrontendDoctor(Context& ctx, std::ostream& out, const manifest::KeelstoneConfig& config) {
  doctorReporter report(out);
  const std::string& site = config.SiteDir;
  const std::string framework = config.Framework.str();

  report.check(!config.ConfigPath.empty(), "config discovered", config.ConfigPath);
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
  if (rendererExists) {
    auto verified = frontend::runVerifyRenderer(ctx, config);
    report.check(static_cast<bool>(verified), "renderer implements CorvaneRenderer",
                 verified ? renderer : verified.error().text());
  }
  report.check(static_cast<bool>(process::LookPath("node")), "node available");
  report.check(static_cast<bool>(process::LookPath("npm")), "npm available");
  if (framework != "custom") {
    bool installed = frontend::sdkInstalled(site);
    report.check(installed, installed ? "frontend SDK available" : "frontend SDK installed",
                 "@corvane/ozt");
  }
  if (framework == "next") runNextDoctorChecks(config, report);

  std::string ozt = joinPath(site, ".ozt");
  std::string registryPath = joinPath(ozt, "registry.json");
  if (!frontend::pathIsFile(registryPath)) {
    report.info("compiling registries");
    auto compiled = frontend::ensureCompiled(ctx, config);
    report.check(static_cast<bool>(compiled), "schema compilation",
                 compiled ? ozt : compiled.error().text());
  }
  auto registry = manifest::LoadRegistry(ctx, site);
  report.check(static_cast<bool>(registry), "registry.json valid",
               registry ? registryPath : registry.error().text());
  if (registry) {
    for (const auto& component : registry->Components) {
      report.check(frontend::pathIsFile(joinPath(registry->SchemaDir, component.SchemaFile)),
                   "schema file exists", component.SchemaFile);
    }
  }
  runBuildReadinessChecks(config, report);

  if (report.failures() > 0) return Fail(Errorf("doctor found {} failure(s)", report.failures()));
  return {};
}

std::unique_ptr<Command> newDoctorCommand(rootOptions& root) {
  auto command =
      std::make_unique<Command>("doctor", "Check local OZT site configuration and tooling");
  command->setRun(
      [&root](Context& ctx, Command&, const std::vector<std::string>&, IO& io) -> Status {
        auto config = frontend::loadFrontendConfig(root.siteDir);
        if (!config) return Fail(config.error());
        return runFrontendDoctor(ctx, io.out, *config);
      });
  return command;
}

}  // namespace ozt::cmd
