/*
 * Vets a path twice through the same helper: once as sent, minus one leading slash, and once more
 * after a single round of percent-decoding if it holds a percent sign. The helper's text becomes
 * the reason in the error.
 */
#include "content/server_path.h"

#include <fmt/format.h>

namespace ozt::content {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Why `relative` is refused, or empty when it is fine.
std::string refusal(std::string_view relative) {
  if (relative.empty()) return "empty path";
  if (relative.front() == '/') return "absolute path";
  for (char c : relative) {
    if (c == '\\') return "backslash in path";
    if (c == '\0') return "NUL byte in path";
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative where char
    // is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return "control character in path";
  }
  size_t i = 0;
  // With <= a trailing slash yields one more, empty element: "a/" has size 2, so i = 2 still runs
  // and is refused.
  while (i <= relative.size()) {
    size_t j = relative.find('/', i);
    if (j == std::string_view::npos) j = relative.size();
    std::string_view element = relative.substr(i, j - i);
    if (element.empty()) return "empty path element";
    if (element == "." || element == "..") return Quote(element) + " path element";
    i = j + 1;
  }
  return {};
}

}  // namespace

Result<std::string> CheckServerPath(std::string_view path) {
  std::string_view relative = path;
  if (relative.starts_with('/')) relative.remove_prefix(1);
  if (std::string why = refusal(relative); !why.empty()) {
    return Fail(Errorf("refusing path {}: {}", Quote(path), why));
  }
  if (relative.find('%') != std::string_view::npos) {
    std::string decoded;
    for (size_t i = 0; i < relative.size(); ++i) {
      // "%2e" gives 2 * 16 + 14 = 46, a dot; a malformed escape such as "%zz" or a final "%4" is
      // copied as it stands.
      if (relative[i] == '%' && i + 2 < relative.size() && hexDigit(relative[i + 1]) >= 0 &&
          hexDigit(relative[i + 2]) >= 0) {
        decoded.push_back(static_cast<char>(hexDigit(relative[i + 1]) * 16 + hexDigit(relative[i + 2])));
        i += 2;
      } else {
        decoded.push_back(relative[i]);
      }
    }
    if (std::string why = refusal(decoded); !why.empty()) {
      return Fail(Errorf("refusing path {}: percent-encoded {}", Quote(path), why));
    }
  }
  // The undecoded text is returned, so "a%20b" keeps its escape.
  return std::string(relative);
}

}  // namespace ozt::content
