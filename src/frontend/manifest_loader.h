// The framework manifest as the frontend commands (build, dev, doctor) load it.
#pragma once

#include <string>

#include "manifest/config.h"
#include "platform/error.h"

namespace ozt::frontend {

// Where .ozt.yaml is: searched from the --site-dir directory when given, else from the
// working directory upwards.
Result<manifest::FoundConfig> findFrontendConfig(const std::string& siteDir);

// Finds the manifest as findFrontendConfig does and loads it.
Result<manifest::KeelstoneConfig> loadFrontendConfig(const std::string& siteDir);

}  // namespace ozt::frontend
