// Which files a DAM version may name as its stored file. A blob key comes from a record in
// the content tree, and the build publishes what it names (an SVG or an "original" slot is
// copied as it is), so a key may only name a file of the DAM: a relative path below the
// content root's `dam` folder, none of whose parts begins with "." (no "..", no hidden
// folder such as .git, no hidden file). Anything else is refused before it is opened.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace ozt::dam {

// The folder of the content root that holds the DAM: its records under dam/folders and the
// stored files wherever below it the records say.
inline constexpr std::string_view kDAMFolder = "dam";

// Ok when `key` may name a stored file; otherwise "stored file KEY: " and the reason.
Status CheckStoredFileKey(std::string_view key);

}  // namespace ozt::dam
