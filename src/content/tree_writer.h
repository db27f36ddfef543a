// Writes a pulled branch into its target directory so that a pull that fails half-way, or is
// interrupted, keeps the previous content: every file goes into a staging folder beside the
// target (".NAME.pull-XXXXXX", which starts with the pull record), which takes the target's
// place in one exchange only once every file is written (fs::SwapInStaged), and is removed on
// failure. Staging folders a killed pull left are removed by the next one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/pull_source.h"
#include "platform/safe_dir.h"

namespace ozt::content {

struct TreeWriteOptions {
  // Starts every error text: "api pull", "s3 direct".
  std::string errorPrefix;
  // Called after each file is written, with the count so far and the total.
  std::function<void(size_t done, size_t total)> progress;
};

// Checks every path (CheckServerPath; nothing in .git or the top .ozt folder, and none of the
// tool's mark names, fs::IsToolMarkName) before anything is read or written, then reads each
// through source.readFiles in ascending byte order of the paths, normalises it
// (NormaliseContentFile) and writes it below the staging folder; at the end the staging
// folder replaces the checked target (fs::OpenClearable with PullTargetRule), whose .git
// folder moves into it. With no paths the target is removed (emptied around its .git) and
// nothing is written. Returns the number of files written. Errors: "<prefix>: read %s: %w",
// "<prefix>: mkdir for %s: %w", "<prefix>: write %s: %w", "<prefix>: clear target %s: %w",
// and "<prefix>: %w" for a refused path.
Result<size_t> WriteTree(Context& ctx, PullSource& source, const std::string& ref,
                         std::vector<std::string> paths, fs::CheckedDir& target,
                         const TreeWriteOptions& options);

}  // namespace ozt::content
