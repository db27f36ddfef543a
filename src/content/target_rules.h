// What `ozt content pull` and `ozt content clone` may replace (fs::ClearRule), and the names
// of the staging folders they write beside it.
#pragma once

#include <string>

#include "platform/safe_dir.h"

namespace ozt::content {

// A pull target: empty, or an earlier pull (it holds a whole pull record, pull_record.h);
// never the site directory or a folder that holds it.
fs::ClearRule PullTargetRule(const std::string& siteDir);

// A workspace directory for clone --force: empty, or an earlier workspace (it holds
// .ozt/workspace.json, a regular file that reads as a workspace record).
fs::ClearRule WorkspaceRule();

// Whether the folder open at `dirFd` holds a workspace record.
bool HoldsWorkspaceRecord(int dirFd);

}  // namespace ozt::content
