// A git fast-import stream from the server is read before git sees it: every path it names
// must be a plain relative path inside the workspace, every file a regular file, and it may
// not ask git to read or write files of its own (marks files).
#pragma once

#include <string_view>

#include "platform/error.h"

namespace ozt::content {

// Walks the stream's commands, skipping data blocks by their declared length or delimiter.
// Its promise: of a stream it accepts, git writes no path outside the workspace, none in a
// ".git" folder or in the top ".ozt" folder, and no entry but a regular file (modes 100644
// and 100755, read as git reads them). Refuses: a path that CheckServerPath refuses or that
// begins with "/"; any mode but a regular file's; a NUL in a command line; a data length,
// mark or quoted path that git could read otherwise than written; every feature that reads
// or writes files (marks) and every "option" command; a data block that runs past the end.
Status CheckFastImportStream(std::string_view stream);

}  // namespace ozt::content
