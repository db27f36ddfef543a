// `ozt build`: compiles the registries, compiles the content tree with its image
// derivatives, then runs the site's own `npm run build` against the compiled content.
// --compile-only and --validate-only turn it into the registry compile or the content
// schema check alone.
#pragma once

#include <memory>

#include "cli/command.h"
#include "cli/root.h"

namespace ozt::cmd {

std::unique_ptr<Command> newBuildCommand(rootOptions& options);

}  // namespace ozt::cmd
