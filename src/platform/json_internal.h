// Helpers shared by the JSON reader and writers (not part of the public API).
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ozt::json::detail {

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), with its code point in
// `cp`; 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates and values
// above U+10FFFF included).
inline size_t decodeUtf8(const unsigned char* p, const unsigned char* end, uint32_t& cp) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    cp = (static_cast<uint32_t>(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    cp = (static_cast<uint32_t>(c & 0x0F) << 12) | (static_cast<uint32_t>(p[1] & 0x3F) << 6) |
         (p[2] & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) {
      return 0;
    }
    cp = (static_cast<uint32_t>(c & 0x07) << 18) | (static_cast<uint32_t>(p[1] & 0x3F) << 12) |
         (static_cast<uint32_t>(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

inline void appendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp);
    n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

// Bytes of one 8-byte word: does any lane hold '"', '\\', a control character or a byte
// with the high bit set? Those are the bytes string scanning must look at one by one.
inline bool wordNeedsAttention(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  uint64_t quote = w ^ (ones * '"');
  uint64_t slash = w ^ (ones * '\\');
  uint64_t hasQuote = (quote - ones) & ~quote;
  uint64_t hasSlash = (slash - ones) & ~slash;
  uint64_t hasControl = (w - ones * 0x20) & ~w;
  return ((hasQuote | hasSlash | hasControl | w) & highs) != 0;
}

inline uint64_t loadWord(const void* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The shortest decimal digits that read back to a finite, non-zero |d|, and the decimal
// exponent of the first digit: |d| = 0.d1d2...dn × 10^(exp+1), i.e. d1.d2...dn × 10^exp.
struct ShortestDecimal {
  char digits[24];
  int count = 0;
  int exponent = 0;
};

inline ShortestDecimal shortestDecimal(double magnitude) {
  // Scientific notation gives exactly the digits and the exponent: d[.ddd]e[+-]XX.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  (void)ec;
  ShortestDecimal out;
  const char* p = buf;
  while (p < end && *p != 'e') {
    if (*p != '.') out.digits[out.count++] = *p;
    ++p;
  }
  ++p;  // 'e'
  bool negative = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  out.exponent = negative ? -e : e;
  return out;
}

// Converts a valid JSON number literal to the nearest double. A literal too large for a
// double sets `overflow` (and gives ±inf); one too small gives ±0 as usual.
double literalToDouble(std::string_view literal, bool& overflow);

// Whether a valid JSON number literal is a plain integer of at most 15 digits, which
// every writer prints back unchanged (the double holds it exactly).
inline bool isShortInteger(std::string_view literal) {
  size_t i = literal[0] == '-' ? 1 : 0;
  size_t digits = literal.size() - i;
  if (digits > 15) return false;
  for (; i < literal.size(); ++i) {
    if (literal[i] < '0' || literal[i] > '9') return false;
  }
  return true;
}

}  // namespace ozt::json::detail
