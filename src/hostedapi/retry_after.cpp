/*
 * Turns a Retry-After value into a wait in milliseconds. Text made only of digits is read as
 * seconds; anything else goes to the date reader, which splits it at spaces, picks one of three
 * layouts by the number of pieces and builds a UTC time point. That point is compared with the
 * caller's clock value, so the same inputs give the same answer. Text that fits neither form
 * yields nothing instead of an error.
 */
#include "hostedapi/retry_after.h"

#include <array>
#include <charconv>
#include <ctime>
#include <string>
#include <vector>

#include "platform/ascii_text.h"

namespace ozt::hostedapi {

namespace {

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Nine digits at most, so the largest value, 999999999, still fits a 32-bit int. The end check
// refuses text with a tail, such as "12x", where from_chars would stop after 12 and report
// success.
std::optional<int> number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "08:49:37" as seconds of the day.
std::optional<int> timeOfDay(std::string_view text) {
  if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
  auto h = number(text.substr(0, 2)), m = number(text.substr(3, 2)), s = number(text.substr(6, 2));
  // A second of 60 is let through for a leap second: 23:59:60 gives 86400, which lands on the next
  // midnight when added to the date.
  if (!h || !m || !s || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

// The index counts from 0, which is what tm_mon expects: "Nov" gives 10.
std::optional<int> month(std::string_view name) {
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (EqualFoldASCII(name, kMonths[i])) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(separators, i);
    if (j == std::string_view::npos) j = text.size();
    // Empty pieces are dropped, so the two spaces asctime puts before a one-digit day still give
    // five parts.
    if (j > i) out.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The three date forms of HTTP/1.1, all in GMT:
//   IMF-fixdate  Sun, 06 Nov 1994 08:49:37 GMT
//   RFC 850      Sunday, 06-Nov-94 08:49:37 GMT
//   asctime      Sun Nov  6 08:49:37 1994
std::optional<std::chrono::system_clock::time_point> httpDate(std::string_view text) {
  auto parts = split(text, " ");
  int day = 0, mon = 0, year = 0, seconds = 0;
  if (parts.size() == 6 && parts[0].ends_with(',') && parts[5] == "GMT") {
    auto d = number(parts[1]), y = number(parts[3]);
    auto m = month(parts[2]);
    auto t = timeOfDay(parts[4]);
    if (!d || !y || !m || !t || parts[3].size() != 4) return std::nullopt;
    day = *d, mon = *m, year = *y, seconds = *t;
  } else if (parts.size() == 4 && parts[0].ends_with(',') && parts[3] == "GMT") {
    auto date = split(parts[1], "-");
    if (date.size() != 3 || date[2].size() != 2) return std::nullopt;
    auto d = number(date[0]), y = number(date[2]);
    auto m = month(date[1]);
    auto t = timeOfDay(parts[2]);
    if (!d || !y || !m || !t) return std::nullopt;
    // Two-digit years: the century that puts the date nearest to now is this one or the last.
    day = *d, mon = *m, year = *y + (*y < 70 ? 2000 : 1900), seconds = *t;
  } else if (parts.size() == 5) {
    auto m = month(parts[1]);
    auto d = number(parts[2]), y = number(parts[4]);
    auto t = timeOfDay(parts[3]);
    if (!d || !y || !m || !t || parts[4].size() != 4) return std::nullopt;
    day = *d, mon = *m, year = *y, seconds = *t;
  } else {
    return std::nullopt;
  }
  if (day < 1 || day > 31) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  // Midnight UTC is a multiple of 86400, so -1 can only mean failure.
  time_t midnight = timegm(&tm);
  if (midnight == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(midnight + seconds);
}

}  // namespace

std::optional<std::chrono::milliseconds> ParseRetryAfter(
    std::string_view value, std::chrono::system_clock::time_point now) {
  std::string_view text = TrimASCIISpace(value);
  if (text.empty()) return std::nullopt;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // Anything past a day is as good as "never" to a command line; keep it from overflowing.
    if (text.size() > 7) return std::chrono::milliseconds(std::chrono::hours(24 * 365));
    // At most seven digits reach this line and number takes nine, so there is a value to
    // dereference; "120" becomes 120000 ms.
    return std::chrono::seconds(*number(text));
  }
  auto when = httpDate(text);
  if (!when) return std::nullopt;
  if (*when <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*when - now);
}

}  // namespace ozt::hostedapi
