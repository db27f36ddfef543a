// Where in a document a syntax error is. The parser only records a byte offset, so reading
// stays as fast as it was; lines and columns are counted here, once, when a parse failed.
#include <fmt/format.h>

#include <algorithm>

#include "platform/json.h"
#include "platform/utf8.h"

namespace ozt::json {

namespace {

// How many characters of a long line an excerpt shows, and how many of them before the
// caret: minified JSON is one line, and a terminal needs only the neighbourhood.
constexpr size_t kShownCharacters = 120;
constexpr size_t kShownBeforeCaret = 80;

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters of the line as a terminal should see them: printable text as it is, a tab
// as a tab (so the caret line can copy it), anything that could move the cursor or start an
// escape sequence as "?".
std::vector<std::string> printable(std::string_view line) {
  std::vector<std::string> out;
  const auto* p = reinterpret_cast<const unsigned char*>(line.data());
  const auto* end = p + line.size();
  while (p < end) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(p, end, cp);
    if (n == 0) {
      out.push_back("?");
      ++p;
      continue;
    }
    bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
    if (cp == '\t') {
      out.push_back("\t");
    } else if (control) {
      out.push_back("?");
    } else {
      out.emplace_back(reinterpret_cast<const char*>(p), n);
    }
    p += n;
  }
  return out;
}

// Characters (UTF-8 sequences; a stray byte counts as one) in the text.
size_t characters(std::string_view text) {
  size_t count = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(p, end, cp);
    p += n == 0 ? 1 : n;
    ++count;
  }
  return count;
}

}  // namespace

LocatedSyntaxError::LocatedSyntaxError(Error cause, std::string message, size_t line, size_t column,
                                       std::string lineText, size_t caretColumn)
    : cause_(std::move(cause)),
      message_(std::move(message)),
      line_(line),
      column_(column),
      lineText_(std::move(lineText)),
      caretColumn_(caretColumn) {}

std::string LocatedSyntaxError::text() const {
  return fmt::format("{} (line {}, column {})", message_, line_, column_);
}

std::string LocatedSyntaxError::Excerpt() const {
  std::string number = std::to_string(line_);
  std::string gutter(std::max<size_t>(number.size(), 5), ' ');
  std::string pad;
  size_t seen = 0;
  // The caret line copies the tabs before the column so it lines up under any tab width.
  const auto* p = reinterpret_cast<const unsigned char*>(lineText_.data());
  const auto* end = p + lineText_.size();
  while (p < end && seen < caretColumn_) {
    uint32_t cp = 0;
    size_t n = utf8::DecodeRune(p, end, cp);
    pad += cp == '\t' ? '\t' : ' ';
    p += n == 0 ? 1 : n;
    ++seen;
  }
  return fmt::format("{:>{}} | {}\n{} | {}^\n", number, gutter.size(), lineText_, gutter, pad);
}

Error LocateSyntaxError(const Error& err, std::string_view text, size_t base) {
  const auto* syntax = dynamic_cast<const SyntaxError*>(&err.node());
  if (syntax == nullptr) return err;
  size_t offset = std::min(base + syntax->offset(), text.size());
  // Input that ended too early is shown where its last character is, not on the blank
  // lines after it.
  if (offset == text.size()) {
    while (offset > 0 && isJSONSpace(text[offset - 1])) --offset;
  }
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t lineStart = before.rfind('\n');
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  size_t lineEnd = text.find('\n', lineStart);
  if (lineEnd == std::string_view::npos) lineEnd = text.size();
  std::string_view lineText = text.substr(lineStart, lineEnd - lineStart);
  if (lineText.ends_with('\r')) lineText.remove_suffix(1);
  size_t column = characters(text.substr(lineStart, offset - lineStart)) + 1;

  std::vector<std::string> shown = printable(lineText);
  size_t caret = std::min(column - 1, shown.size());
  size_t first = 0;
  size_t last = shown.size();
  if (shown.size() > kShownCharacters) {
    first = caret > kShownBeforeCaret ? caret - kShownBeforeCaret : 0;
    last = std::min(shown.size(), first + kShownCharacters);
  }
  std::string excerpt = first > 0 ? "..." : "";
  for (size_t i = first; i < last; ++i) excerpt += shown[i];
  if (last < shown.size()) excerpt += "...";
  size_t caretColumn = caret - first + (first > 0 ? 3 : 0);
  return Error(std::make_shared<LocatedSyntaxError>(err, syntax->text(), line, column,
                                                    std::move(excerpt), caretColumn));
}

Result<Value> ParseDocument(std::string_view text, const ParseOptions& options) {
  auto value = Parse(text, options);
  if (!value) return Fail(LocateSyntaxError(value.error(), text));
  return value;
}

}  // namespace ozt::json
