/*
 * Pins down the exact messages a JSON schema checker gives, first for single documents and then
 * for a whole content tree on disk. The SchemaSubset tests pass schema and document text through
 * messages(), which parses both and strips the file prefix, so a table row holds only the bare
 * messages in order. The ContentTreeTest fixture builds a fresh directory of schemas and site
 * config for each test, and the tests add pages before running the validator over the root. The
 * last two tests cover the limits on depth and work, and a large document that must still be
 * checked to its end.
 */
#include "validation/validate.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ozt::validation {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The messages of `document` against `schema`, without the file prefix.
std::vector<std::string> messages(const std::string& schema, const std::string& document) {
  // Both parse results are checked with EXPECT and then an early return, because the ASSERT macros
  // only work in functions returning void. The early return keeps the dereferences below away from
  // a failed parse. A case that wants no messages still fails on bad JSON, since the EXPECT has
  // already recorded it.
  auto s = json::Parse(schema);
  auto d = json::Parse(document);
  EXPECT_TRUE(s && d) << schema << " / " << document;
  if (!s || !d) return {};
  std::vector<std::string> out = validateDocument("f", *d, *s);
  // Taken by reference so the prefix is cut in place: "f: $: expected type integer" becomes "$:
  // expected type integer". EXPECT_THAT does not stop on a mismatch, so the cut still runs, and
  // substr throws if a message is shorter than three characters.
  for (std::string& m : out) {
    EXPECT_THAT(m, StartsWith("f: "));
    m = m.substr(3);
  }
  return out;
}

using Msgs = std::vector<std::string>;

// An empty want means the document passes. Several rows use keywords in forms that must have no
// effect, such as a list of types or a boolean schema, so a checker that began to honour them
// would fail here.
TEST(SchemaSubset, Keywords) {
  struct Case {
    std::string name, schema, document;
    Msgs want;
  };
  // Order and count matter in each want. In the last row the schema lists oneOf, type, enum,
  // const, yet the messages come as type, const, enum, oneOf, so the order is the checker's own
  // and not the schema's. In the row with four failing oneOf branches only the first three are
  // quoted, and the object branch is left out.
  const std::vector<Case> cases = {
      {"type string", R"J({"properties":{"title":{"type":"string"}}})J", R"J({"title":5})J",
       {"$.title: expected type string"}},
      {"1.0 is not an integer", R"J({"type":"integer"})J", "1.0", {"$: expected type integer"}},
      {"10 is an integer", R"J({"type":"integer"})J", "10", {}},
      {"1e2 is not an integer", R"J({"type":"integer"})J", "1e2", {"$: expected type integer"}},
      {"beyond int64 is not an integer", R"J({"type":"integer"})J", "9223372036854775808",
       {"$: expected type integer"}},
      {"int64 minimum is", R"J({"type":"integer"})J", "-9223372036854775808", {}},
      {"too large for a double", R"J({"type":"number"})J", "1e400", {"$: expected type number"}},
      {"tiny numbers are numbers", R"J({"type":"number"})J", "1e-400", {}},
      {"unknown type name matches", R"J({"type":"date"})J", "{}", {}},
      {"type list has no effect", R"J({"type":["string"]})J", "1", {}},
      {"null and boolean", R"J({"items":{"type":"null"}})J", "[null,true]", {"$[1]: expected type null"}},
      {"const compares number text", R"J({"const":1})J", "1.0", {"$: expected const 1"}},
      {"const null", R"J({"const":null})J", "0", {"$: expected const null"}},
      {"const object in any order", R"J({"const":{"a":1,"b":[true]}})J", R"J({"b":[true],"a":1})J", {}},
      {"enum", R"J({"enum":["a","b"]})J", R"J("c")J", {R"J($: expected one of ["a","b"])J"}},
      {"enum prints HTML escapes", R"J({"enum":["<a&b>"]})J", R"J("x")J",
       {R"J($: expected one of ["\u003ca\u0026b\u003e"])J"}},
      {"minLength counts bytes: 4 bytes pass", R"J({"minLength":3})J", "\"\xc3\xa9\xc3\xa9\"", {}},
      {"minLength counts bytes: 2 bytes fail", R"J({"minLength":3})J", "\"\xc3\xa9\"",
       {"$: expected minLength 3"}},
      {"minLength 3.0 has no effect", R"J({"minLength":3.0})J", R"J("")J", {}},
      {"negative minLength never fails", R"J({"minLength":-1})J", R"J("")J", {}},
      {"required in list order, non-text ignored", R"J({"required":["b",1,"a"]})J", "{}",
       {"$: missing required property b", "$: missing required property a"}},
      {"additionalProperties false allows anything", R"J({"additionalProperties":false})J",
       R"J({"x":1})J", {}},
      {"additionalProperties schema", R"J({"properties":{"a":{}},"additionalProperties":{"type":"string"}})J",
       R"J({"a":1,"b":2})J", {"$.b: expected type string"}},
      {"additionalProperties without properties", R"J({"additionalProperties":{"type":"string"}})J",
       R"J({"a":1})J", {"$.a: expected type string"}},
      {"nested paths", R"J({"properties":{"regions":{"properties":{"main":{"items":{"required":["props"]}}}}}})J",
       R"J({"regions":{"main":[{},{"props":{}}]}})J", {"$.regions.main[0]: missing required property props"}},
      {"list form of items has no effect", R"J({"items":[{"type":"string"}]})J", "[1]", {}},
      {"boolean schemas have no effect", R"J({"properties":{"a":false}})J", R"J({"a":1})J", {}},
      {"allOf collects all", R"J({"allOf":[{"type":"string"},{"type":"null"}]})J", "1",
       {"$: expected type string", "$: expected type null"}},
      {"oneOf exactly one", R"J({"oneOf":[{"type":"string"},{"type":"integer"}]})J", "1", {}},
      {"oneOf two matches", R"J({"oneOf":[{"type":"number"},{"type":"integer"}]})J", "1",
       {"$: matched 2 oneOf schemas, want exactly 1"}},
      {"oneOf none keeps first message of up to three",
       R"J({"oneOf":[{"type":"string","minLength":1},{"type":"null"},{"type":"array"},{"type":"object"}]})J",
       "1",
       {"$: matched no oneOf schemas ($: expected type string; $: expected type null; $: expected type array)"}},
      {"empty oneOf", R"J({"oneOf":[]})J", "1", {"$: matched no oneOf schemas"}},
      {"keyword order", R"J({"oneOf":[],"type":"string","enum":["x"],"const":"x"})J", "1",
       {"$: expected type string", "$: expected const \"x\"", "$: expected one of [\"x\"]",
        "$: matched no oneOf schemas"}},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed name tells which row
  // broke.
  for (const Case& c : cases) EXPECT_EQ(messages(c.schema, c.document), c.want) << c.name;
}

TEST(SchemaSubset, References) {
  // A run of members without outer braces, so each case can wrap it in its own object and add
  // further keywords. The keys "a/b" and "a~b" hold the two characters that a JSON pointer must
  // escape.
  const std::string defs =
      R"J("$defs":{"block":{"required":["component"]}},"definitions":{"a/b":{"type":"string"},"a~b":{"type":"null"}})J";
  struct Case {
    std::string name, schema, document;
    Msgs want;
  };
  // The two rows on "a~00" and "a~01" each plant a decoy definition. Undoing "~01" twice would
  // give "~1" and then "/", which picks "a/" and reports type null. Undone once it picks "a~1" and
  // reports type string. The document 1 fails both definitions, so the message shows which one was
  // reached.
  const std::vector<Case> cases = {
      {"$defs", "{" + defs + R"J(,"items":{"$ref":"#/$defs/block"}})J", "[{}]",
       {"$[0]: missing required property component"}},
      {"~1 is a slash", "{" + defs + R"J(,"$ref":"#/definitions/a~1b"})J", "1", {"$: expected type string"}},
      {"~0 is a tilde", "{" + defs + R"J(,"$ref":"#/definitions/a~0b"})J", "1", {"$: expected type null"}},
      // Each escape is undone once: "~00" is "~0", "~01" is "~1", never "~" or "/".
      {"~00 is a tilde then 0", R"J({"$defs":{"a~":{"type":"null"},"a~0":{"type":"string"}},"$ref":"#/$defs/a~00"})J",
       "1", {"$: expected type string"}},
      {"~01 is a tilde then 1", R"J({"$defs":{"a/":{"type":"null"},"a~1":{"type":"string"}},"$ref":"#/$defs/a~01"})J",
       "1", {"$: expected type string"}},
      {"other keywords beside $ref are ignored", "{" + defs + R"J(,"$ref":"#/$defs/block","type":"string"})J",
       "{}", {"$: missing required property component"}},
      {"other files unsupported", R"J({"properties":{"a":{"$ref":"other.json#/x"}}})J", R"J({"a":1})J",
       {"$.a: unsupported schema ref \"other.json#/x\""}},
      {"through a text", R"J({"title":"t","$ref":"#/title/x"})J", "1",
       {"$: resolve schema ref \"#/title/x\": x is not an object"}},
      {"missing member", R"J({"$ref":"#/$defs/a~1b"})J", "1",
       {"$: resolve schema ref \"#/$defs/a~1b\": missing $defs"}},
      {"missing member unescaped", R"J({"$defs":{},"$ref":"#/$defs/a~1b"})J", "1",
       {"$: resolve schema ref \"#/$defs/a~1b\": missing a/b"}},
      {"a bad ref does not stop the others",
       R"J({"properties":{"a":{"$ref":"#/nope"},"b":{"type":"string"}}})J", R"J({"a":1,"b":2})J",
       {"$.a: resolve schema ref \"#/nope\": missing nope", "$.b: expected type string"}},
      {"recursion that consumes the value is fine",
       R"J({"$defs":{"tree":{"type":"object","properties":{"kids":{"items":{"$ref":"#/$defs/tree"}}}}},"$ref":"#/$defs/tree"})J",
       R"J({"kids":[{"kids":[1]}]})J", {"$.kids[0].kids[0]: expected type object"}},
  };
  for (const Case& c : cases) EXPECT_EQ(messages(c.schema, c.document), c.want) << c.name;
}

// A reference that leads back to itself while still looking at the same value would never finish.
// This differs from the tree case above, where each round moves down into a child.
TEST(SchemaSubset, ReferenceLoopsEndWithAMessage) {
  const std::vector<std::pair<std::string, std::string>> loops = {
      {"self", R"J({"$defs":{"a":{"$ref":"#/$defs/a"}},"properties":{"x":{"$ref":"#/$defs/a"}}})J"},
      {"two steps", R"J({"$defs":{"a":{"$ref":"#/$defs/b"},"b":{"allOf":[{"$ref":"#/$defs/a"}]}},"properties":{"x":{"$ref":"#/$defs/a"}}})J"},
      {"through oneOf", R"J({"$defs":{"a":{"oneOf":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"}]}},"properties":{"x":{"$ref":"#/$defs/a"}}})J"},
  };
  for (const auto& [name, schema] : loops) {
    Msgs got = messages(schema, R"J({"x":1})J");
    // Must be an ASSERT, because got[0] is read next and indexing an empty vector is undefined.
    ASSERT_EQ(got.size(), 1u) << name;
    EXPECT_THAT(got[0], StartsWith("$.x: ")) << name;
    EXPECT_THAT(got[0], HasSubstr("without consuming the value")) << name;
  }
}

// GoogleTest builds a new fixture object for each test, so files overwritten or removed by one
// test never reach another.
class ContentTreeTest : public ::testing::Test {
 protected:
  // Leaves a tree with both schemas and a passing site config but no pages directory. Each test
  // supplies its own pages, and one relies on their absence. A fatal failure here keeps the test
  // body from running.
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-validation-");
    ASSERT_TRUE(dir);
    // Resolves symbolic links, since expected messages are built from root_ and compared as text.
    // It has to come before the next line, which moves the directory object away.
    root_ = fs::stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
    write("schemas/site.schema.json",
          R"J({"type":"object","required":["name","locale"],"properties":{"name":{"type":"string","minLength":2}}})J");
    write("schemas/page.schema.json",
          R"J({"type":"object","required":["title"],"properties":{"title":{"type":"string"}}})J");
    write("config/site.json", R"J({"name":"Demo","locale":"en"})J");
  }
  // A failed ASSERT here returns only from this helper. The calling test is marked as failed but
  // carries on.
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/" + relative, text));
  }
  std::string root_;
  // Optional because the directory is created in SetUp and not when the fixture is constructed.
  // Holding it here keeps the object alive for the whole test.
  std::optional<fs::TempDir> dir_;
};

// Four files go under pages, but only the two named _index.json count. The other two hold broken
// JSON, so the run would fail if they were parsed.
TEST_F(ContentTreeTest, CountsDocumentsWhenAllPass) {
  write("pages/_index.json", R"J({"title":"Home"})J");
  write("pages/about/_index.json", R"J({"title":"About"})J");
  write("pages/about/index.json", "not even JSON");  // not a page file
  write("pages/about/notes.json", "{");
  auto report = validateContentRoot(root_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->SiteFiles, 1);
  EXPECT_EQ(report->PageFiles, 2);
}

TEST_F(ContentTreeTest, EveryProblemInOneErrorInFileOrder) {
  // Replaces the fixture's passing config with one that breaks two rules: locale is absent and "D"
  // is one byte against a minimum of 2.
  write("config/site.json", R"J({"name":"D"})J");
  write("pages/_index.json", R"J({"title":5})J");
  write("pages/a-b/_index.json", R"J({})J");
  write("pages/a/_index.json", R"J({"title":["x"]})J");
  auto report = validateContentRoot(root_);
  ASSERT_FALSE(report);
  // Paths sort as whole strings: "a/" after "a-b/" since '-' < '/'.
  EXPECT_EQ(report.error().text(),
            "content validation failed:\n"
            "- " + root_ + "/config/site.json: $: missing required property locale\n"
            "- " + root_ + "/config/site.json: $.name: expected minLength 2\n"
            "- " + root_ + "/pages/_index.json: $.title: expected type string\n"
            "- " + root_ + "/pages/a-b/_index.json: $: missing required property title\n"
            "- " + root_ + "/pages/a/_index.json: $.title: expected type string");
}

// The empty site config would fail its schema, yet only the lack of pages is reported. The
// index.json file makes the pages directory exist without counting as a page, otherwise the
// listing error would come first.
TEST_F(ContentTreeTest, NoPageFilesWinsOverSchemaProblems) {
  write("config/site.json", R"J({})J");
  write("pages/about/index.json", R"J({})J");
  auto report = validateContentRoot(root_);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().text(), "no _index.json page files found under " + root_ + "/pages");
}

TEST_F(ContentTreeTest, ReadAndParseFailuresStopTheRun) {
  // Has to run before the first write, while there is still no pages directory.
  auto noPages = validateContentRoot(root_);
  ASSERT_FALSE(noPages);
  EXPECT_THAT(noPages.error().text(), StartsWith("list page content in " + root_ + "/pages: "));

  // A second complete value gives the bare "trailing data", while the stray bracket in the next
  // step adds the parser's detail after a colon.
  write("pages/_index.json", R"J({"title":"x"} {"title":"y"})J");
  auto trailing = validateContentRoot(root_);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "parse json " + root_ + "/pages/_index.json: trailing data");

  write("pages/_index.json", R"J({"title":"x"} ])J");
  auto garbage = validateContentRoot(root_);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().text(),
              StartsWith("parse json " + root_ + "/pages/_index.json: trailing data: "));

  // Whitespace after the value is not trailing data.
  write("pages/_index.json", "{\"title\":\"x\"}\n\t \n");
  EXPECT_TRUE(validateContentRoot(root_));

  write("pages/_index.json", "");
  auto empty = validateContentRoot(root_);
  ASSERT_FALSE(empty);
  EXPECT_THAT(empty.error().text(), StartsWith("parse json " + root_ + "/pages/_index.json: "));
  EXPECT_THAT(empty.error().text(), ::testing::Not(HasSubstr("trailing")));

  // The page file is still empty from the step before, so getting the read error shows that the
  // schema is loaded before pages are parsed.
  ASSERT_TRUE(fs::RemoveAll(root_ + "/schemas/page.schema.json"));
  auto missing = validateContentRoot(root_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("read " + root_ + "/schemas/page.schema.json: "));
}

// Both SiteDir fields point away from the tree, so the run can only succeed through RuntimeDir.
TEST_F(ContentTreeTest, ValidateContentUsesTheRuntimeDirectory) {
  write("pages/_index.json", R"J({"title":"Home"})J");
  config::Config cfg;
  cfg.SiteDir = "/elsewhere";
  cfg.Content.SiteDir = "/elsewhere";
  cfg.Content.RuntimeDir = root_;
  auto report = ValidateContent(cfg);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->PageFiles, 1);
}

// 1.50 and 1.5 are equal as numbers but differ as text. The const fails, and the message prints it
// as the schema wrote it.
TEST_F(ContentTreeTest, NumbersKeepTheirText) {
  write("schemas/page.schema.json", R"J({"properties":{"v":{"const":1.50}}})J");
  write("pages/_index.json", R"J({"v":1.5})J");
  auto report = validateContentRoot(root_);
  ASSERT_FALSE(report);
  EXPECT_THAT(report.error().text(), HasSubstr("$.v: expected const 1.50"));
}

}  // namespace
}  // namespace ozt::validation

namespace ozt::validation {
namespace {

TEST(SchemaSubsetBounds, DeepValuesAndExplodingSchemasEndWithAMessage) {
  // Nesting far beyond any content document, against a schema that follows every level.
  std::string deep = std::string(900, '[') + std::string(900, ']');
  Msgs got = messages(R"J({"$defs":{"x":{"items":{"$ref":"#/$defs/x"}}},"$ref":"#/$defs/x"})J", deep);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("nested more than 500 levels deep"));

  // Each level doubles the work without any loop: 2^40 evaluations unless bounded.
  std::string defs;
  // Definitions d0 to d39 each refer twice to the next one, so d1 is applied 2 times, d2 4 times
  // and d40 2^40 times. The doubled braces are fmt's escape for single ones.
  for (int i = 0; i < 40; ++i) {
    if (i) defs += ",";
    defs += fmt::format(R"J("d{}":{{"oneOf":[{{"$ref":"#/$defs/d{}"}},{{"$ref":"#/$defs/d{}"}}]}})J", i, i + 1, i + 1);
  }
  // Ends the chain with a real definition, so no reference is left unresolved.
  defs += R"J(,"d40":{"type":"string"})J";
  got = messages(R"J({"$defs":{)J" + defs + R"J(},"$ref":"#/$defs/d0"})J", "1");
  ASSERT_FALSE(got.empty());
  EXPECT_THAT(got[0], HasSubstr("evaluation steps"));
}

TEST(SchemaSubsetBounds, BigDocumentsAgainstALinearSchemaAreValidated) {
  // Over a million schema applications, each schema object applied once per value: the
  // budget grows with the document.
  const std::string schema =
      R"J({"$defs":{"block":{"allOf":[{"type":"object"},{"required":["id"]},{"minProperties":1},{"properties":{"id":{"minLength":1}}}],"properties":{"id":{"type":"string"},)J"
      R"J("n":{"type":"integer"}}}},"properties":{"blocks":{"items":{"$ref":"#/$defs/block"}}}})J";
  std::string document = R"J({"blocks":[)J";
  // Each block meets nine schema objects: the $ref, the block, four allOf parts, id twice and n
  // once. That makes 1,125,000 applications.
  const int kBlocks = 125'000;
  for (int i = 0; i < kBlocks; ++i) {
    document += fmt::format(R"J({}{{"id":"b{}","n":{}}})J", i ? "," : "", i, i);
  }
  // The only faulty block sits last, at index 125,000 because the loop filled 0 to 124,999. Its
  // two messages prove that checking reached the end, and they come with properties before allOf.
  document += R"J(,{"n":"x"}]})J";
  Msgs got = messages(schema, document);
  EXPECT_EQ(got, (Msgs{fmt::format("$.blocks[{}].n: expected type integer", kBlocks),
                       fmt::format("$.blocks[{}]: missing required property id", kBlocks)}));
}

}  // namespace
}  // namespace ozt::validation
