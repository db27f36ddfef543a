// CanonicalJSONBytes takes a single-pass route; canonicalViaValue is the reference (JSON
// core parse, then WriteCanonical). They must agree on every input: the same bytes, or the
// same error.
#include <gtest/gtest.h>

#include <random>

#include "commitengine/canonical.h"

namespace ozt::commitengine {
namespace {

// Compares success first, so that the dereferences below are valid, and then the bytes or the
// error text. The ASSERT macros return from this helper only; a caller that wants to stop must
// test HasFatalFailure.
void expectSame(std::string_view text) {
  auto fast = CanonicalJSONBytes(text);
  auto reference = canonicalViaValue(text);
  ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(reference))
      << Quote(text) << "\nfast: " << (fast ? *fast : fast.error().text())
      << "\nreference: " << (reference ? *reference : reference.error().text());
  if (fast) {
    ASSERT_EQ(*fast, *reference) << Quote(text);
  } else {
    ASSERT_EQ(fast.error().text(), reference.error().text()) << Quote(text);
  }
}

TEST(CanonicalFast, AgreesOnHandPickedInputs) {
  const char* cases[] = {
      "{}", "[]", "null", "true", "false", "0", "-0", "-0.0", "1e2", "123456789012345", "1234567890123456",
      "-999999999999999", "12345678901234567890", "1.5", "1E400", "-1e-400", "5e-324", "0.1e1",
      R"({"b":1,"a":2})", R"({"a":1,"b":2})", R"({"a":{"d":1,"c":2},"b":[{"z":0,"y":1}]})",
      R"({"a":1,"a":2})", R"({"b":1,"a":1,"b":2})", R"({"x":{"a":1,"a":1}})", R"({"\u0061":1,"a":2})",
      R"({"é":1,"e":2,"\ue000":3,"😀":4,"\ud83d\ude01":5})", "{\"\xff\":1,\"\xef\xbf\xbd\":2}",
      R"(["\u0000\u001f\u007f\b\f\n\r\t\"\\\/"])", R"(["\ud800","\udc00x","\ud800\u0041","\ud83d\ude00"])",
      "[\"\xc3\x28\",\"\xe2\x82\",\"\xf0\x9f\x98\",\"\xed\xa0\x80\",\"\xc0\xaf\"]",
      "[\"\xe2\x80\xa8\xe2\x80\xa9\"]", R"(["<>&"])",
      " \n\t{ \"a\" : [ 1 , 2 ] } \r\n", R"({"a":1} x)", R"({"a":1}})", "1 2", "01", "-", "1.", ".5", "1e",
      "+1", "[1,]", "{\"a\":1,}", "{,}", "[", "{\"a\"", "{\"a\":}", "\"abc", "\"a\\x\"", "\"a\\u12G4\"",
      "\"tab\there\"", "tru", "nul", "falsey", "[true false]", "{\"a\" 1}", "{1:2}", "", "   ",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* text : cases) expectSame(text);
  // Arrays and objects are each nested 300 deep, well past the 40 or so levels in the table, and
  // both routes must give the same answer.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  expectSame(deep);
  std::string deepObject;
  for (int i = 0; i < 300; ++i) deepObject += "{\"k\":";
  deepObject += "1" + std::string(300, '}');
  expectSame(deepObject);
}

// Produces JSON-like text from a seeded engine. text wraps one recursive value in random white
// space, and mutate then damages the result. All methods draw from the same engine, so adding or
// reordering a draw changes every input that follows.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  // `n` must be at least 1, since n - 1 would wrap around for 0.
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string text(int depth = 0) {
    std::string out;
    space(out);
    value(out, depth);
    space(out);
    return out;
  }

  void mutate(std::string& s) {
    // Needed because below must not be called with 0.
    if (s.empty()) return;
    size_t at = below(s.size());
    switch (below(4)) {
      case 0: s[at] = static_cast<char>(below(256)); break;
      case 1: s.erase(at, 1); break;
      // The literal has 14 characters, so index 14 picks its terminating NUL and puts a zero byte
      // into the text.
      case 2: s.insert(at, 1, "{}[]\",:\\ 0e.-\x80"[below(15)]); break;
      // Copies up to 7 bytes from elsewhere in the text. The length may be 0, which leaves the
      // input as it was.
      default: s.insert(at, s.substr(below(s.size()), below(8)));
    }
  }

 private:
  void space(std::string& out) {
    static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n", "        "};
    out += kSpaces[below(8)];
  }

  std::string stringBody() {
    static const char* kPieces[] = {"a", "b", "key", "A", "é", "東", "😀", "\xee\x80\x80", "\\n", "\\\"",
                                    "\\\\", "\\/", "\\u0041", "\\u00e9", "\\ud83d\\ude00", "\\ud800",
                                    "\\udc00", "\\u001f", "\\t", "\xff", "\xc3", "<", "&", "\x7f",
                                    "\xe2\x80\xa8", " ", "\\b", "\\u0000"};
    std::string s;
    for (size_t i = 0, n = below(5); i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }

  void value(std::string& out, int depth) {
    // Below depth 4 only the four scalar kinds are drawn, which bounds the recursion. Above that,
    // two of the seven kinds are objects and one is an array.
    size_t kind = depth > 4 ? below(4) : below(7);
    switch (kind) {
      case 0: {
        static const char* kNumbers[] = {"0", "-0", "1", "-1", "42", "1.0", "-2.50", "1e2", "1E+2", "1e-7",
                                         "0.000123", "123456.789", "1234567.89", "1e20", "1e21", "5e-324",
                                         "12345678901234567890", "999999999999999", "9999999999999999",
                                         "0.1", "3.14159", "-0.0", "1e308", "2e-5"};
        out += kNumbers[below(std::size(kNumbers))];
        break;
      }
      case 1: out += '"' + stringBody() + '"'; break;
      case 2: {
        static const char* kWords[] = {"true", "false", "null"};
        out += kWords[below(3)];
        break;
      }
      case 3: out += '"' + std::string(below(40), 'x') + '"'; break;
      case 4:
      case 5: {
        out += '{';
        size_t n = below(6);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          // Two keys in three are a single letter from a to f. With up to five members, duplicates
          // and unsorted keys therefore come up often.
          out += '"' + (below(3) == 0 ? stringBody() : std::string(1, static_cast<char>('a' + below(6)))) + '"';
          space(out);
          out += ':';
          space(out);
          value(out, depth + 1);
        }
        out += '}';
        break;
      }
      default: {
        out += '[';
        size_t n = below(5);
        for (size_t i = 0; i < n; ++i) {
          if (i > 0) out += ',';
          space(out);
          value(out, depth + 1);
        }
        out += ']';
      }
    }
  }

  std::mt19937_64 rng_;
};

TEST(CanonicalFast, AgreesOnGeneratedAndMutatedInputs) {
  Gen gen(20261215);
  int valid = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.text();
    // Odd rounds are damaged by one edit. Even rounds stay well-formed but can still be refused,
    // for instance for a duplicate key.
    if (i % 2 == 1) gen.mutate(text);
    if (canonicalViaValue(text)) ++valid;
    expectSame(text);
    // Stops at the first disagreement instead of repeating it for thousands of inputs.
    if (HasFatalFailure()) return;
  }
  // Both kinds were exercised.
  EXPECT_GT(valid, 5000);
  // At least 1001 of the 20000 inputs must fail, so the error paths get real use.
  EXPECT_LT(valid, 19000);
}

}  // namespace
}  // namespace ozt::commitengine

namespace ozt::commitengine {
namespace {

// Builds random commits and compares the direct writer, canonicalCommit, with the generic route
// through CommitValue and WriteCanonical.
TEST(CanonicalFast, CommitsAgreeWithTheGenericPath) {
  std::mt19937_64 rng(7);
  auto pick = [&](std::initializer_list<const char*> options) {
    auto it = options.begin();
    std::advance(it, static_cast<long>(rng() % options.size()));
    return std::string(*it);
  };
  auto text = [&] { return pick({"", "main", "é\x01\"\\<tab>\t", "\xff\xfe bad", "😀", "a\nb", "\x7f"}); };
  for (int i = 0; i < 300; ++i) {
    Commit c;
    // 2^60 + 1 has no exact double, so a route that sent integers through a double would round it
    // to 2^60.
    c.SchemaVersion = static_cast<int64_t>(rng() % 3 == 0 ? (int64_t{1} << 60) + 1 : rng() % 5);
    c.ObjectType = text();
    c.ID = rng() % 2 ? "" : "sha256:" + text();
    c.RepoID = text();
    c.Kind = text();
    // Left unset in one round out of three, otherwise zero to two copies of one text, so that
    // unset and empty lists both occur.
    if (rng() % 3) c.ParentCommitIDs = std::vector<std::string>(rng() % 3, text());
    if (rng() % 2) c.BaseCommitID = text();
    // The fraction is 0, 0.25 or 0.5 seconds and the offset 0, 30 or 60 minutes.
    c.AuthoredAt = Time::FromUnix(static_cast<int64_t>(rng() % 4000000000), static_cast<int32_t>(rng() % 3 * 250000000),
                                  static_cast<int32_t>(rng() % 3) * 1800);
    c.Branch = text();
    c.Message = text();
    c.Audit = {text(), text(), text(), text(), text(), std::nullopt};
    if (rng() % 2) {
      json::Object meta;
      // Products such as 0.1 * 3 = 0.30000000000000004 need all 17 digits.
      meta.set(text(), json::Value(0.1 * static_cast<double>(rng() % 100)));
      meta.set("nested", json::Value(json::Array{json::Value(text()), json::Value(nullptr)}));
      c.Audit.Metadata = meta;
    }
    if (rng() % 3) {
      std::vector<Delta> deltas;
      for (size_t k = 0, n = rng() % 4; k < n; ++k) {
        Delta d{text(), "/" + text() + ".json", std::nullopt, std::nullopt};
        if (rng() % 2) d.ExpectedHash = text();
        if (rng() % 2) d.AfterHash = text();
        deltas.push_back(d);
      }
      c.Deltas = deltas;
    }
    if (rng() % 2) {
      Source s;
      s.Branch = text();
      s.CommitIDs = std::vector<std::string>(rng() % 2, text());
      s.RevertedCommitID = text();
      s.RewrittenFromCommitID = text();
      s.OldHeadCommitID = text();
      c.Source = s;
    }
    if (rng() % 2) c.TreeHashAfter = text();
    // Both forms matter: the commit hash is taken over the record without its ID.
    for (bool withID : {true, false}) {
      auto reference = json::WriteCanonical(*CommitValue(c, withID));
      auto direct = canonicalCommit(c, withID);
      ASSERT_TRUE(reference && direct);
      ASSERT_EQ(*direct, *reference);
    }
  }
}

}  // namespace
}  // namespace ozt::commitengine
