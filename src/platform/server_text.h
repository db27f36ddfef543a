// Text that came from a peer (an answer body, an S3 error message, a problem report's
// fields) as it may appear in an error or a log line: a server that sends terminal escapes
// must not move the user's cursor or clear the screen, and one that sends megabytes must
// not flood the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ozt {

// How much of a peer's text an error shows at most.
inline constexpr size_t kMaxServerText = 4096;

// `text` with every control character but line feed and tab shown escaped ("\x1b", "\r",
// C1 controls as "\u009b"), cut after `max` bytes (at a character boundary) with a note of
// how many bytes were left out.
std::string ServerText(std::string_view text, size_t max = kMaxServerText);

}  // namespace ozt
