/*
 * Compares, trims and lowercases text byte by byte without using the locale, and suggests the
 * nearest word for a mistyped one. ClosestWord ranks candidates by EditDistanceFold.
 */
#include "platform/ascii_text.h"

#include <algorithm>

namespace ozt {

namespace {
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view TrimASCIISpace(std::string_view s) {
  while (!s.empty() && IsASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

size_t EditDistanceFold(std::string_view a, std::string_view b) {
  // Two rows of the edit table are enough, since each cell depends on the current row and the one
  // above.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // After the swap prev holds the finished row, which is why the result is read from prev, even
    // when a is empty.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

std::optional<std::string> ClosestWord(std::string_view word,
                                       const std::vector<std::string_view>& candidates) {
  const size_t limit = std::clamp<size_t>(word.size() / 3, 1, 3);
  std::optional<std::string> best;
  // Starting one above the limit lets a strict comparison enforce the limit and keep the first of
  // equal candidates. A seven-byte word allows two edits.
  size_t bestDistance = limit + 1;
  for (std::string_view candidate : candidates) {
    size_t distance = EditDistanceFold(word, candidate);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = std::string(candidate);
    }
  }
  return best;
}

}  // namespace ozt
