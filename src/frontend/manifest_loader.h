// The framework manifest as the frontend commands (build, dev, doctor) load it.
#pragma once

#include <string>

#include "manifest/config.h"
#include "platform/error.h"

namespace ozt::frontend {

// Loads the manifest from the --site-dir directory when given, else from the working
// directory (searching upwards for .ozt.yaml).
Result<manifest::KeelstoneConfig> loadFrontendConfig(const std::string& siteDir);

}  // namespace ozt::frontend
