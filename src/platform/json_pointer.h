// JSON Pointer (RFC 6901) tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozt::json {

// "~" as "~0" and "/" as "~1".
std::string EscapePointerToken(std::string_view token);

// The unescaped tokens of a pointer ("" gives none); nullopt when it does not begin with
// "/" or holds a "~" not followed by "0" or "1".
std::optional<std::vector<std::string>> ParsePointer(std::string_view pointer);

}  // namespace ozt::json
