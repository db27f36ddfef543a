// Retry-After in its two forms, delta seconds and the three HTTP date forms.
#include "hostedapi/retry_after.h"

#include <gtest/gtest.h>

#include <optional>

namespace ozt::hostedapi {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Passing the time in, instead of letting the parser read the clock, lets the date rows expect
// exact waits: 08:50:07 less 08:49:37 is 30 s.
TEST(RetryAfter, SecondsAndDatesGiveTheWaitFromNow) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  };
  // A date already past gives a wait of zero, which still differs from nullopt: nullopt means the
  // value could not be read, as with a fraction, a negative count, day 32, hour 25 or a zone other
  // than GMT.
  const Case cases[] = {
      {"120", seconds(120)},
      {" 0 ", seconds(0)},
      {"Sun, 06 Nov 1994 08:50:07 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:49:47 GMT", seconds(10)},
      {"Sun Nov  6 08:49:39 1994", seconds(2)},
      {"sun, 06 nov 1994 09:49:37 GMT", seconds(3600)},
      {"Sun, 06 Nov 1994 08:00:00 GMT", seconds(0)},  // already past
      {"99999999999", std::chrono::hours(24 * 365)},  // far off, without overflow
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.want);
  }
}

}  // namespace
}  // namespace ozt::hostedapi
