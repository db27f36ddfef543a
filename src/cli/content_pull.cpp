// `ozt content pull`: the target directory, the --force check, and the pull itself.
#include <cctype>
#include <filesystem>
#include <ostream>

#include "cli/api.h"
#include "cli/content.h"
#include "cli/load_config.h"
#include "content/api_direct.h"
#include "content/object_cache_dir.h"
#include "content/s3_direct.h"
#include "content/target_rules.h"
#include "platform/safe_dir.h"

namespace ozt::cmd {

namespace {

constexpr const char* kPullLongHelp =
    "Pull content from a Corvane OZT content repository into a local directory.\n"
    "\n"
    "Two modes:\n"
    "\n"
    "  API mode (default):\n"
    "    ozt content pull --api-url https://api.corvane.example --branch main\n"
    "\n"
    "  S3 direct mode:\n"
    "    ozt content pull --s3-bucket my-bucket --s3-region us-east-1 --repo-id site-123\n"
    "\n"
    "S3 direct mode reads content from S3 without requiring the hosted API.\n"
    "Useful for quickstart demos, offline development, and exit scenarios.";

struct s3Flags {
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string accessKey;
  std::string secretKey;
  std::string repoID;
  bool noCache = false;
};

struct pullFlags {
  std::string out;
  std::string branch;
  bool force = false;
  apiOptions api;
  s3Flags s3;
};

// The variable's value, read while the command tree is built; empty when unset.
std::string envDefault(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A switch set in the environment: any value but "", "0", "false", "no" and "off" (in any
// case) turns it on, so a misspelt "yes" does not silently leave it off.
bool envTurnsOn(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(value.empty() || value == "0" || value == "false" || value == "no" || value == "off");
}

void addS3Flags(Command& command, s3Flags& s3) {
  std::string region = envDefault("OZT_S3_REGION");
  command.stringFlag(&s3.bucket, "s3-bucket", 0, envDefault("OZT_S3_BUCKET"),
                     "S3 bucket for direct pull (enables S3 mode)");
  command.stringFlag(&s3.region, "s3-region", 0, region.empty() ? "us-east-1" : region, "S3 region");
  command.stringFlag(&s3.endpoint, "s3-endpoint", 0, envDefault("OZT_S3_ENDPOINT"),
                     "S3 endpoint (for S3-compatible stores like MinIO)");
  command.stringFlag(&s3.accessKey, "s3-access-key", 0, envDefault("AWS_ACCESS_KEY_ID"), "S3 access key ID");
  // Registered with an empty default so the help never shows the secret; the real default
  // is set after.
  command.stringFlag(&s3.secretKey, "s3-secret-key", 0, "", "S3 secret access key");
  s3.secretKey = envDefault("AWS_SECRET_ACCESS_KEY");
  command.stringFlag(&s3.repoID, "repo-id", 0, envDefault("OZT_REPO_ID"), "repository ID (required for S3 mode)");
  command.boolFlag(&s3.noCache, "no-cache", 0, envTurnsOn(envDefault("OZT_NO_CACHE")),
                   "S3 mode: read every object from the bucket, without the local object cache");
}

Status pullFromS3(Context& ctx, const pullFlags& flags, const std::string& target,
                  fs::CheckedDir& checked, IO& io) {
  ProgressLine progress(io, "pulling content");
  content::S3DirectSource source;
  source.Bucket = flags.s3.bucket;
  source.Region = flags.s3.region;
  source.Endpoint = flags.s3.endpoint;
  source.AccessKey = flags.s3.accessKey;
  source.SecretKey = flags.s3.secretKey;
  source.RepoID = flags.s3.repoID;
  source.Branch = flags.branch;
  if (!flags.s3.noCache) {
    if (auto dir = content::UserCacheDir()) source.CacheDir = *dir;
  }
  source.HistoryProgress = [&progress](size_t fetched, size_t known) {
    progress.update(fetched, known, "commits");
  };
  source.Progress = [&progress](size_t done, size_t total) { progress.update(done, total); };
  auto result = source.PullTo(ctx, checked);
  progress.finish();
  for (const std::string& warning : source.Warnings) io.err << "warning: " << warning << "\n";
  if (!result) return Fail(result.error());
  io.out << fmt::format("pulled {} files from s3://{} (repo: {}, branch: {})\n", result->files, flags.s3.bucket,
                        result->repoID, result->ref);
  io.out << fmt::format("content written to {}\n", target);
  io.out.flush();
  if (!io.out) return Fail(NewError("write standard output: output stream failed"));
  return {};
}

struct pullPlace {
  std::string target;   // as the user or the configuration gave it; printed
  std::string siteDir;  // the site it belongs to, protected from replacement
};

// --out when given; else the site's content runtime directory; else ".content".
pullPlace pullTarget(const rootOptions& root, const pullFlags& flags) {
  auto cfg = loadConfig(root);
  std::string site = cfg ? cfg->SiteDir : root.siteDir;
  if (!flags.out.empty()) return {flags.out, site};
  if (!cfg) return {".content", site};
  return {cfg->Content.RuntimeDirAbs(), site};
}

}  // namespace

std::unique_ptr<Command> newContentPullCommand(rootOptions& root) {
  auto command = std::make_unique<Command>(
      "pull", "Pull content from the hosted API or directly from S3", kPullLongHelp);
  auto flags = std::make_shared<pullFlags>();
  command->setArgs(ArbitraryArgs());
  command->stringFlag(&flags->out, "out", 0, "", "output directory (default: from .ozt.yaml or .content)");
  command->stringFlag(&flags->branch, "branch", 0, "main", "content branch to pull");
  command->boolFlag(&flags->force, "force", 0, false, "overwrite existing content directory");
  addAPIFlags(*command, &flags->api.baseURL, &flags->api.token);
  addS3Flags(*command, flags->s3);

  command->setRun([&root, flags](Context& ctx, Command&, const std::vector<std::string>&, IO& io) -> Status {
    auto [target, site] = pullTarget(root, *flags);
    std::error_code ec;
    if (!flags->force && std::filesystem::is_directory(target, ec)) {
      return Fail(Errorf("target {} already exists; use --force to overwrite", target));
    }
    // Checked before any network traffic; the pull then replaces the folder it checked, held
    // open, so a link named as the target is written through.
    auto checked = fs::OpenClearable(target, content::PullTargetRule(site));
    if (!checked) return Fail(checked.error());
    if (!flags->s3.bucket.empty()) return pullFromS3(ctx, *flags, target, *checked, io);
    ProgressLine progress(io, "pulling content");
    content::APIDirectSource source;
    source.BaseURL = flags->api.baseURL;
    source.Token = flags->api.token;
    source.Branch = flags->branch;
    source.Progress = [&progress](size_t done, size_t total) { progress.update(done, total); };
    source.Pacer = std::make_shared<hostedapi::RequestPacer>();
    source.Pacer->setWaitObserver([&progress](std::chrono::milliseconds wait) { progress.waiting(wait); });
    auto result = source.PullTo(ctx, *checked);
    progress.finish();
    if (!result) return Fail(result.error());
    io.out << fmt::format("pulled {} files from API (branch: {})\n", result->files, result->branch);
    io.out << fmt::format("content written to {}\n", target);
    io.out.flush();
    if (!io.out) return Fail(NewError("write standard output: output stream failed"));
    return {};
  });
  return command;
}

}  // namespace ozt::cmd
