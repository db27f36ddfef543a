// `ozt content clone` and `ozt content push`: content workspaces over git.
#include <ostream>

#include <fmt/format.h>

#include "cli/api.h"
#include "cli/content.h"
#include "content/workspace.h"

namespace ozt::cmd {

namespace {

// Flushes before testing the stream, since buffered output may fail only when it is written out. A
// command that could not deliver its report then ends with an error.
Status flushOut(IO& io) {
  io.out.flush();
  if (!io.out) return Fail(NewError("write standard output: output stream failed"));
  return {};
}

}  // namespace

std::unique_ptr<Command> newContentCloneCommand() {
  struct cloneFlags {
    apiOptions api;
    std::string targetRef, expectedHead;
    std::vector<std::string> paths;
    bool force = false;
  };
  // The flags are bound by address here and read only when the command runs, after this function
  // has returned. The shared_ptr copied into the run callback keeps those addresses valid.
  auto flags = std::make_shared<cloneFlags>();
  auto command = std::make_unique<Command>("clone BRANCH DIR", "Clone a path-scoped API content workspace");
  command->setArgs(ExactArgs(2));
  addAPIFlags(*command, &flags->api.baseURL, &flags->api.token);
  command->stringFlag(&flags->targetRef, "target-ref", 0, "main", "target branch used as the workspace base");
  command->stringFlag(&flags->expectedHead, "expected-head", 0, "", "expected branch head for optimistic concurrency");
  command->stringArrayFlag(&flags->paths, "path", 0, "JSON content path to include; repeat for multiple paths");
  command->markRequired("path");
  command->boolFlag(&flags->force, "force", 0, false, "replace an existing workspace directory");
  command->setRun([flags](Context& ctx, Command&, const std::vector<std::string>& args, IO& io) -> Status {
    auto record = content::CloneWorkspace(ctx, flags->api.baseURL, flags->api.token, args[0], flags->targetRef,
                                          flags->expectedHead, flags->paths, args[1], flags->force);
    if (!record) return Fail(record.error());
    io.out << fmt::format("workspace: {}\n", args[1]);
    io.out << fmt::format("branch: {}\n", record->EngineBranch);
    io.out << fmt::format("head: {}\n", record->ExpectedEngineHead);
    // A record without IncludedPaths is reported as 0 paths; the test comes first because there is
    // no list to ask for its size.
    io.out << fmt::format("paths: {}\n", record->IncludedPaths ? record->IncludedPaths->size() : 0);
    return flushOut(io);
  });
  return command;
}

std::unique_ptr<Command> newContentPushCommand() {
  auto api = std::make_shared<apiOptions>();
  auto command = std::make_unique<Command>("push [DIR]", "Push local content workspace changes through the API");
  command->setArgs(MaximumNArgs(1));
  addAPIFlags(*command, &api->baseURL, &api->token);
  command->setRun([api](Context& ctx, Command&, const std::vector<std::string>& args, IO& io) -> Status {
    // With no argument args is empty, so args[0] must not be touched; the current directory is
    // pushed instead.
    std::string dir = args.empty() ? "." : args[0];
    ProgressLine progress(io, "checking changes");
    // The callback holds progress by reference, which works because progress is declared before
    // this call and lives until the callback below has returned.
    auto result = content::PushWorkspace(ctx, api->baseURL, api->token, dir,
                                         [&progress](size_t done, size_t total) { progress.update(done, total); });
    // Clears the line before an error or the result is printed, so neither lands behind a leftover
    // count. The destructor would do it only after those lines were written.
    progress.finish();
    if (!result) return Fail(result.error());
    io.out << fmt::format("pushed: {}\n", result->CommitID);
    io.out << fmt::format("branch: {}\n", result->Branch);
    // The push has already succeeded here, so a failure from flushOut means the report was lost,
    // not that the push was undone.
    return flushOut(io);
  });
  return command;
}

}  // namespace ozt::cmd
