#include "compiler/text.h"

#include <cstdint>

namespace ozt::compiler {

namespace {

bool isUnicodeSpace(uint32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The rune starting at s[i] and its length; invalid bytes count as a one-byte non-space.
uint32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xFFFFFFFF;
  uint32_t r = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0xFFFFFFFF;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  len = n;
  return r;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t len;
    if (!isUnicodeSpace(decodeAt(text, start, len))) break;
    start += len;
  }
  text.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last rune.
  while (!text.empty()) {
    size_t i = text.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80 && text.size() - i < 4) --i;
    size_t len;
    uint32_t r = decodeAt(text, i, len);
    if (i + len != text.size() || !isUnicodeSpace(r)) break;
    text.remove_suffix(len);
  }
  return text;
}

}  // namespace ozt::compiler
