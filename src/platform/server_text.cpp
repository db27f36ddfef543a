/*
 * Makes a peer's text fit to print by cutting it to a byte limit first and then escaping control
 * characters in what is left, so the result can be longer than the limit.
 */
#include "platform/server_text.h"

#include <fmt/format.h>

namespace ozt {

std::string ServerText(std::string_view text, size_t max) {
  std::string_view shown = text;
  if (shown.size() > max) {
    // With max 2, "aé" (61 C3 A9) backs off from A9 to 1 and shows "a ... [2 more bytes]".
    size_t cut = max;
    // Back off to the start of a UTF-8 sequence, so no character is cut in half.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown = text.substr(0, cut);
  }
  std::string out;
  out.reserve(shown.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    auto c = static_cast<unsigned char>(shown[i]);
    if (c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < shown.size() &&
               static_cast<unsigned char>(shown[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(shown[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(shown[i + 1]));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (shown.size() < text.size()) {
    out += fmt::format(" ... [{} more bytes]", text.size() - shown.size());
  }
  return out;
}

}  // namespace ozt
