/*
 * Checks the JSON parser, the value and object types, the writers and the pointer helpers, for the
 * most part by looping over tables of input and expected output. Text usually runs through Parse
 * and back out through one of the writers, so a single string comparison covers structure, key
 * order, escaping and number form together. The expected strings are exact bytes, which means a
 * deliberate change in output format has to be made in the tables as well. The parser tables also
 * fix error wording and offsets, while the canonical section covers a writer with its own number,
 * key order and escaping rules.
 */
#include "platform/json.h"
#include "platform/json_pointer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace ozt::json {
namespace {

// Uses EXPECT and not ASSERT because a fatal gtest assertion returns without a value and so does
// not compile in a function that returns one. After a failed parse the caller gets a default Value
// and goes on, with the failure already recorded.
Value MustParse(std::string_view text, const ParseOptions& options = {}) {
  auto v = Parse(text, options);
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error().text());
  return v ? *v : Value();
}

// Writes numbers with the text they were read from, so a comparison shows whether the parser kept
// "1E-7" or "-12.50e+003" unchanged. The Double style would hide that by reformatting them.
std::string Literal(const Value& v, int indent = 0) {
  return Write(v, {.indent = indent, .escapeHTML = true, .numbers = NumberStyle::Literal});
}

// Folds both kinds of failure into the returned string so that table rows can expect an error with
// plain EXPECT_EQ. The prefixes tell the stages apart: "[1e400]" parses and is refused by the
// writer, so it yields "error: ...", not "parse error: ...".
std::string Canonical(std::string_view text) {
  auto v = Parse(text);
  if (!v) return "parse error: " + v.error().text();
  auto c = WriteCanonical(*v);
  if (!c) return "error: " + c.error().text();
  return *c;
}

// ---- Reading ----

TEST(JsonParse, ValuesReadBackAsWritten) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"null", "null"},
      {" true ", "true"},
      {"\tfalse\r\n", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"-12.50e+003", "-12.50e+003"},
      {"1E-7", "1E-7"},
      {R"("")", R"("")"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20ac")", "\"A\u00e9\u20ac\""},
      {R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ 1 , [ ] , { } , \"x\" ]", R"([1,[],{},"x"])"},
      {R"({"b":1,"a":{"d":[true,false,null],"c":"x"}})",
       R"({"a":{"c":"x","d":[true,false,null]},"b":1})"},
      // Keys sort by byte order: upper case before lower case, ASCII before non-ASCII.
      {R"({"b":0,"a":0,"aa":0,"B":0,"é":0})", R"({"B":0,"a":0,"aa":0,"b":0,"é":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Literal(MustParse(c.in)), c.out) << c.in;
  }
}

// The offset is the zero-based byte position of the offending character. When the input ends too
// early it equals the input length, so {"a" gives 4 and three spaces give 3.
TEST(JsonParse, SyntaxErrorsNameTheCharacterAndOffset) {
  struct Case {
    std::string in, message;
    size_t offset;
  };
  // A leading zero ends the number at once, which is why "01" is reported as an extra '1' after a
  // complete value at offset 1 and not as a bad number. Inside a misspelt literal the message
  // names the letter that was expected: "trUe" fails at offset 2 wanting 'u'.
  std::vector<Case> cases = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {"[1,", "unexpected end of JSON input", 3},
      {R"({"a")", "unexpected end of JSON input", 4},
      {R"("abc)", "unexpected end of JSON input", 4},
      {"tru", "unexpected end of JSON input", 3},
      {"-", "unexpected end of JSON input", 1},
      {"1.", "unexpected end of JSON input", 2},
      {"x", "invalid character 'x' looking for beginning of value", 0},
      {"'a'", R"(invalid character '\'' looking for beginning of value)", 0},
      {R"({"a":1} x)", "invalid character 'x' after top-level value", 8},
      {R"({"a":1}})", "invalid character '}' after top-level value", 7},
      {"01", "invalid character '1' after top-level value", 1},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)", 7},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)", 2},
      {"\"\x01\"", R"(invalid character '\x01' in string literal)", 1},
      {R"("\x")", "invalid character 'x' in string escape code", 2},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)", 5},
      {"-a", "invalid character 'a' in numeric literal", 1},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal", 2},
      {"1ex", "invalid character 'x' in exponent of numeric literal", 2},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')", 2},
      {"nul1", "invalid character '1' in literal null (expecting 'l')", 3},
      {"falsy", "invalid character 'y' in literal false (expecting 'e')", 4},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in);
    // Fatal on purpose, since the lines below read the error of a failed parse. It also ends the
    // test at the first row that parses by mistake.
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().text(), c.message) << c.in;
    // The result carries a general error, and As narrows it to the type that knows the offset. The
    // null check has to come before the offset is read.
    const auto* syntax = As<SyntaxError>(v.error());
    ASSERT_NE(syntax, nullptr) << c.in;
    EXPECT_EQ(syntax->offset(), c.offset) << c.in;
  }
}

TEST(JsonParse, DuplicateKeys) {
  // By default the last value of a repeated name wins.
  EXPECT_EQ(Literal(MustParse(R"({"a":1,"b":0,"a":2})")), R"({"a":2,"b":0})");

  // Refusal is opt-in; the check above runs with default options and accepts the same kind of
  // input.
  ParseOptions refuse{.refuseDuplicateKeys = true};
  struct Case {
    std::string in, message;
  };
  // What counts is where the second occurrence stands, not the first. In the row z, a, a, z the
  // name z opens the object, yet a is reported because its repetition is reached earlier. The last
  // row shows that nested objects are checked and that the name is printed with its newline
  // escaped.
  std::vector<Case> cases = {
      {R"({"a":1,"a":2})", R"(duplicate object key "a")"},
      // The first repetition in text order is the one reported.
      {R"({"b":1,"a":1,"b":2,"a":2})", R"(duplicate object key "b")"},
      {R"({"z":1,"a":1,"a":2,"z":2})", R"(duplicate object key "a")"},
      {R"({"x":[{"k\n":1,"k\n":2}]})", R"(duplicate object key "k\n")"},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.in, refuse);
    ASSERT_FALSE(v.has_value()) << c.in;
    EXPECT_EQ(v.error().text(), c.message);
  }
  // Equal names in different objects are not duplicates.
  EXPECT_TRUE(Parse(R"({"a":{"a":1},"b":{"a":2}})", refuse).has_value());
}

TEST(JsonParse, InvalidUtf8AndLoneSurrogatesBecomeReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"\"a\xFF" "b\"", "a" + fffd + "b"},
      {"\"\xC0\xAF\"", fffd + fffd},                    // overlong form, byte by byte
      {"\"\xE2\x82\"", fffd + fffd},                    // truncated sequence
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},         // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\"", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\ud800")", fffd},
      {R"("\udc00x")", fffd + "x"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800")", fffd + fffd},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00\n")", "\xF0\x9F\x98\x80\n"},
      // A long string that goes through the word-at-a-time scan before the bad byte.
      {"\"0123456789abcdef0123456789\xFFz\"", "0123456789abcdef0123456789" + fffd + "z"},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.in);
    ASSERT_TRUE(v.isString()) << c.in;
    EXPECT_EQ(v.asString(), c.want) << c.in;
  }
  // Keys get the same treatment.
  Value obj = MustParse("{\"k\xFF\":1}");
  // Lookup has to use the repaired spelling, since that is the name stored in the object.
  EXPECT_NE(obj.find("k" + fffd), nullptr);
}

TEST(JsonParse, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit counts open containers, with the outermost as level one. Five brackets pass, and the
  // sixth fails at offset 5, which is the position of that sixth bracket.
  ParseOptions five{.maxDepth = 5};
  EXPECT_TRUE(Parse(nested(5), five).has_value());
  auto deep = Parse(nested(6), five);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
  EXPECT_EQ(As<SyntaxError>(deep.error())->offset(), 5u);
  // Objects count toward the same limit as arrays: this text opens six braces, one more than
  // allowed.
  EXPECT_FALSE(Parse(R"({"a":{"b":{"c":{"d":{"e":{}}}}}})", five).has_value());

  // The default limit allows 1000 levels and refuses hostile nesting without
  // exhausting the stack.
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  EXPECT_FALSE(Parse(nested(1001)).has_value());
  // The text is also unterminated, but the depth error must win: the limit is checked while
  // descending, so the parser stops long before it reaches the end of the million brackets.
  EXPECT_EQ(Parse(std::string(1000000, '[')).error().text(), "exceeded max depth");
}

// The reported end is the offset just past the value. Leading blanks are included and following
// ones are not, so "  42 x" gives 4 and the caller can resume reading there.
TEST(JsonParse, PrefixStopsAfterTheFirstValue) {
  struct Case {
    std::string in;
    size_t end;
    std::string value;
  };
  std::vector<Case> cases = {
      {R"({"a":1} {"b":2})", 7, R"({"a":1})"},
      {"  42 x", 4, "42"},
      {"[1]]", 3, "[1]"},
      {"\"s\"\"t\"", 3, "\"s\""},
      {"true", 4, "true"},
  };
  for (const auto& c : cases) {
    size_t end = 0;
    auto v = ParsePrefix(c.in, end);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(end, c.end) << c.in;
    EXPECT_EQ(Literal(*v), c.value);
  }
  size_t end = 99;
  // Blank input holds no value at all, so asking for a prefix fails just as a full parse does.
  EXPECT_FALSE(ParsePrefix("  ", end).has_value());
  // Allows two outcomes: the parser may refuse "12a", or return a value that ends at offset 2. The
  // && runs the call first, so end is compared after the parser has had the chance to set it.
  EXPECT_FALSE(ParsePrefix("12a", end).has_value() && end != 2);
}

// For parsed numbers asInt64 goes by the spelling: "1.0" and "1e2" are whole as doubles but still
// give no integer.
TEST(JsonValue, NumberConversions) {
  struct Case {
    std::string literal;
    double d;
    std::optional<int64_t> i;
  };
  // The rows around 2^63 show that the integer is not taken from the double. 9223372036854775807
  // as a double rounds up to 2^63, yet asInt64 must return it exactly, while 9223372036854775808
  // is one too large and gives nothing. Values outside the double range become infinity or zero,
  // not an error.
  std::vector<Case> cases = {
      {"12", 12, 12},
      {"-0", -0.0, 0},
      {"1.0", 1, std::nullopt},
      {"1e2", 100, std::nullopt},
      {"9223372036854775807", 9223372036854775807.0, INT64_MAX},
      {"-9223372036854775808", -9223372036854775808.0, INT64_MIN},
      {"9223372036854775808", 9223372036854775808.0, std::nullopt},
      {"1e400", std::numeric_limits<double>::infinity(), std::nullopt},
      {"-1e400", -std::numeric_limits<double>::infinity(), std::nullopt},
      {"1e-400", 0, std::nullopt},
      {"0.1", 0.1, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = MustParse(c.literal);
    EXPECT_EQ(v.asDouble(), c.d) << c.literal;
    EXPECT_EQ(v.asInt64(), c.i) << c.literal;
    EXPECT_EQ(v.numberLiteral(), c.literal);
  }
  // Numbers built from a double have no spelling to go by, so here the value decides: 3.0
  // converts, -2.5 has a fraction, and 1e19 lies above the int64 limit of about 9.22e18.
  EXPECT_EQ(Value(3.0).asInt64(), 3);
  EXPECT_EQ(Value(-2.5).asInt64(), std::nullopt);
  EXPECT_EQ(Value(1e19).asInt64(), std::nullopt);
  EXPECT_EQ(Value(int64_t{-7}).asInt64(), -7);
  // An empty literal is how a number made by code is told apart from a parsed one.
  EXPECT_TRUE(Value(2.5).numberLiteral().empty());
  // Numbers compare by value, whatever their text.
  EXPECT_EQ(MustParse("[1.0, 1e2]"), MustParse("[1, 100]"));
  EXPECT_NE(MustParse("1"), MustParse("1.0000001"));
}

TEST(JsonValue, ObjectKeepsSortedUniqueMembers) {
  std::vector<Member> members;
  // Each member's value is its position in the list: b=0, a=1, c=2, a=3, b=4. The expected a=3 and
  // b=4 therefore prove that the last duplicate is kept, just as in parsing.
  for (const char* name : {"b", "a", "c", "a", "b"}) {
    members.push_back({name, Value(static_cast<int>(members.size()))});
  }
  Object obj = Object::FromUnsorted(std::move(members));
  ASSERT_EQ(obj.size(), 3u);
  EXPECT_EQ(Literal(Value(obj)), R"({"a":3,"b":4,"c":2})");

  // Covers inserting and replacing through both set and operator[]. "0" must land in front,
  // because digits sort before letters, and "d" at the end; "b" and "a" must be overwritten in
  // place without a second entry.
  obj.set("0", Value("zero"));
  obj.set("b", Value(true));
  obj["d"] = Value(nullptr);
  obj["a"] = Value(9);
  EXPECT_EQ(Literal(Value(obj)), R"({"0":"zero","a":9,"b":true,"c":2,"d":null})");
  EXPECT_TRUE(obj.erase("c"));
  // Erasing an absent name is not an error; the result just says that nothing was removed.
  EXPECT_FALSE(obj.erase("c"));
  EXPECT_EQ(obj.find("c"), nullptr);
  ASSERT_NE(obj.find("0"), nullptr);
  EXPECT_EQ(obj.find("0")->asString(), "zero");
  EXPECT_TRUE(obj.contains("d"));
  EXPECT_EQ(Value(obj).find("b")->asBool(), true);
  // Looking up a member in something that is no object gives null, so callers can chain lookups
  // without testing the type first.
  EXPECT_EQ(Value(3).find("b"), nullptr);
  EXPECT_EQ(TypeName(Type::Bool), "boolean");
  EXPECT_EQ(TypeName(MustParse("{}").type()), "object");
}

// ---- Writing ----

TEST(JsonWrite, StringEscaping) {
  struct Case {
    std::string in, html, plain;
  };
  std::vector<Case> cases = {
      {"plain text", R"("plain text")", R"("plain text")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")",
       R"("<a href=\"x\">&</a>")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\"",
       R"("\u0000\u0001\u001f)" "\x7f\""},
      {"back\\slash/", R"("back\\slash/")", R"("back\\slash/")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")", R"("\u2028|\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\"",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", R"("bad\ufffd\ufffd")", R"("bad\ufffd\ufffd")"},
      {"0123456789abcdef<0123456789abcdef", R"("0123456789abcdef\u003c0123456789abcdef")",
       R"("0123456789abcdef<0123456789abcdef")"},
  };
  for (const auto& c : cases) {
    std::string html, plain;
    AppendString(html, c.in, true);
    AppendString(plain, c.in, false);
    EXPECT_EQ(html, c.html) << c.in;
    EXPECT_EQ(plain, c.plain) << c.in;
  }
}

TEST(JsonWrite, FormatDoubleMatchesGo) {
  struct Case {
    double d;
    std::string want;
  };
  // Plain notation runs from 1e-6 up to but not including 1e21, and the nextafter rows sit one
  // representable step below each border. Digits are the shortest that read back to the same
  // double, padded with zeros: 12345678901234567890 prints as 12345678901234567000. The literal
  // 9007199254740993.0 is already rounded to the even neighbour ...992 before the function sees
  // it.
  std::vector<Case> cases = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100, "100"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {std::nextafter(1e-6, 0.0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
      {999999999999999900000.0, "999999999999999900000"},
      {std::nextafter(1e21, 0.0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e21, "-1.25e+21"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.d), c.want) << c.want;
}

// By default numbers go through a double, so 1.50 becomes 1.5 and 1E2 becomes 100. 1e400 has no
// finite double and keeps its text, where writing null would lose it.
TEST(JsonWrite, NumberStyles) {
  Value v = MustParse(R"([1.50, 1E2, -0.0, 12345678901234567890, 1e400, 7, 1e-7])");
  EXPECT_EQ(Write(v), R"([1.5,100,-0,12345678901234567000,1e400,7,1e-7])");
  EXPECT_EQ(Literal(v), R"([1.50,1E2,-0.0,12345678901234567890,1e400,7,1e-7])");
  // Plain decimals pass through as written only when that is their shortest form.
  Value plain = MustParse(
      "[0.000001, 0.0000001, -12.25, 0.1234567890123456789, 123456789012345.5, 0.10]");
  // 0.0000001 is plain and short but lies below 1e-6, so it still has to switch to 1e-7. 0.10
  // loses its zero, and the 19-digit fraction is cut to the 17 digits its double needs.
  EXPECT_EQ(Write(plain),
            "[0.000001,1e-7,-12.25,0.12345678901234568,123456789012345.5,0.1]");
  // Numbers made by code have no literal and are written as doubles in both styles;
  // values that are not finite become null.
  Array made{Value(0.5), Value(std::nan("")), Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(Literal(Value(made)), "[0.5,null,null]");
}

// The exact style writes the double form only where it keeps the written value.
TEST(JsonWrite, ExactNumberStyleKeepsValues) {
  struct Case {
    std::string literal;
    std::string want;
  };
  // A value counts as kept when the shortest form of its double names the same decimal as the
  // text. 0.05 qualifies although no binary fraction equals it. 9007199254740993 would turn into
  // ...992, so its own spelling is written, and 123456789012345678e3 keeps its exponent form for
  // the same reason.
  std::vector<Case> cases = {
      {"1.50", "1.5"},
      {"1E2", "100"},
      {"12.5e-1", "1.25"},
      {"0.05", "0.05"},
      {"0.000000100", "1e-7"},
      {"-0.0", "-0"},
      {"0e10", "0"},
      {"1e21", "1e+21"},
      {"15e299", "1.5e+300"},
      {"123456789012345678e3", "123456789012345678e3"},
      {"9007199254740993", "9007199254740993"},             // 2^53 + 1 is no double
      {"12345678901234567890", "12345678901234567890"},
      {"-12345678901234567890", "-12345678901234567890"},
      {"0.1000000000000000000001", "0.1000000000000000000001"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"1e-400", "1e-400"},  // no double but zero: kept
      {"1e400", "1e400"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Write(MustParse(c.literal), {.numbers = NumberStyle::Exact}), c.want) << c.literal;
  }
}

// Empty objects and arrays stay on one line, at any depth, and no newline follows the last brace.
// Scalars and an empty top-level array come out the same as in compact form.
TEST(JsonWrite, IndentedLikeMarshalIndent) {
  Value v = MustParse(R"({"name":"<x>","list":[1,{},[],{"k":null}],"empty":{},"n":[]})");
  EXPECT_EQ(Write(v, {.indent = 2}),
            "{\n"
            "  \"empty\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"n\": [],\n"
            "  \"name\": \"\\u003cx\\u003e\"\n"
            "}");
  EXPECT_EQ(Write(v, {.escapeHTML = false}),
            R"({"empty":{},"list":[1,{},[],{"k":null}],"n":[],"name":"<x>"})");
  EXPECT_EQ(Write(MustParse("[]"), {.indent = 2}), "[]");
  EXPECT_EQ(Write(MustParse("\"s\""), {.indent = 2}), "\"s\"");
}

TEST(JsonWrite, RoundTripsThroughEveryStyle) {
  // Holds the awkward cases: escapes, a surrogate pair, NUL, empty keys, and numbers near both
  // ends of the double range.
  const std::vector<std::string> docs = {
      R"({"a":[1,2.5,-3e-8,{"b":"\u00e9\n\u2028<&>"}],"c":true,"d":null,"e":""})",
      R"([[[[]]],{},{"":{"":[0]}},"\ud83d\ude00","\u0000"])",
      R"({"x":1e308,"y":-5e-324,"z":123456789012345678})",
  };
  for (const auto& doc : docs) {
    Value v = MustParse(doc);
    for (int indent : {0, 2}) {
      for (bool html : {true, false}) {
        for (NumberStyle style : {NumberStyle::Double, NumberStyle::Literal}) {
          std::string text = Write(v, {.indent = indent, .escapeHTML = html, .numbers = style});
          // Compares values and not text, which the Double style depends on: 123456789012345678 is
          // written as 123456789012345680, and the two are equal because they round to the same
          // double.
          EXPECT_EQ(MustParse(text), v) << text;
        }
      }
    }
  }
}

TEST(JsonWrite, AppendsAndIsSafeAcrossThreads) {
  std::string out = "prefix:";
  // The append functions add to the end of the buffer and leave what is there alone, so "prefix:"
  // must survive both calls.
  AppendValue(out, MustParse(R"({"b":[1,"x"],"a":true})"));
  AppendString(out, "<&>", false);
  EXPECT_EQ(out, R"(prefix:{"a":true,"b":[1,"x"]}"<&>")");

  // Reader and writers keep per-thread scratch space; threads must not see each other's.
  auto work = [](int seed, std::string* failure) {
    for (int i = 0; i < 300; ++i) {
      std::string doc = R"({"n":)" + std::to_string(seed * 1000 + i) + R"(,"s":["é",)" +
                        std::to_string(i) + "]}";
      // The order matters: !v stops the evaluation before *v is used on a failed parse.
      auto v = Parse(doc);
      if (!v || Write(*v) != doc || *WriteCanonical(*v) != doc) {
        *failure = doc;
        return;
      }
    }
  };
  // One string per thread, so the threads share no result. They are read after both joins, which
  // makes the writes visible here.
  std::string f1, f2;
  std::thread t1(work, 1, &f1), t2(work, 2, &f2);
  t1.join();
  t2.join();
  EXPECT_EQ(f1, "");
  EXPECT_EQ(f2, "");
}

TEST(JsonWriter, RecordsInDeclaredOrder) {
  // Takes the writer by reference so that the same calls can be replayed against differently
  // configured writers. The integer is -(2^53 + 1), which no double holds, so it would come out
  // wrong if integer() went through one.
  auto build = [](Writer& w) {
    w.beginObject()
        .key("zeta").string("a<b")
        .key("alpha").integer(-9007199254740993)
        .key("ratio").number(0.25)
        .key("big").number(1e21)
        .key("ok").boolean(true)
        .key("none").null()
        .key("list").beginArray().integer(1).beginObject().endObject().beginArray().endArray()
        .endArray()
        .key("value").value(MustParse(R"({"b":[1],"a":{}})"))
        .key("raw").raw(R"( { "y" : [ 1 , 2 ] , "x" : "<" , "e" : [ ] } )")
        .endObject();
  };
  Writer compact;
  build(compact);
  // Members appear in call order, zeta before alpha, without sorting. The nested value is
  // different: it comes from an Object and so has a before b. The raw text keeps its own order y,
  // x, e but loses its blanks and has its < escaped.
  EXPECT_EQ(compact.str(),
            R"({"zeta":"a\u003cb","alpha":-9007199254740993,"ratio":0.25,"big":1e+21,)"
            R"("ok":true,"none":null,"list":[1,{},[]],"value":{"a":{},"b":[1]},)"
            R"("raw":{"y":[1,2],"x":"\u003c","e":[]}})");

  Writer indented({.indent = 2});
  build(indented);
  // Raw text is laid out again at the current depth, not copied, so its members line up with the
  // rest.
  EXPECT_EQ(indented.take(),
            "{\n"
            "  \"zeta\": \"a\\u003cb\",\n"
            "  \"alpha\": -9007199254740993,\n"
            "  \"ratio\": 0.25,\n"
            "  \"big\": 1e+21,\n"
            "  \"ok\": true,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ],\n"
            "  \"value\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1\n"
            "    ]\n"
            "  },\n"
            "  \"raw\": {\n"
            "    \"y\": [\n"
            "      1,\n"
            "      2\n"
            "    ],\n"
            "    \"x\": \"\\u003c\",\n"
            "    \"e\": []\n"
            "  }\n"
            "}");

  Writer top;
  top.beginArray().string("\xE2\x80\xA8").raw("\"\xE2\x80\xA9\"").endArray();
  EXPECT_EQ(top.str(), R"(["\u2028","\u2029"])");
  // Text that is not one JSON value is not spliced into the output.
  Writer bad;
  // The first raw text breaks off and the second holds two values. Each is replaced by null, so
  // the array still has two elements and the output stays well-formed.
  bad.beginArray().raw("{\"a\":").raw("1 2").endArray();
  EXPECT_EQ(bad.str(), "[null,null]");
}

// ---- Canonical form ----

TEST(JsonCanonical, NumberExamples) {
  struct Case {
    std::string literal, want;
  };
  // Whole numbers are written out in full up to a point between 1.2e19 and 1e20, using the exact
  // value of the double, hence ...567168. Numbers with a fraction switch to an exponent from 1e6
  // up and below 1e-4, so 100000.25 stays plain and 1000000.5 does not. Unlike FormatDouble,
  // positive exponents carry no plus sign and minus zero loses its sign. 1e-400 becomes 0 without
  // an error.
  std::vector<Case> cases = {
      {"1.0", "1"},
      {"-0.0", "0"},
      {"-0", "0"},
      {"1E+2", "100"},
      {"-2.50", "-2.5"},
      {"0.000123", "0.000123"},
      {"0.0000123", "1.23e-5"},
      {"123456.789", "123456.789"},
      {"1234567.89", "1.23456789e6"},
      {"1000000.5", "1.0000005e6"},
      {"1e19", "10000000000000000000"},
      {"12345678901234567890", "12345678901234567168"},
      {"1e20", "1e20"},
      {"100000000000000000000", "1e20"},
      {"5e-324", "5e-324"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-5"},
      {"-1.5e-7", "-1.5e-7"},
      {"99999999999999999999", "1e20"},
      {"1.5e300", "1.5e300"},
      {"1e-400", "0"},
      {"0.1", "0.1"},
      {"123456.5", "123456.5"},
      {"1e6", "1000000"},
      {"4.35", "4.35"},
      {"-0.5", "-0.5"},
      {"0.00012", "0.00012"},
      {"1234567.5", "1.2345675e6"},
      {"0.1234567890123456789", "0.12345678901234568"},
      {"100000.25", "100000.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.literal), c.want) << c.literal;
}

TEST(JsonCanonical, NumbersOutOfRangeOrNotFinite) {
  // Such a number parses without complaint and is refused when the canonical form is written, as
  // the prefix shows. The message quotes the literal as it stood in the text.
  EXPECT_EQ(Canonical("[1e400]"),
            R"(error: strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_EQ(Canonical("-123e999"),
            R"(error: strconv.ParseFloat: parsing "-123e999": value out of range)");
  for (double d : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    // These values have no literal to quote, so the message is a general one. Wrapping them in an
    // array checks that an error deep inside reaches the caller.
    auto c = WriteCanonical(Value(Array{Value(d)}));
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text(), "invalid JSON number");
  }
  // Numbers made by code normalise by value, like parsed ones.
  Array made{Value(0.1), Value(1e21), Value(-0.0), Value(1234567.0), Value(2.5e-6)};
  EXPECT_EQ(*WriteCanonical(Value(made)), "[0.1,1e21,0,1234567,2.5e-6]");
}

TEST(JsonCanonical, DocumentsWithSameDataAgree) {
  // The variants below differ in key order, blanks, number spelling and an escaped key, which are
  // the differences this form has to erase.
  const std::string want = R"({"a":[true,null],"b":1})";
  EXPECT_EQ(Canonical(R"({"b":1,"a":[true,null]})"), want);
  EXPECT_EQ(Canonical(" { \"a\" : [ true , null ] , \"b\" : 1.0 } "), want);
  EXPECT_EQ(Canonical(R"({"\u0061":[true,null],"b":1E0})"), want);
  EXPECT_EQ(Canonical("42"), "42");
  EXPECT_EQ(Canonical("{ }"), "{}");
  EXPECT_EQ(*WriteCanonical(Value("abc")), R"("abc")");
}

// An Object holds its members in UTF-8 byte order, which is not the order wanted here, so the
// canonical writer cannot simply emit them as stored. The first check uses keys for which both
// orders agree.
TEST(JsonCanonical, KeysInUtf16Order) {
  EXPECT_EQ(Canonical(R"({"b":0,"a":0,"aa":0,"B":0,"é":0})"),
            R"({"B":0,"a":0,"aa":0,"b":0,"é":0})");
  // U+1F600 is the surrogate pair D83D DE00, which sorts before U+E000 and U+FFFD
  // although its UTF-8 bytes sort after theirs.
  EXPECT_EQ(Canonical(R"({"\ue000":1,"\ud83d\ude00":2,"\ufffd":3,"\u00ff":4,"z":5})"),
            "{\"z\":5,\"\xC3\xBF\":4,\"\xF0\x9F\x98\x80\":2,\"\xEE\x80\x80\":1,"
            "\"\xEF\xBF\xBD\":3}");
  // Two characters above U+FFFF order by code point; a prefix sorts first.
  EXPECT_EQ(Canonical(R"({"\ud83d\ude01":1,"\ud83d\ude00x":2,"\ud83d\ude00":3})"),
            "{\"\xF0\x9F\x98\x80\":3,\"\xF0\x9F\x98\x80x\":2,\"\xF0\x9F\x98\x81\":1}");
}

TEST(JsonCanonical, StringRules) {
  // In this form just the quote, the backslash and control characters below 0x20 are escaped.
  // U+2028, <, &, > and 0x7f pass through raw, in contrast to the ordinary writer.
  std::string text = "\t\x1f\"\\/\xE2\x80\xA8<&>\x7f\b\f\n\r";
  // Added separately because a NUL inside the literal would end the string when it is built from a
  // C string.
  text += '\0';
  EXPECT_EQ(*WriteCanonical(Value(text)),
            "\"\\t\\u001f\\\"\\\\/\xE2\x80\xA8<&>\x7f\\b\\f\\n\\r\\u0000\"");
  // Invalid UTF-8 in a value made by code is written as the raw replacement character.
  EXPECT_EQ(*WriteCanonical(Value("a\xFF" "b")), "\"a\xEF\xBF\xBD" "b\"");
  // Here the replacement already happens in the parser, so the writer receives valid text.
  EXPECT_EQ(Canonical(R"("\ud800")"), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace ozt::json

namespace ozt::json {
namespace {

TEST(JsonPointer, EscapeAndParseRoundTrip) {
  EXPECT_EQ(EscapePointerToken("a/b~c"), "a~1b~0c");
  // Covers an escaped token, an empty token between two slashes, and ~01. The last must decode to
  // ~1 in a single pass; replacing ~0 first and ~1 afterwards would turn it into a slash.
  auto tokens = ParsePointer("/a~1b~0c//~01");
  ASSERT_TRUE(tokens);
  EXPECT_EQ(*tokens, (std::vector<std::string>{"a/b~c", "", "~1"}));
  // The empty pointer is valid and has no tokens, which differs from a failed parse. Other
  // pointers must begin with a slash, and a tilde must be followed by 0 or 1.
  EXPECT_TRUE(ParsePointer("")->empty());
  EXPECT_FALSE(ParsePointer("a"));
  EXPECT_FALSE(ParsePointer("/~2"));
  EXPECT_FALSE(ParsePointer("/~"));
}

}  // namespace
}  // namespace ozt::json
