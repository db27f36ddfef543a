/*
 * Converts between a Time and its RFC 3339 text with plain integer arithmetic on days and seconds.
 * FormatTime adds the offset to get the local clock reading and ParseTime subtracts it again, so
 * the two must change together.
 */
#include "commitengine/time.h"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace ozt::commitengine {

namespace {

// Rounds toward negative infinity, where C++ division rounds toward zero. One second before 1970
// gives floorDiv(-1, 86400) = -1, hence second 86399 of the day before rather than a negative time
// of day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n digits at pos, with no sign or space allowed. `out` may hold a partial number
// after a failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<std::string> FormatTime(const Time& t) {
  using namespace std::chrono;
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t secOfDay = local - days * 86400;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) {
    return Fail(NewError("Time.MarshalJSON: year outside of range [0,9999]"));
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year,
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                secOfDay / 3600, (secOfDay / 60) % 60, secOfDay % 60);
  if (t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 becomes "050000000", then "05" once the
    // trailing zeros go.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    int32_t off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    // The sign is taken first, so the division works on a positive number: -19800 gives 330
    // minutes and "-05:30".
    off = std::abs(off) / 60;
    out += fmt::format("{}{:02}:{:02}", sign, off / 60, off % 60);
  }
  return out;
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Fail(NewError(fmt::format("invalid RFC 3339 time {}", Quote(s)))); };
  int year, month, day, hour, minute, second;
  // The size test must precede the fixed indexes after it. Twenty is the 19 characters up to the
  // seconds plus at least a "Z".
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return bad();
  }
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                     std::chrono::day{static_cast<unsigned>(day)}};
  // ok() refuses days the month lacks, such as 30 February; a leap second written as 60 is refused
  // too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start >= 9) return bad();
      // Each digit is worth a tenth of the one before: ".05" adds 0 and then 5 * 10000000, giving
      // 50000000.
      nanos += static_cast<int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    offset = 0;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  int64_t local = days * 86400 + hour * 3600 + minute * 60 + second;
  // Local time minus offset is UTC: 10:00:00+02:00 becomes 08:00:00Z, with 7200 kept as the
  // offset.
  return Time{local - offset, nanos, offset};
}

}  // namespace ozt::commitengine
