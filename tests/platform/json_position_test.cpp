// Where a JSON syntax error is, as a person fixing the file needs it: line and column in the
// message, and on a terminal the line itself with a caret under the column.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ascii_text.h"
#include "platform/json.h"

namespace ozt::json {
namespace {

struct Located {
  std::string text;
  std::string excerpt;
};

Located locate(std::string_view document, const ParseOptions& options = {}) {
  auto parsed = ParseDocument(document, options);
  if (parsed) return {"parsed", ""};
  const auto* located = As<LocatedSyntaxError>(parsed.error());
  return {parsed.error().text(), located == nullptr ? "<not located>" : located->Excerpt()};
}

TEST(JSONPosition, SyntaxErrorsNameLineAndColumnAndShowTheLine) {
  struct Case {
    std::string name;
    std::string document;
    std::string text;
    std::string excerpt;
  } cases[] = {
      {"a missing comma", "{\n  \"a\": 1\n  \"b\": 2\n}\n",
       "invalid character '\"' after object key:value pair (line 3, column 3)",
       "    3 |   \"b\": 2\n      |   ^\n"},
      // Input that stops early is shown where its text stops, not on the blank lines after.
      {"cut short", "{\"title\": \n\n\n", "unexpected end of JSON input (line 1, column 10)",
       "    1 | {\"title\": \n      |          ^\n"},
      {"characters, not bytes", "{\"caf\xc3\xa9\": \"\xe2\x82\xac\" x}",
       "invalid character 'x' after object key:value pair (line 1, column 14)",
       "    1 | {\"caf\xc3\xa9\": \"\xe2\x82\xac\" x}\n      |              ^\n"},
      // The caret line copies tabs, so it lines up whatever the terminal's tab width.
      {"tabs", "{\n\t\"a\": tru\n}",
       "invalid character '\\n' in literal true (expecting 'e') (line 2, column 10)",
       "    2 | \t\"a\": tru\n      | \t        ^\n"},
      {"windows line ends", "{\"a\": 1,\r\n \"b\" 2}",
       "invalid character '2' after object key (line 2, column 6)",
       "    2 |  \"b\" 2}\n      |      ^\n"},
      // What a file holds must not reach the terminal as escape sequences.
      {"control characters", "{\"a\x1b[31m\": 1}",
       "invalid character '\\x1b' in string literal (line 1, column 4)",
       "    1 | {\"a?[31m\": 1}\n      |    ^\n"},
      {"the first line", "nul", "unexpected end of JSON input (line 1, column 4)",
       "    1 | nul\n      |    ^\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Located got = locate(c.document);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.excerpt, c.excerpt);
  }
}

TEST(JSONPosition, ALongLineIsShownAroundTheColumn) {
  // Minified JSON is one line; the excerpt is its neighbourhood, the caret still under the
  // offending character.
  std::string document = "[" + std::string(500, '1');
  document[300] = 'x';
  Located got = locate(document);
  EXPECT_EQ(got.text, "invalid character 'x' after array element (line 1, column 301)");
  std::string line = "..." + std::string(80, '1') + "x" + std::string(39, '1') + "...";
  EXPECT_EQ(got.excerpt, "    1 | " + line + "\n      | " + std::string(83, ' ') + "^\n");
}

TEST(JSONPosition, ThePlacedErrorKeepsTheParsersAndOtherErrorsPassUnchanged) {
  auto parsed = ParseDocument("{\"a\": 1, \"a\": 2}", ParseOptions{.refuseDuplicateKeys = true});
  ASSERT_FALSE(parsed);
  const auto* syntax = As<SyntaxError>(parsed.error());
  ASSERT_NE(syntax, nullptr);
  // Found when the object closes.
  EXPECT_EQ(parsed.error().text(), syntax->text() + " (line 1, column 16)");

  Error other = NewError("read failed");
  EXPECT_TRUE(LocateSyntaxError(other, "{}").same(other));

  // An offset that counts from later in the text, as a second value after a first one does.
  std::string text = "{}\n\n  {\"a\" }";
  size_t end = 0;
  auto first = ParsePrefix(text, end);
  ASSERT_TRUE(first);
  size_t next = text.find('{', end);
  auto second = ParsePrefix(std::string_view(text).substr(next), end);
  ASSERT_FALSE(second);
  EXPECT_EQ(LocateSyntaxError(second.error(), text, next).text(),
            "invalid character '}' after object key (line 3, column 8)");
}

TEST(ClosestWord, SuggestsOnlyWhatIsClose) {
  const std::vector<std::string_view> keys = {
      "version",        "siteId",        "framework", "componentRegistry",
      "layoutRegistry", "rendererEntry", "ssr",       "source"};
  struct Case {
    std::string word;
    std::optional<std::string> want;
  } cases[] = {
      {"componentsRegistry", "componentRegistry"},
      {"siteid", "siteId"},  // letter case alone
      {"framwork", "framework"},
      {"rendererEntri", "rendererEntry"},
      {"sr", "ssr"},
      {"domain", std::nullopt},  // nothing near
      {"layout", std::nullopt},  // a prefix is not a typo
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ClosestWord(c.word, keys), c.want) << c.word;
}

}  // namespace
}  // namespace ozt::json
