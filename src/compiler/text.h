// Small text helpers of the compiler.
#pragma once

#include <string_view>

namespace ozt::compiler {

// The text without leading and trailing white space (ASCII and the Unicode space
// characters, as "blank" means elsewhere in the tool).
std::string_view trimSpace(std::string_view text);

}  // namespace ozt::compiler
