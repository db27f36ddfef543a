// The round-trip properties of the JSON core, shared by the fuzz target and the corpus
// regression test: whatever parses must read back the same after every writer, literal
// output must be stable text, and the canonical form must re-parse to itself.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.h"

namespace ozt::json {

// Empty when every property holds for `text`, else what failed.
inline std::string CheckRoundTrip(std::string_view text) {
  auto parsed = Parse(text);
  size_t end = 0;
  auto prefix = ParsePrefix(text, end);
  if (!parsed) {
    // ParsePrefix may accept a value followed by other text; never more than Parse does.
    if (prefix && text.find_first_not_of(" \t\r\n", end) == std::string_view::npos) {
      return "ParsePrefix accepts what Parse refuses";
    }
    // The error placed in the text: a line and column, and an excerpt of two lines that holds
    // nothing a terminal would act on.
    Error located = LocateSyntaxError(parsed.error(), text);
    const auto* place = As<LocatedSyntaxError>(located);
    if (place == nullptr) return "a syntax error was not placed: " + parsed.error().text();
    if (place->line() < 1 || place->column() < 1) return "a syntax error placed before the text";
    std::string excerpt = place->Excerpt();
    size_t lines = 0;
    for (unsigned char c : excerpt) {
      if (c == '\n') ++lines;
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return "control character in excerpt";
    }
    if (lines != 2 || !excerpt.ends_with("^\n")) {
      return "excerpt is not a line and its caret: " + excerpt;
    }
    return {};
  }
  if (!prefix || text.find_first_not_of(" \t\r\n", end) != std::string_view::npos) {
    return "ParsePrefix disagrees with Parse";
  }
  const Value& v = *parsed;

  for (int indent : {0, 2}) {
    for (bool html : {true, false}) {
      for (NumberStyle numbers : {NumberStyle::Double, NumberStyle::Literal}) {
        WriteOptions options{.indent = indent, .escapeHTML = html, .numbers = numbers};
        std::string out = Write(v, options);
        auto again = Parse(out, {.refuseDuplicateKeys = true});
        if (!again) return "written text does not parse: " + again.error().text() + ": " + out;
        if (!(*again == v)) return "written text reads back different: " + out;
        if (Write(*again, options) != out) return "writing is not stable: " + out;
      }
    }
  }

  for (int indent : {0, 2}) {
    Writer writer({.indent = indent});
    writer.beginArray().raw(text).endArray();
    auto raw = Parse(writer.str());
    if (!raw || !raw->isArray() || raw->asArray().size() != 1 || !(raw->asArray()[0] == v)) {
      return "raw JSON reads back different: " + writer.str();
    }
  }

  auto canonical = WriteCanonical(v);
  if (!canonical) {
    if (canonical.error().text().rfind("strconv.ParseFloat: parsing ", 0) != 0) {
      return "canonical form failed: " + canonical.error().text();
    }
    return {};
  }
  auto reread = Parse(*canonical, {.refuseDuplicateKeys = true});
  if (!reread) return "canonical text does not parse: " + reread.error().text();
  if (!(*reread == v)) return "canonical text reads back different: " + *canonical;
  auto twice = WriteCanonical(*reread);
  if (!twice || *twice != *canonical) return "canonical form is not stable: " + *canonical;
  return {};
}

}  // namespace ozt::json
