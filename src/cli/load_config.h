#pragma once

#include "cli/root.h"
#include "config/config.h"

namespace ozt::cmd {

// The command-side loader: the site from --site-dir (or the working directory), the
// domain from --domain when given.
Result<config::Config> loadConfig(const rootOptions& options);

}  // namespace ozt::cmd
