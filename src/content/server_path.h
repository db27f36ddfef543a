// Paths that come from the server (tree listings, fast-import streams) name files we write;
// they are checked before anything is written so that none can land outside the directory
// it belongs to.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::content {

// The path relative to its directory ("/pages/a.json" -> "pages/a.json"; one leading "/"
// is dropped), or an error saying why it is refused: empty, absolute after that, a "",
// "." or ".." element, a backslash, a NUL or another control character, or a percent
// escape that decodes to any of these or to "/" (a server or proxy that decodes the path
// again must not see a traversal either).
Result<std::string> CheckServerPath(std::string_view path);

}  // namespace ozt::content
