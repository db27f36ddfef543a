// What `ozt content pull` and `ozt content clone` may replace or clear (fs::ClearRule).
#pragma once

#include <string>

#include "platform/safe_dir.h"

namespace ozt::content {

// A pull target: empty, or an earlier pull (it holds config/site.json); never the site
// directory or a folder that holds it.
fs::ClearRule PullTargetRule(const std::string& siteDir);

// A workspace directory for clone --force: empty, or an earlier workspace (it holds
// .ozt/workspace.json).
fs::ClearRule WorkspaceRule();

}  // namespace ozt::content
