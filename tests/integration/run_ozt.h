// Runs the built ozt binary as a user would: its own process, arguments, environment,
// working directory and standard input; the test asserts on exit status and both streams.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/process.h"

namespace ozt::testing {

struct OztRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct OztOptions {
  std::map<std::string, std::string> env;  // added to (or replacing in) our environment
  std::vector<std::string> unsetEnv;       // names removed from the environment
  std::string dir;                         // working directory
  std::optional<std::string> stdinData;
};

inline OztRun RunOzt(const std::vector<std::string>& args, const OztOptions& options = {}) {
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  process::Command cmd;
  cmd.program = OZT_BINARY;
  cmd.args = args;
  cmd.dir = options.dir;
  std::vector<std::string> env;
  for (auto& entry : process::Environ(options.env)) {
    std::string name = entry.substr(0, entry.find('='));
    bool drop = name.rfind("OZT_", 0) == 0 && !options.env.count(name);  // no leaks from the caller
    for (const auto& u : options.unsetEnv) drop = drop || name == u;
    if (!drop) env.push_back(entry);
  }
  cmd.env = env;
  cmd.stdinData = options.stdinData;
  auto r = process::Run(ctx, cmd);
  if (!r) return OztRun{-1, "", "run failed: " + r.error().text()};
  // A signal leaves the exit code at -1; say which one, so a failure explains itself.
  if (r->signal != 0) r->stderrData += "\n[ozt ended by signal " + std::to_string(r->signal) + "]";
  return OztRun{r->exitCode, r->stdoutData, r->stderrData};
}

}  // namespace ozt::testing
