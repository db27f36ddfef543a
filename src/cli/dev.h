// `ozt dev` and `ozt doctor`: the frontend commands that look after a running site.
#pragma once

#include <iosfwd>
#include <memory>

#include "cli/command.h"
#include "cli/root.h"
#include "manifest/config.h"

namespace ozt::cmd {

// The dev command: the framework's dev server through npm, plus live refresh of content.
std::unique_ptr<Command> newDevCommand(rootOptions& options);

// The doctor command: finds .ozt.yaml, then runs every check of runFrontendDoctor.
std::unique_ptr<Command> newDoctorCommand(rootOptions& options);

// Prints one line per check to `out` and fails with the number of failed checks. `loaded` is
// the manifest at `configPath`, or why it did not load: then that error, with the count on a
// line after it, is the result, and the checks that need no manifest still run.
Status runFrontendDoctor(Context& ctx, std::ostream& out, const std::string& configPath,
                         const Result<manifest::KeelstoneConfig>& loaded);

}  // namespace ozt::cmd
