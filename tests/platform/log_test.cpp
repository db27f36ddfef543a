/*
 * Checks the text that log records come out as. FormatRecord gets a fixed time string, so whole
 * lines can be compared; a Logger writing to a string stream is searched for fragments that start
 * at the level, which keeps its time out of the comparison.
 */
#include "platform/log.h"

#include <sstream>

#include <gtest/gtest.h>

namespace ozt::log {
namespace {

// Quotes appear only where a bare value would be ambiguous: a=b becomes "a=b", and an empty value
// becomes "".
TEST(Log, RecordQuotesValuesThatNeedIt) {
  struct Case {
    std::vector<Attr> attrs;
    std::string want;
  } cases[] = {
      {{{"error", "plain"}}, "2026/01/02 03:04:05 ERROR fatal error error=plain"},
      {{{"error", "has space"}}, "2026/01/02 03:04:05 ERROR fatal error error=\"has space\""},
      {{{"error", "a=b"}}, "2026/01/02 03:04:05 ERROR fatal error error=\"a=b\""},
      {{{"error", "two\nlines"}}, "2026/01/02 03:04:05 ERROR fatal error error=\"two\\nlines\""},
      {{{"error", ""}}, "2026/01/02 03:04:05 ERROR fatal error error=\"\""},
      {{{"a", "1"}, {"b", "x y"}}, "2026/01/02 03:04:05 ERROR fatal error a=1 b=\"x y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRecord("2026/01/02 03:04:05", Level::Error, "fatal error", c.attrs), c.want);
  }
}

TEST(Log, LevelsBelowTheMinimumAreDropped) {
  std::ostringstream out;
  Logger logger(out, Level::Info);
  logger.Debug("hidden");
  logger.Error("shown", {{"k", "v"}});
  EXPECT_EQ(out.str().find("hidden"), std::string::npos);
  EXPECT_NE(out.str().find(" ERROR shown k=v\n"), std::string::npos);
  // Lowering the minimum affects later records of the same logger.
  logger.SetMinimum(Level::Debug);
  logger.Debug("now");
  EXPECT_NE(out.str().find(" DEBUG now\n"), std::string::npos);
}

}  // namespace
}  // namespace ozt::log
