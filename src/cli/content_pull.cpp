// `ozt content pull`: the target directory, the --force check, and the pull itself.
#include <filesystem>
#include <ostream>

#include "cli/api.h"
#include "cli/content.h"
#include "cli/load_config.h"
#include "content/api_direct.h"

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

struct pullFlags {
  std::string out;
  std::string branch;
  bool force = false;
  apiOptions api;
};

// --out when given; else the site's content runtime directory; else ".content".
std::string pullTarget(const rootOptions& root, const pullFlags& flags) {
  if (!flags.out.empty()) return flags.out;
  auto cfg = loadConfig(root);
  if (!cfg) return ".content";
  return cfg->Content.RuntimeDirAbs();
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

  command->setRun([&root, flags](Context& ctx, Command&, const std::vector<std::string>&, IO& io) -> Status {
    std::string target = pullTarget(root, *flags);
    std::error_code ec;
    if (!flags->force && std::filesystem::is_directory(target, ec)) {
      return Fail(Errorf("target {} already exists; use --force to overwrite", target));
    }
    ProgressLine progress(io, "pulling content");
    content::APIDirectSource source;
    source.BaseURL = flags->api.baseURL;
    source.Token = flags->api.token;
    source.Branch = flags->branch;
    source.Progress = [&progress](size_t done, size_t total) { progress.update(done, total); };
    auto result = source.PullTo(ctx, target);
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
