// The Retry-After header of a refused request: how long the server asks the client to wait
// before sending again, as delta seconds ("120") or as an HTTP date ("Wed, 21 Oct 2015
// 07:28:00 GMT", and the two older forms HTTP/1.1 still accepts).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace ozt::hostedapi {

// The wait the value asks for, measured from `now` for a date (a date already past asks for
// no wait); nothing when the value is neither form.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace ozt::hostedapi
