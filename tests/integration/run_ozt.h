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

// Runs the shell command `line` in `dir` under script(1), so that every stream of it is a
// terminal; "$OZT" in it is the built ozt, and `env` is added to the environment. What the
// terminal showed comes back as standard output, its line ends as "\n".
inline OztRun RunOnTerminal(const std::string& line, const std::string& dir = "",
                            const std::map<std::string, std::string>& env = {}) {
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(1));
  std::map<std::string, std::string> all = env;
  all["OZT"] = OZT_BINARY;
  process::Command cmd;
  cmd.program = "script";
  cmd.args = {"-qec", line, "/dev/null"};
  cmd.dir = dir;
  cmd.env = process::Environ(all);
  auto r = process::Run(ctx, cmd);
  if (!r) return OztRun{-1, "", "run failed: " + r.error().text()};
  std::string seen = r->stdoutData;
  for (size_t at; (at = seen.find("\r\n")) != std::string::npos;) seen.replace(at, 2, "\n");
  return OztRun{r->exitCode, seen, r->stderrData};
}

}  // namespace ozt::testing
