// Commit and ref times. A stored time keeps the UTC offset it was written with, because a
// commit's hash covers its time as text ("2024-05-01T10:00:00.5+02:00"): re-encoding must
// give the same characters, and an instant alone would lose the offset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::commitengine {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z; the default is 0001-01-01T00:00:00Z, the time a
  // record has when its text lacks the member.
  int64_t unixSeconds = -62135596800;
  int32_t nanos = 0;          // 0..999999999
  int32_t offsetSeconds = 0;  // east of UTC

  static Time FromUnix(int64_t seconds, int32_t nanos = 0, int32_t offsetSeconds = 0) {
    return Time{seconds, nanos, offsetSeconds};
  }
  bool operator==(const Time&) const = default;
};

// RFC 3339 with the fraction only as long as needed (up to nine digits, none when zero) and
// the offset as "Z" or "+hh:mm"/"-hh:mm". Fails for years outside 0..9999.
Result<std::string> FormatTime(const Time& t);

// Reads RFC 3339 text ("2006-01-02T15:04:05Z07:00", any fraction up to nine digits).
Result<Time> ParseTime(std::string_view text);

}  // namespace ozt::commitengine
