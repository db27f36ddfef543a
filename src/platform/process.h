// Child processes over posix_spawn: working directory, environment, bytes on standard
// input, captured or inherited output, lookup on PATH, and killed when the context ends.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::process {

enum class Stream {
  Inherit,  // the child writes to our own stream
  Capture,  // collected into RunResult
  Discard,  // /dev/null
};

struct Command {
  std::string program;  // a name looked up on PATH, or a path with a "/"
  std::vector<std::string> args;
  std::string dir;  // working directory; empty keeps ours
  // The whole environment of the child; nullopt inherits ours. Use Environ() + overrides.
  std::optional<std::vector<std::string>> env;
  std::optional<std::string> stdinData;  // nullopt: /dev/null, unless inheritStdin
  // The child reads our own standard input and stays in our process group, so it can
  // prompt at the terminal (a background group would be stopped by SIGTTIN) and gets the
  // terminal's Ctrl-C itself.
  bool inheritStdin = false;
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
};

struct RunResult {
  int exitCode = -1;    // -1 when killed by a signal
  int signal = 0;       // the signal that ended it, if any
  std::string stdoutData;
  std::string stderrData;
};

// Runs the command to completion. A failure to start is an error ("exec: %q: executable
// file not found in $PATH" for a name not on PATH); a non-zero exit is not: look at
// exitCode. When the context ends the child gets SIGTERM, then SIGKILL after a grace
// period, and the context's error is returned.
Result<RunResult> Run(Context& ctx, const Command& command);

// Why a finished child counts as failed, as "exit status N" or "signal: killed"; nothing
// when it exited with 0.
std::optional<Error> ExitError(const RunResult& result);

// The full path of an executable on PATH (or the path itself when it contains "/").
Result<std::string> LookPath(const std::string& name);

// Our environment as NAME=value entries, with `overrides` replacing or adding names.
std::vector<std::string> Environ(const std::map<std::string, std::string>& overrides = {});

}  // namespace ozt::process
