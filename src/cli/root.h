// The root of the command tree and the entry point's one call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"

namespace ozt::cmd {

// The values of the global flags; one record per process.
struct rootOptions {
  std::string siteDir;
  std::string domain;
  bool verbose = false;
  std::string version;
};

// Builds the whole tree; flag defaults from the environment are read now, once.
std::unique_ptr<Command> NewRootCommand(const std::string& version, rootOptions& options);

// Builds the tree and runs it against `args` (without the program name). Errors have been
// reported on io.err when this returns them.
Status Execute(Context& ctx, const std::string& version, const std::vector<std::string>& args,
               IO& io);

}  // namespace ozt::cmd
