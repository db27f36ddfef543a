/*
 * Converts between plain names and the escaped tokens of a pointer: one function escapes a single
 * token, the other splits a whole pointer and unescapes each piece.
 */
#include "platform/json_pointer.h"

namespace ozt::json {

std::string EscapePointerToken(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ParsePointer(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer[0] != '/') return std::nullopt;
  size_t pos = 1;
  while (true) {
    size_t next = pointer.find('/', pos);
    // Splitting comes before unescaping, so an escaped slash stays inside its token: "/a~1b/c"
    // gives "a/b" and "c". A trailing slash leaves an empty last token, so "/" gives one empty
    // token.
    std::string_view raw = pointer.substr(pos, next == std::string_view::npos ? next : next - pos);
    std::string tok;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '~') {
        if (i + 1 >= raw.size()) return std::nullopt;
        if (raw[i + 1] == '0') {
          tok += '~';
        } else if (raw[i + 1] == '1') {
          tok += '/';
        } else {
          return std::nullopt;
        }
        ++i;
      } else {
        tok += raw[i];
      }
    }
    tokens.push_back(std::move(tok));
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return tokens;
}

}  // namespace ozt::json
