// A git fast-import stream from the server is read before git sees it: every path it names
// must be a plain relative path inside the workspace, every file a regular file, and it may
// not ask git to read or write files of its own (marks files).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace ozt::content {

// Walks the stream's commands, skipping data blocks by their declared length or delimiter.
// Refuses: a path that CheckServerPath refuses, begins with "/", or has a ".git" element; a
// symbolic link (mode 120000) or submodule (160000) entry; the marks features and every
// "option" command; a data block that runs past the end.
Status CheckFastImportStream(std::string_view stream);

}  // namespace ozt::content
