// The site configuration of `ozt build --validate-only`: built from the framework manifest
// and the content tree's own site file, with no CLI keys needed in .ozt.yaml.
#pragma once

#include <string>

#include "config/config.h"
#include "platform/error.h"

namespace ozt::frontend {

// The two members of the content tree's config/site.json that the check needs.
struct localSiteMetadata {
  std::string Domain;         // "domain"
  std::string DefaultLocale;  // "defaultLocale"
};

// "../.content" when that directory exists beside the site, else "./.content".
std::string localContentDir(const std::string& siteDir);

// A path beginning with "/" is cleaned; any other is joined to the site directory.
std::string absFromSiteDir(const std::string& siteDir, const std::string& path);

// Reads <runtime dir>/config/site.json; both members must be non-blank (kept as written).
Result<localSiteMetadata> loadLocalSiteMetadata(const std::string& siteDir,
                                                const std::string& runtimeDir);

// The manifest plus the site file, assembled into a normalised, validated Config.
Result<config::Config> loadLocalPreviewConfig(const std::string& siteDir);

}  // namespace ozt::frontend
