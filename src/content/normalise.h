// The one layout every pulled content file is written in.
#pragma once

#include <string>
#include <string_view>

namespace ozt::content {

// Bytes that parse as one JSON value come back re-serialised: two-space indentation, a
// final "\n", object keys in sorted order, "<", ">" and "&" in strings as \u escapes, and
// each number in its shortest double form when that has exactly the value written in the
// file, else as written (so an id of 12345678901234567890 keeps its digits). Anything else,
// including JSON with a number beyond the double range, comes back unchanged.
std::string NormaliseContentFile(std::string_view bytes);

}  // namespace ozt::content
