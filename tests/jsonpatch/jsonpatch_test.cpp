/*
 * Checks the JSON diff from both ends. DiffRaw takes two JSON texts and gives the operations that
 * turn the first into the second, and WriteOperations renders such a list as compact JSON.
 * ParseOperations reads a list back and keeps its values as raw text. Numbers are compared by
 * value and not by spelling, so the tests for jsonNumbersEqual also decide what the diff reports.
 * The tests share no state and can run in any order.
 */
#include "jsonpatch/jsonpatch.h"

#include <gtest/gtest.h>

namespace ozt::jsonpatch {
namespace {

// A failed diff is recorded as a test failure and then gives an empty list, so a test that expects
// no operations cannot pass by way of an error.
std::vector<Operation> diff(std::string_view a, std::string_view b) {
  auto ops = DiffRaw(a, b);
  EXPECT_TRUE(ops.has_value()) << ops.error().text();
  return ops ? *ops : std::vector<Operation>{};
}

// Key order, spacing and number spelling are not changes: 10e-1 is 10 times 0.1, which is 1, the
// same as 1e0.
TEST(Diff, EqualDocumentsGiveNoOperations) {
  struct Case {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"a":1,"b":[1,2]})", R"(  { "b" : [1, 2], "a" : 1 } )"},
      {R"({"n":1})", R"({"n":1.0})"},
      {R"({"n":1E2})", R"({"n":100})"},
      {R"({"n":10e-1})", R"({"n":1e0})"},
      {R"({"n":0})", R"({"n":-0})"},
      {R"([1.50,"x",null,true])", R"([1.5,"x",null,true])"},
      {R"({})", R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(diff(c.before, c.after).empty()) << c.before << " vs " << c.after;
  }
}

// The key a is missing afterwards and is removed, b is in both and is compared in depth, c is new
// and is added. The vectors are compared in order, so the sequence is part of the contract.
TEST(Diff, ObjectsRemoveThenRecurseThenAdd) {
  auto ops = diff(R"({"a":1,"b":2})", R"({"b":3,"c":4})");
  std::vector<Operation> want = {
      {"remove", "/a", "", ""},
      {"replace", "/b", "", "3"},
      {"add", "/c", "", "4"},
  };
  EXPECT_EQ(ops, want);
  EXPECT_EQ(WriteOperations(ops),
            R"([{"op":"remove","path":"/a"},{"op":"replace","path":"/b","value":3},)"
            R"({"op":"add","path":"/c","value":4}])");
}

// One changed element replaces the whole list: the path is /list, not /list/1. A change at the
// root has the empty path.
TEST(Diff, ArraysAndScalarsAreReplacedWhole) {
  struct Case {
    const char* before;
    const char* after;
    Operation want;
  } cases[] = {
      {R"({"list":[1,2]})", R"({"list":[1,3]})", {"replace", "/list", "", "[1,3]"}},
      {"[1,2]", "[1,3]", {"replace", "", "", "[1,3]"}},
      {R"({"v":"1"})", R"({"v":1})", {"replace", "/v", "", "1"}},
      {"null", "{}", {"replace", "", "", "{}"}},
      {R"({"a":{"b":{"c":true}}})", R"({"a":{"b":{"c":false}}})", {"replace", "/a/b/c", "", "false"}},
      // Values keep their number literals, sort their keys and escape HTML characters.
      {R"({"x":0})", R"({"x":{"z":1.50,"a":"<&>"}})",
       {"replace", "/x", "", R"({"a":"\u003c\u0026\u003e","z":1.50})"}},
  };
  for (const auto& c : cases) {
    auto ops = diff(c.before, c.after);
    ASSERT_EQ(ops.size(), 1u) << c.before;
    EXPECT_EQ(ops[0], c.want) << c.before;
  }
}

// A tilde becomes ~0 and a slash ~1. The tilde has to go first: "~/" turns into "~0/" and then
// "~0~1", while the other order would escape the tilde of ~1 again.
TEST(Diff, KeysAreEscapedAsPointerTokens) {
  auto ops = diff(R"({})", R"({"a/b":1,"m~n":2,"~1":3})");
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].Path, "/a~1b");
  EXPECT_EQ(ops[1].Path, "/m~0n");
  EXPECT_EQ(ops[2].Path, "/~01");
  // The parent is already escaped and stays as it is; the new token is added behind a slash.
  EXPECT_EQ(joinPointer("/a~1b", "c"), "/a~1b/c");
  EXPECT_EQ(escapeToken("~/"), "~0~1");
}

TEST(Diff, DecodeErrorsNameTheDocument) {
  auto twoValues = DiffRaw(R"({"a":1}{"b":2})", "{}");
  ASSERT_FALSE(twoValues);
  EXPECT_EQ(twoValues.error().text(), "decode before: unexpected trailing JSON");

  auto trailingText = DiffRaw("{}", "{} x");
  ASSERT_FALSE(trailingText);
  EXPECT_EQ(trailingText.error().text(), "decode after: unexpected trailing JSON");

  auto empty = DiffRaw("", "{}");
  ASSERT_FALSE(empty);
  // The parser's own wording is left open here; some detail must follow the prefix.
  EXPECT_TRUE(empty.error().text().starts_with("decode before: ")) << empty.error().text();
  EXPECT_GT(empty.error().text().size(), std::string("decode before: ").size());

  EXPECT_TRUE(DiffRaw("{} \n\t", "[]").has_value());
}

// 9007199254740993 is 2^53 + 1, which a double rounds to 2^53. Texts that are not numbers are
// compared as plain strings.
TEST(NumbersEqual, ComparesAt256BitPrecision) {
  struct Case {
    const char* x;
    const char* y;
    bool equal;
  } cases[] = {
      {"1", "1.0", true},
      {"1", "1e0", true},
      {"1", "10e-1", true},
      {"0", "-0", true},
      {"100", "1E2", true},
      {"0.1", "0.10", true},
      {"1", "2", false},
      // Equal as doubles, different at 256 bits.
      {"9007199254740993", "9007199254740992", false},
      {"0.1", "0.1000000000000000055511151231257827", false},
      // Out of range for any binary exponent: texts decide.
      {"1e999999999999", "2e999999999999", false},
      {"1e999999999999", "1e999999999999", true},
      {"1e-999999999999", "0", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonNumbersEqual(c.x, c.y), c.equal) << c.x << " vs " << c.y;
  }
}

TEST(Diff, BigNumbersBeyondDoubleAreChanges) {
  auto ops = diff(R"({"id":9007199254740993})", R"({"id":9007199254740992})");
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Value, "9007199254740992");
}

// Key names match in any case, and a null "from" reads as empty. A null "value" is kept as the
// text null, which keeps it apart from a missing value. Writing drops the spaces but leaves b
// before a, whereas DiffRaw sorts keys.
TEST(Operations, ParseKeepsRawValuesAndSkipsUnknownKeys) {
  auto ops = ParseOperations(
      R"([ {"op":"add","path":"/t","value": {"b" : 1, "a":[1.50, "<x>"]}, "extra":1},
          {"OP":"remove","Path":"/u","from":null},
          {"op":"test","path":"/n","value":null} ])");
  ASSERT_TRUE(ops) << ops.error().text();
  ASSERT_EQ(ops->size(), 3u);
  EXPECT_EQ((*ops)[0].Value, R"({"b" : 1, "a":[1.50, "<x>"]})");
  EXPECT_EQ((*ops)[1], (Operation{"remove", "/u", "", ""}));
  EXPECT_EQ((*ops)[2].Value, "null");
  EXPECT_EQ(WriteOperations(*ops),
            R"([{"op":"add","path":"/t","value":{"b":1,"a":[1.50,"\u003cx\u003e"]}},)"
            R"({"op":"remove","path":"/u"},{"op":"test","path":"/n","value":null}])");
}

TEST(Operations, ParseRejectsWrongShapes) {
  for (const char* bad : {"{}", "[1]", R"([{"op":5}])", "[", R"([{"op":"add"}] x)"}) {
    EXPECT_FALSE(ParseOperations(bad).has_value()) << bad;
  }
  auto none = ParseOperations("[]");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The escaped quote does not end the string, so the space after it stays. The three bytes are
// U+2028 in UTF-8, written out as an escape.
TEST(CompactJSON, RemovesSpaceOutsideStringsOnly) {
  EXPECT_EQ(CompactJSON(" { \"a b\" : [ 1 , \"x\\\" y\" ] } "), R"({"a b":[1,"x\" y"]})");
  EXPECT_EQ(CompactJSON("\"\xE2\x80\xA8&\""), R"("\u2028\u0026")");
}

}  // namespace
}  // namespace ozt::jsonpatch
