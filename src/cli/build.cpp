/*
 * Runs a site build as a chain of steps chosen by flags. newBuildCommand binds the flags to one
 * shared buildOptions, with some defaults read from the environment, and runBuild reads it once
 * parsing is done. After the manifest is loaded, either a check-only mode does its work and
 * returns, or the content is compiled into an output directory and npm is started with that
 * directory in its environment. The content step has to come first because the site build is
 * pointed at its output. The first failing step ends the run.
 */
#include "cli/build.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "frontend/build_progress.h"
#include "frontend/content_build.h"
#include "frontend/content_checks.h"
#include "frontend/local_preview.h"
#include "frontend/manifest_loader.h"
#include "frontend/sdk_runner.h"
#include "platform/fs.h"
#include "validation/validate.h"

namespace ozt::cmd {

namespace {

// The modes are tested in order: compileOnly wins over validateOnly, and both win over the skip
// flags. Registering a flag writes its default into the field, so the initial values here are
// replaced.
struct buildOptions {
  std::string content;
  std::string out;
  bool skipContent = false;
  bool skipCode = false;
  bool compileOnly = false;
  bool validateOnly = false;
  bool strict = false;
  int imageMemoryMB = 512;
  derivative::RemoteCacheSettings cache;
};

// The variable's value, read while the command tree is built; empty when unset.
std::string envDefault(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Exact spellings only. The set differs from the one --flag=value takes: "yes" counts here but not
// there, while "t" and "True" count there but not here.
bool envTrue(const char* name) {
  std::string v = envDefault(name);
  return v == "1" || v == "true" || v == "TRUE" || v == "yes";
}

// A relative path is taken from the working directory, and made absolute here so that npm,
// which runs in the site directory, reads the same folder we wrote.
Result<std::string> absoluteFromWorkingDir(const std::string& path) {
  // The error_code overload reports a failure instead of throwing, which lets it become a normal
  // error result.
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return Fail(Errorf("resolve {}: {}", path, NewError(ec.message())));
  return fs::CleanSlashPath(abs.string());
}

Status runBuild(Context& ctx, const rootOptions& root, const buildOptions& options, IO& io) {
  auto manifest = frontend::loadFrontendConfig(root.siteDir);
  if (!manifest) return Fail(manifest.error());
  // A reference into the manifest, which stays in scope for the whole function.
  const std::string& site = manifest->SiteDir;

  if (options.compileOnly) {
    auto compiled = frontend::runCompile(ctx, *manifest);
    if (!compiled) return Fail(compiled.error());
    io.out << fmt::format("compiled registry: {}\n", compiled->Registry);
    io.out << fmt::format("compiled schemas: {}\n", compiled->Schemas.size());
    return {};
  }

  // Reads its own config from the site directory; the manifest loaded above is not used in this
  // mode.
  if (options.validateOnly) {
    auto cfg = frontend::loadLocalPreviewConfig(root.siteDir);
    if (!cfg) return Fail(cfg.error());
    auto report = validation::ValidateContent(*cfg);
    if (!report) return Fail(report.error());
    io.out << fmt::format("validated {} site file and {} page file(s) for {}\n", report->SiteFiles,
                          report->PageFiles, cfg->Domain);
    return {};
  }

  // Set even with --skip-content, since npm is still told where the compiled content is. A
  // code-only build thus reads what an earlier run left there, or the folder named by --out.
  std::string outputDir = site + "/.ozt/compiled";
  if (!options.out.empty()) {
    auto abs = absoluteFromWorkingDir(options.out);
    if (!abs) return Fail(abs.error());
    outputDir = *abs;
  }

  if (!options.skipContent) {
    std::string contentDir;
    if (!options.content.empty()) {
      auto abs = absoluteFromWorkingDir(options.content);
      if (!abs) return Fail(abs.error());
      contentDir = *abs;
    } else {
      auto found = frontend::findContentRoot(site);
      if (!found) return Fail(found.error());
      contentDir = *found;
    }
    // With --strict the content's warnings are looked for before anything is written, so that
    // they leave the output as it was; otherwise the build finds them as it reads the content.
    if (options.strict) {
      std::vector<std::string> warnings = frontend::contentWarnings(ctx, contentDir);
      // The whole list is printed before failing, so one run shows all there is to fix.
      for (const std::string& warning : warnings) io.err << "warning: " << warning << "\n";
      if (!warnings.empty()) {
        return Fail(Errorf("content has {} warning(s) and --strict is set: nothing was built",
                           warnings.size()));
      }
    }
    // The manifest's registry is compiled again on each content build, before the content step
    // that takes the same manifest.
    if (auto compiled = frontend::runCompile(ctx, *manifest); !compiled) {
      return Fail(Errorf("compile registry: {}", compiled.error()));
    }
    // Checked before the cast below, where a negative number would become a huge budget.
    if (options.imageMemoryMB < 1) {
      return Fail(Errorf("--image-memory must be at least 1 (MB), got {}", options.imageMemoryMB));
    }
    frontend::localImageOptions images;
    // Shifting by 20 turns MB into bytes: 512 becomes 536870912. The cast comes first so the shift
    // is done in size_t; in a 32-bit int, 2048 would already overflow.
    images.SourceBudget = static_cast<size_t>(options.imageMemoryMB) << 20;
    // The bucket is the switch for the shared cache: without one, the other cache settings have no
    // effect.
    if (!options.cache.Bucket.empty()) images.Remote = options.cache;
    frontend::localImageReport report;
    auto progress = frontend::buildProgress::ForStandardError(io.err);
    auto built = frontend::buildCompiledContent(ctx, *manifest, contentDir, outputDir,
                                                progress.get(), images, &report);
    // Called before the result is looked at, so the progress display is ended on failure too,
    // ahead of the warnings that go to the same stream.
    progress->finish();
    // The image report is filled through a pointer, so its warnings can be shown even when the
    // build failed. Those in `built` exist only on success and are printed after the check.
    for (const std::string& warning : report.Warnings) io.err << "warning: " << warning << "\n";
    if (!built) return Fail(built.error());
    for (const std::string& warning : built->Warnings) io.err << "warning: " << warning << "\n";
    io.out << fmt::format("compiled content: {}\n", outputDir);
    io.out << fmt::format("build digest: {}\n", built->Manifest.BuildDigest);
    io.out << fmt::format("routes: {}\n", built->Manifest.Routes.size());
    io.out << fmt::format("fragments: {}\n", built->Manifest.Fragments.size());
  }

  if (!options.skipCode) {
    io.out << fmt::format("building {} site in {}\n", manifest->Framework.str(), site);
    io.out.flush();  // npm writes to the same terminal straight after
    // npm's status becomes the command's own.
    return frontend::runFrontendNPM(
        ctx, site, {"OZT_STATIC_BUILD=1", "OZT_CONTENT_ROOT=" + outputDir}, {"run", "build"});
  }
  return {};
}

}  // namespace

std::unique_ptr<Command> newBuildCommand(rootOptions& root) {
  auto options = std::make_shared<buildOptions>();
  auto command = std::make_unique<Command>("build", "Compile content and build the configured site");
  command->stringFlag(&options->content, "content", 0, "", "source content directory");
  command->stringFlag(&options->out, "out", 0, "", "compiled content output directory");
  command->boolFlag(&options->skipContent, "skip-content", 0, false, "skip content compilation");
  command->boolFlag(&options->skipCode, "skip-code", 0, false, "skip framework code build");
  command->boolFlag(&options->compileOnly, "compile-only", 0, false,
                    "only compile component/layout registries to JSON Schema");
  command->boolFlag(&options->validateOnly, "validate-only", 0, false,
                    "only validate content against schemas");
  command->boolFlag(&options->strict, "strict", 0, false,
                    "fail on content warnings (broken page links, stray page files) before "
                    "writing anything");
  // atoi gives 0 for an unset or non-numeric variable; that and negative values fall back to 512.
  // A bad --image-memory is refused in runBuild instead.
  int memory = std::atoi(envDefault("OZT_IMAGE_MEMORY_MB").c_str());
  command->intFlag(&options->imageMemoryMB, "image-memory", 0, memory > 0 ? memory : 512,
                   "MB of decoded image pixels held at once (a larger image is decoded alone)");
  derivative::RemoteCacheSettings& cache = options->cache;
  command->stringFlag(&cache.Bucket, "cache-bucket", 0, envDefault("OZT_CACHE_BUCKET"),
                      "S3 bucket of a shared derivative cache (enables it)");
  command->stringFlag(&cache.Prefix, "cache-prefix", 0, envDefault("OZT_CACHE_PREFIX"),
                      "key prefix of the derivative cache in its bucket");
  // An empty variable is treated like an unset one, so the region is not left blank by default.
  std::string region = envDefault("OZT_CACHE_REGION");
  command->stringFlag(&cache.Region, "cache-region", 0, region.empty() ? "us-east-1" : region,
                      "S3 region of the derivative cache");
  command->stringFlag(&cache.Endpoint, "cache-endpoint", 0, envDefault("OZT_CACHE_ENDPOINT"),
                      "S3 endpoint of the derivative cache (for S3-compatible stores like MinIO)");
  command->stringFlag(&cache.AccessKey, "cache-access-key", 0, envDefault("AWS_ACCESS_KEY_ID"),
                      "S3 access key ID for the derivative cache");
  // Registered with an empty default so the help never shows the secret; the real default
  // is set after.
  command->stringFlag(&cache.SecretKey, "cache-secret-key", 0, "",
                      "S3 secret access key for the derivative cache");
  // Must follow the registration, because stringFlag assigns the default to its target and would
  // wipe a value set earlier. A flag on the command line still wins, since parsing comes later.
  cache.SecretKey = envDefault("AWS_SECRET_ACCESS_KEY");
  command->boolFlag(&cache.ReadOnly, "cache-read-only", 0, envTrue("OZT_CACHE_READ_ONLY"),
                    "read the derivative cache but never upload to it");
  // Holds root by reference, so root must outlive the command; its site directory is read at run
  // time, after parsing.
  command->setRun([&root, options](Context& ctx, Command&, const std::vector<std::string>&,
                                   IO& io) { return runBuild(ctx, root, *options, io); });
  return command;
}

}  // namespace ozt::cmd
