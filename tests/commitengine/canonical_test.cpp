/*
 * Pins the canonical JSON text, and the hashes and times built on it, to fixed expected values.
 * Two helpers run a text through CanonicalJSONBytes and hand back the output or the error text, so
 * the JSON tests can compare plain strings. The hash tests then move from text to records: a
 * sample commit is hashed, copies of it are changed one member at a time, and each new hash is
 * compared with the first. The time test writes values out and reads them back, since those texts
 * become part of the hashed record.
 */
#include "commitengine/canonical.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace ozt::commitengine {
namespace {

// On failure this records the error and returns a marker text, so the caller's comparison fails
// too and nothing empty is dereferenced.
std::string canon(std::string_view text) {
  auto out = CanonicalJSONBytes(text);
  EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().text());
  return out ? *out : "<error>";
}

// An unexpected success returns an empty text, which the callers' checks also reject.
std::string canonError(std::string_view text) {
  auto out = CanonicalJSONBytes(text);
  EXPECT_FALSE(out) << text << " gave " << (out ? *out : "");
  return out ? "" : out.error().text();
}

TEST(CanonicalJSON, NumberNormalisation) {
  // The rows sit on both sides of each change of notation. Whole numbers are written in full at
  // 1e19 and with an exponent at 1e20. Numbers with a fraction switch between 100000.5 and
  // 1000000.5, and small ones between 0.00025 and 0.000025, which becomes 2.5e-5.
  // 12345678901234567890 comes out as the exact value of its nearest double.
  struct Case {
    const char* literal;
    const char* canonical;
  } cases[] = {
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
      {"5e-324", "5e-324"},
      {"0.1", "0.1"},
      {"100000.5", "100000.5"},
      {"-1e-7", "-1e-7"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"123", "123"},
      {"-42", "-42"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.000025", "2.5e-5"},
      {"0.00025", "0.00025"},
  };
  for (const auto& c : cases) EXPECT_EQ(canon(c.literal), c.canonical) << c.literal;
  // The same in a container.
  EXPECT_EQ(canon("[1.0, 1E+2, -0.0]"), "[1,100,0]");
}

TEST(CanonicalJSON, ObjectsArraysAndWhiteSpace) {
  EXPECT_EQ(canon(R"({"b":1,"a":[true,null]})"), R"({"a":[true,null],"b":1})");
  EXPECT_EQ(canon(" { \"a\" : [ true , null ] , \"b\" : 1.0 } \n"), R"({"a":[true,null],"b":1})");
  // Members are sorted at every level, while array elements keep their order.
  EXPECT_EQ(canon(R"({"z":{"y":[],"x":{}},"a":false})"), R"({"a":false,"z":{"x":{},"y":[]}})");
  EXPECT_EQ(canon("42"), "42");
  EXPECT_EQ(canon("\"x\""), "\"x\"");
  EXPECT_EQ(*CanonicalJSON(), "null");
  EXPECT_EQ(*CanonicalJSONText("abc"), "\"abc\"");
  EXPECT_EQ(*CanonicalJSONText("{\"a\":1}"), R"("{\"a\":1}")");  // a text value is not parsed
}

TEST(CanonicalJSON, KeyOrderIsUTF16) {
  EXPECT_EQ(canon(R"({"b":1,"a":2,"aa":3,"B":4,"é":5})"), R"({"B":4,"a":2,"aa":3,"b":1,"é":5})");
  // U+1F600 (surrogates D83D DE00) sorts before U+E000, unlike in byte order.
  EXPECT_EQ(canon("{\"\xee\x80\x80\":1,\"\xf0\x9f\x98\x80\":2}"),
            "{\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
  // Escaped keys sort by their decoded characters and are written as raw UTF-8, just like the keys
  // above.
  EXPECT_EQ(canon(R"({"\ue000":1,"\ud83d\ude00":2,"z":3})"),
            "{\"z\":3,\"\xf0\x9f\x98\x80\":2,\"\xee\x80\x80\":1}");
}

TEST(CanonicalJSON, StringRules) {
  // Of these escapes only "\/" is rewritten, to a bare slash. U+2028 passes through as raw bytes.
  EXPECT_EQ(canon(R"("tab\there \u001f \" \\ \/ / )" "\xe2\x80\xa8" R"(")"),
            R"("tab\there \u001f \" \\ / / )" "\xe2\x80\xa8" R"(")");
  EXPECT_EQ(canon(R"("\b\f\n\r\u0000\u007f<>&")"), "\"\\b\\f\\n\\r\\u0000\x7f<>&\"");
  EXPECT_EQ(canon(R"("\u00e9\u4e2d")"), "\"\xc3\xa9\xe4\xb8\xad\"");
  // Invalid UTF-8 and unpaired surrogates become U+FFFD.
  EXPECT_EQ(canon("\"a\xffz\""), "\"a\xef\xbf\xbdz\"");
  EXPECT_EQ(canon(R"("\ud800x")"), "\"\xef\xbf\xbdx\"");
}

TEST(CanonicalJSON, Failures) {
  EXPECT_EQ(canonError(R"({"a":1,"a":2})"), "duplicate object key \"a\"");
  // A duplicate is refused inside a nested object too, and even when both values are equal.
  EXPECT_EQ(canonError(R"({"x":{"a":1,"a":1}})"), "duplicate object key \"a\"");
  EXPECT_EQ(canonError(R"({"a":1} x)"), "trailing JSON data");
  EXPECT_EQ(canonError(R"({"a":1}})"), "trailing JSON data");
  EXPECT_EQ(canonError("1 2"), "trailing JSON data");
  // For syntax and range errors only the presence of a message is checked, so their wording is
  // free to change.
  EXPECT_FALSE(canonError("").empty());
  EXPECT_FALSE(canonError("{\"a\":").empty());
  EXPECT_FALSE(canonError("1e400").empty());
  EXPECT_FALSE(canonError("[-1e309]").empty());

  // No JSON text can spell infinity or NaN, so these cases have to be built as values to reach the
  // check in the writer.
  json::Value inf(std::numeric_limits<double>::infinity());
  auto refused = CanonicalJSON(inf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid JSON number");
  EXPECT_FALSE(BlobHash(json::Value(json::Array{json::Value(std::nan(""))})));
}

TEST(CanonicalJSON, GenericValuesMatchTheirText) {
  json::Object o;
  o.set("n", json::Value(0.1 + 0.2));
  o.set("big", json::Value(1e21));
  o.set("i", json::Value(int64_t{7}));
  o.set("s", "<tag>");
  EXPECT_EQ(*CanonicalJSON(json::Value(o)), R"({"big":1e21,"i":7,"n":0.30000000000000004,"s":"<tag>"})");
  // Hashing a value equals hashing its ordinary written text, because the text is canonicalised
  // before it is hashed.
  EXPECT_EQ(*BlobHash(json::Value(o)), *BlobHashBytes(json::Write(json::Value(o))));
}

TEST(ContentHash, BlobHashes) {
  EXPECT_EQ(*BlobHashBytes("{}"), "sha256:ae30858d1a2e438a3d2f3b2ffffa2ba7b872cccaa18a4f43f0c379c59f86a0c9");
  EXPECT_EQ(*BlobHashBytes("{ }"), *BlobHashBytes("{}"));
  EXPECT_EQ(*BlobHashBytes(" { \"b\" : 1.0, \"a\":[true ,null]}"),
            "sha256:57f91765e6b1bf3c784b7fb58d383e1782832be1b858d8f1918cb29c8b310003");
  EXPECT_EQ(contentHash(kBlobDomain, "{}"), *BlobHashBytes("{}"));
  // The domain goes into the hash, so the same bytes hash differently as a blob and as a commit.
  EXPECT_NE(contentHash(kCommitDomain, "{}"), *BlobHashBytes("{}"));
  EXPECT_EQ(kBlobDomain.size(), 18u);
  EXPECT_EQ(kCommitDomain.size(), 20u);
  EXPECT_FALSE(BlobHashBytes(R"({"a":1,"a":1})"));
}

// The values are picked to exercise the encoding: a fraction with a trailing zero and a non-UTC
// offset, HTML characters in the message, a number spelled "1.50", and a delta without an expected
// hash.
Commit sampleCommit() {
  Commit c;
  c.SchemaVersion = 1;
  c.ObjectType = "commit";
  c.RepoID = "site-1";
  c.Kind = "change";
  c.ParentCommitIDs = std::vector<std::string>{"sha256:" + std::string(64, 'a')};
  c.AuthoredAt = *ParseTime("2024-05-01T10:00:00.120+02:00");
  c.Branch = "main";
  c.Message = "Edit <home> & more";
  c.Audit.ActorID = "u1";
  json::Object meta;
  meta.set("n", json::Value::NumberLiteral("1.50"));
  meta.set("k", "v");
  c.Audit.Metadata = meta;
  c.Deltas = std::vector<Delta>{{"update", "/a.json", "sha256:1111", "sha256:2222"},
                                {"create", "/b.json", std::nullopt, "sha256:3333"}};
  Source s;
  s.Branch = "feature/x";
  s.CommitIDs = {"sha256:c1"};
  c.Source = s;
  return c;
}

TEST(ContentHash, CommitHash) {
  Commit c = sampleCommit();
  auto base = CommitHash(c);
  ASSERT_TRUE(base) << base.error().text();

  // The ID plays no part, and the caller's record is unchanged.
  Commit withID = c;
  withID.ID = "sha256:whatever";
  EXPECT_EQ(*CommitHash(withID), *base);
  EXPECT_EQ(withID.ID, "sha256:whatever");

  // The hash is that of the record's encoding without "id", canonicalised.
  auto text = EncodeCommit(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*base, contentHash(kCommitDomain, *CanonicalJSONBytes(*text)));

  // Every member counts, including absent against empty.
  auto differs = [&](auto mutate) {
    Commit m = c;
    mutate(m);
    return *CommitHash(m) != *base;
  };
  EXPECT_TRUE(differs([](Commit& m) { m.Message += "!"; }));
  EXPECT_TRUE(differs([](Commit& m) { m.Audit.Metadata.reset(); }));
  EXPECT_TRUE(differs([](Commit& m) { m.Audit.Metadata = json::Object{}; }));
  EXPECT_TRUE(differs([](Commit& m) { m.Deltas.reset(); }));
  EXPECT_TRUE(differs([](Commit& m) { m.Deltas = std::vector<Delta>{}; }));
  EXPECT_TRUE(differs([](Commit& m) { m.Source.reset(); }));
  EXPECT_TRUE(differs([](Commit& m) { m.AuthoredAt.nanos += 1; }));
  // The instant is the same and only the offset differs, yet the hash changes because the time is
  // written with its offset.
  EXPECT_TRUE(differs([](Commit& m) { m.AuthoredAt.offsetSeconds = 0; }));
  // The sample's literal "1.50" is canonically 1.5, so storing the double 1.5 leaves the hash as
  // it was.
  EXPECT_FALSE(differs([](Commit& m) { m.Audit.Metadata->set("n", json::Value(1.5)); }));

  EXPECT_EQ(*CanonicalJSON(withID), *CanonicalJSONBytes(*EncodeCommit(withID)));
  BranchRef ref;
  ref.Name = "refs/heads/main";
  ref.Version = 3;
  // Optional members that are unset appear as null instead of being left out, and an unset time is
  // written as the first instant of year 1.
  EXPECT_EQ(*CanonicalJSON(ref),
            R"({"base_commit_id":"","created_at":"0001-01-01T00:00:00Z","head_commit_id":"","landing_id":null,)"
            R"("name":"refs/heads/main","object_type":"","repo_id":"","schema_version":0,"source_branch":null,)"
            R"("status":"","updated_at":"0001-01-01T00:00:00Z","version":3})");

  // A stored text with members the record lacks, and with others missing, hashes as the
  // record read from it.
  auto decoded = DecodeCommit(R"({"repo_id":"site-1","message":"m","extra":{"x":1}})");
  ASSERT_TRUE(decoded) << decoded.error().text();
  Commit manual;
  manual.RepoID = "site-1";
  manual.Message = "m";
  EXPECT_EQ(*CommitHash(*decoded), *CommitHash(manual));
}

TEST(CommitTime, Format) {
  struct Case {
    Time t;
    const char* text;
  } cases[] = {
      {Time{}, "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1714557600, 500000000), "2024-05-01T10:00:00.5Z"},
      {Time::FromUnix(1714557600, 123456789), "2024-05-01T10:00:00.123456789Z"},
      {Time::FromUnix(1714557600, 1000), "2024-05-01T10:00:00.000001Z"},
      {Time::FromUnix(1714557600, 0, 7200), "2024-05-01T12:00:00+02:00"},
      {Time::FromUnix(1714557600, 0, -(5 * 3600 + 30 * 60)), "2024-05-01T04:30:00-05:30"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z"},
  };
  // Each row is tested both ways. For the offset rows, 10:00 UTC plus 7200 seconds reads
  // 12:00+02:00, and minus 19800 seconds reads 04:30-05:30.
  for (const auto& c : cases) {
    auto text = FormatTime(c.t);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = ParseTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // Other spellings of the same time normalise when written again.
  EXPECT_EQ(*FormatTime(*ParseTime("2024-05-01T10:00:00.500000+00:00")), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(*FormatTime(*ParseTime("2024-05-01T10:00:00.000Z")), "2024-05-01T10:00:00Z");
  // Each text breaks one rule: no time, no zone, a day that does not exist, hour 24, a dot without
  // digits, a space for the "T", an offset without its colon, and ten fraction digits where nine
  // are the most a nanosecond count can hold.
  for (const char* bad : {"2024-05-01", "2024-05-01T10:00:00", "2024-02-30T10:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:00:00.Z", "2024-05-01 10:00:00Z",
                          "2024-05-01T10:00:00+0200", "2024-05-01T10:00:00.1234567890Z"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  // -62135596800 is the start of year 1; going back another 400 * 366 days lands before year 0,
  // which a four-digit year cannot express.
  EXPECT_FALSE(FormatTime(Time::FromUnix(-62135596800 - 400LL * 86400 * 366)));
}

}  // namespace
}  // namespace ozt::commitengine
