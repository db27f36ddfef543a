// Writes a pulled branch into its target directory so that a pull that fails half-way
// keeps the previous content: every file goes into a new directory beside the target,
// which replaces the target only once every file is written, and is removed on failure.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "content/pull_source.h"

namespace ozt::content {

struct TreeWriteOptions {
  // Starts every error text: "api pull", "s3 direct".
  std::string errorPrefix;
  // Called after each file is written, with the count so far and the total.
  std::function<void(size_t done, size_t total)> progress;
};

// Checks every path (CheckServerPath) before anything is read or written, then reads each
// through source.readFile in ascending byte order of the paths, normalises it
// (NormaliseContentFile) and writes it below a staging directory beside `target`; at the
// end the target (directory, file or link) is replaced by it. With no paths the target is
// removed and nothing is written. Returns the number of files written. Errors: "<prefix>:
// read %s: %w", "<prefix>: mkdir for %s: %w", "<prefix>: write %s: %w", "<prefix>: clear
// target %s: %w", and "<prefix>: %w" for a refused path.
Result<size_t> WriteTree(Context& ctx, PullSource& source, const std::string& ref,
                         std::vector<std::string> paths, const std::filesystem::path& target,
                         const TreeWriteOptions& options);

}  // namespace ozt::content
