/*
 * Tests the schema compiler and validator with small schemas written inline. Schema text is
 * parsed, registered under a made-up address and compiled into a Schema handle, which is then
 * asked for a bare verdict through IsValid or for a report through Validate. Many tests ask both,
 * because the two must agree. Errors are matched by fragments of their text or by the locations in
 * the report, so rewording a message can break tests here. One test works on real files in a
 * temporary folder to cover relative references and recovery after failed loads.
 */
#include "platform/jsonschema/jsonschema.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "platform/json.h"

namespace ozt::jsonschema {
namespace {

// A typing mistake in a test's JSON is recorded as a failure here, and the test continues with a
// default value.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Compiles an in-memory schema under a made-up URL.
Result<Schema> CompileText(Compiler& compiler, std::string_view schema,
                           std::string url = "https://ozt.test/schema.json") {
  // Registration has to come before Compile: nothing can be loaded from the made-up address. A
  // refusal at this step is passed on as the compile result.
  if (auto st = compiler.AddResource(url, J(schema)); !st) return Fail(st.error());
  return compiler.Compile(url);
}

// The compiler is destroyed on return, so the tests using this overload also require that a Schema
// stays usable without the compiler that made it.
Result<Schema> CompileText(std::string_view schema) {
  Compiler compiler;
  return CompileText(compiler, schema);
}

// Returns an empty list for a valid instance, so callers check the size before indexing. An error
// of some other type is recorded as a failure and gives an empty list too.
std::vector<Detail> DetailsOf(const Schema& schema, std::string_view instance) {
  auto st = schema.Validate(J(instance));
  if (st) return {};
  auto* failure = As<ValidationFailure>(st.error());
  EXPECT_NE(failure, nullptr);
  return failure != nullptr ? failure->details() : std::vector<Detail>{};
}

TEST(JSONSchema, ReportsInstanceAndKeywordLocations) {
  auto schema = CompileText(R"({
    "$defs": {"item": {"type": "object", "properties": {"n": {"type": "integer", "minimum": 1}}}},
    "type": "object",
    "properties": {
      "items": {"type": "array", "items": {"$ref": "#/$defs/item"}},
      "a/b": {"enum": ["x", "y"]},
      "title": {"type": "string"}
    },
    "required": ["title", "items"],
    "additionalProperties": false
  })");
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  // Breaks five rules at once: title is missing, "z" is not in the enum, 0 is below the minimum,
  // 2.5 is no integer, and extra is not allowed. Validation must go on after the first problem to
  // find them all.
  auto details =
      DetailsOf(*schema, R"({"items": [{"n": 1}, {"n": 0}, {"n": 2.5}], "a/b": "z", "extra": 1})");
  ASSERT_EQ(details.size(), 5u);
  struct Want {
    std::string instance, keyword, absolute;
  };
  // The keyword path records the route taken, including the $ref step, while the absolute address
  // names the place where the keyword is written. For the second item these are
  // /properties/items/items/$ref/... and #/$defs/item/.... An empty instance location means the
  // root. The comparison is by index, so the order of the report is tested too.
  std::vector<Want> want = {
      {"", "/required", "https://ozt.test/schema.json#/required"},
      {"/a~1b", "/properties/a~1b/enum", "https://ozt.test/schema.json#/properties/a~1b/enum"},
      {"/items/1/n", "/properties/items/items/$ref/properties/n/minimum",
       "https://ozt.test/schema.json#/$defs/item/properties/n/minimum"},
      {"/items/2/n", "/properties/items/items/$ref/properties/n/type",
       "https://ozt.test/schema.json#/$defs/item/properties/n/type"},
      {"", "/additionalProperties", "https://ozt.test/schema.json#/additionalProperties"},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(details[i].instanceLocation, want[i].instance) << i;
    EXPECT_EQ(details[i].keywordLocation, want[i].keyword) << i;
    EXPECT_EQ(details[i].absoluteKeywordLocation, want[i].absolute) << i;
  }
  EXPECT_EQ(details[0].message, R"(missing required properties "title")");
  EXPECT_EQ(details[4].message, R"(additional properties "extra" are not allowed)");

  auto st = schema->Validate(J(R"({"title": "t", "items": [{"n": "3"}]})"));
  ASSERT_FALSE(st.has_value());
  // With a single problem the error text is one line made of the instance location, the keyword
  // path and the message.
  EXPECT_EQ(st.error().text(),
            R"(at "/items/0/n": /properties/items/items/$ref/properties/n/type: got string, want integer)");
}

TEST(JSONSchema, AnyOfReportsEachBranch) {
  auto schema = CompileText(R"({"anyOf": [{"type": "string"}, {"minimum": 10}]})");
  ASSERT_TRUE(schema.has_value());
  // 3 fails both branches, being neither a string nor at least 10. The report has one entry for
  // anyOf, with the failures of the branches nested below it as causes and not listed beside it.
  auto details = DetailsOf(*schema, "3");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].keywordLocation, "/anyOf");
  ASSERT_EQ(details[0].causes.size(), 2u);
  EXPECT_EQ(details[0].causes[0].keywordLocation, "/anyOf/0/type");
  EXPECT_EQ(details[0].causes[1].message, "must be >= 10 but found 3");
}

TEST(JSONSchema, ReferenceCyclesAreReportedNotFollowed) {
  // Chains of $ref that come back are refused when compiled.
  for (const char* text : {
           R"({"$ref": "#"})",
           R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
               "properties": {"p": {"$ref": "#/$defs/a"}}})",
       }) {
    // The second schema's root is not part of the loop; a and b refer to each other and are
    // reached through property p. The compiler therefore has to look at subschemas as well as at
    // the root.
    auto schema = CompileText(text);
    ASSERT_FALSE(schema.has_value()) << text;
    EXPECT_NE(schema.error().text().find("reference cycle: "), std::string::npos)
        << schema.error().text();
  }
  // Other loops are caught while validating.
  const char* cases[] = {
      R"({"allOf": [{"$ref": "#"}]})",
      R"({"$defs": {"a": {"anyOf": [{"$ref": "#/$defs/b"}]}, "b": {"not": {"$ref": "#/$defs/a"}}},
          "$ref": "#/$defs/a"})",
      R"({"$dynamicAnchor": "x", "$dynamicRef": "#x"})",
      R"({"$schema": "http://json-schema.org/draft-07/schema#",
          "definitions": {"a": {"allOf": [{"$ref": "#/definitions/a"}]}},
          "properties": {"p": {"$ref": "#/definitions/a"}}})",
  };
  for (const char* text : cases) {
    auto schema = CompileText(text);
    // These must compile, because the loop passes through allOf, anyOf, not or a dynamic reference
    // and shows up when an instance is evaluated. None of those steps moves to a smaller part of
    // the instance, so evaluation would not end by itself.
    ASSERT_TRUE(schema.has_value()) << text << ": " << schema.error().text();
    // Property p has to be present for the draft-07 schema, whose loop is entered through it.
    json::Value instance = J(R"({"p": 1})");
    // A loop must make the whole result invalid. In the second schema it runs through "not", which
    // would turn an ordinary mismatch into a success.
    EXPECT_FALSE(schema->IsValid(instance)) << text;
    auto st = schema->Validate(instance);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_NE(st.error().text().find("reference cycle"), std::string::npos) << st.error().text();
  }
  // Recursion that consumes the instance is fine, however deep within the limit.
  auto tree = CompileText(R"({"type": "array", "items": {"$ref": "#"}})");
  ASSERT_TRUE(tree.has_value());
  std::string deep = std::string(200, '[') + std::string(200, ']');
  EXPECT_TRUE(tree->IsValid(J(deep)));
  // Beyond the evaluation limit it fails with a report instead of exhausting the stack.
  json::ParseOptions options;
  // 1000 levels is as deep as the parser goes by default, so parsing succeeds and the limit that
  // is hit must be the validator's own.
  std::string deeper = std::string(1000, '[') + std::string(1000, ']');
  auto huge = json::Parse(deeper, options);
  ASSERT_TRUE(huge.has_value());
  auto st = tree->Validate(*huge);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().text().find("nested too deeply"), std::string::npos);
}

TEST(JSONSchema, ExponentialSchemasGiveUpWithAReport) {
  // Every level tries both branches of the next one: 2^30 evaluations if nothing stopped it.
  std::string defs;
  // Each definition refers twice to the next, so the number of paths doubles with each of the 30
  // levels. In the format string doubled braces stand for literal ones.
  for (int i = 0; i < 30; ++i) {
    defs += fmt::format(R"("d{}": {{"anyOf": [{{"$ref": "#/$defs/d{}"}}, {{"$ref": "#/$defs/d{}"}}]}},)", i,
                        i + 1, i + 1);
  }
  // Being false, the last definition makes every branch fail, so anyOf cannot stop at an early
  // success. It also closes the list, as the generated entries end in a comma.
  defs += R"("d30": false)";
  auto schema = CompileText(R"({"$defs": {)" + defs + R"(}, "$ref": "#/$defs/d0"})");
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  auto st = schema->Validate(J("1"));
  ASSERT_FALSE(st.has_value());
  // Nesting is shallow here, so what stops the run is a bound on the amount of work, reported
  // differently from the depth limit.
  EXPECT_NE(st.error().text().find("too expensive"), std::string::npos);
}

TEST(JSONSchema, NumbersAreComparedAsExactDecimals) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // The rows are chosen so that doubles would give the wrong answer or none. 19.99 is exactly 1999
  // times 0.01 in decimal, but neither number is exact in binary. 1e309 would be infinite, 1e-400
  // would be zero, and 2^53 + 1 would equal 2^53 and break uniqueItems. Whether a number is an
  // integer depends on its value, not its spelling: 1.5e1 is 15 and passes, 35e-1 is 3.5 and
  // fails.
  const Case cases[] = {
      {R"({"multipleOf": 0.01})", "19.99", true},
      {R"({"multipleOf": 0.01})", "19.991", false},
      {R"({"multipleOf": 0.1})", "1e-1", true},
      {R"({"multipleOf": 1e-400})", "3e-399", true},
      {R"({"multipleOf": 7})", "7e400", true},
      {R"({"multipleOf": 3})", "1e400", false},
      {R"({"type": "integer"})", "3", true},
      {R"({"type": "integer"})", "3.0", true},
      {R"({"type": "integer"})", "3.5", false},
      {R"({"type": "integer"})", "35e-1", false},
      {R"({"type": "integer"})", "1.5e1", true},
      {R"({"maximum": 1e308})", "1e309", false},
      {R"({"exclusiveMinimum": 0.1})", "0.10000000000000000001", true},
      {R"({"const": 12345678901234567890})", "12345678901234567891", false},
      {R"({"const": 12345678901234567890})", "1.234567890123456789e19", true},
      {R"({"enum": [1, [2.0]]})", "[2]", true},
      {R"({"uniqueItems": true})", "[1, 1.0]", false},
      {R"({"uniqueItems": true})", "[9007199254740993, 9007199254740992]", true},
  };
  for (const auto& c : cases) {
    auto schema = CompileText(c.schema);
    ASSERT_TRUE(schema.has_value()) << c.schema << ": " << schema.error().text();
    EXPECT_EQ(schema->IsValid(J(c.instance)), c.valid) << c.schema << " " << c.instance;
    EXPECT_EQ(schema->Validate(J(c.instance)).has_value(), c.valid) << c.schema << " " << c.instance;
  }
  // Numbers made by code (no literal) work too.
  auto schema = CompileText(R"({"type": "integer", "maximum": 10})");
  ASSERT_TRUE(schema.has_value());
  // With no literal to read, the exact decimal has to be derived from the stored number.
  EXPECT_TRUE(schema->IsValid(json::Value(4)));
  EXPECT_FALSE(schema->IsValid(json::Value(4.5)));
  EXPECT_FALSE(schema->IsValid(json::Value(11)));
}

TEST(JSONSchema, PatternsFollowECMAScript) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {R"(^\\p{Letter}+$)", "\"\\u00e9t\\u00e9\"", true},
      {R"(^\\d+$)", "\"\\u0661\"", false},           // \d is ASCII only
      {R"(^\\s$)", "\"\\u00a0\"", true},             // \s includes no-break space
      {R"(^\\S$)", "\"\\u2003\"", false},
      {R"(^a.c$)", "\"a\\nc\"", false},             // . stops at line terminators
      {R"(^a.c$)", "\"a\\u2028c\"", false},
      {R"(^\\u00e9$)", "\"\\u00e9\"", true},
      {R"(^\\uD83D\\uDE00$)", "\"\\uD83D\\uDE00\"", true},
      {R"(^(?<year>\\d{4})-\\d{2}$)", "\"2024-05\"", true},
      {R"(^[^]$)", "\"\\n\"", true},
      {R"(\\cJ)", "\"a\\nb\"", true},
      {R"(b)", "\"abc\"", true},                     // not anchored
      {R"(^[\\s-]+$)", "\"- \\t\"", true},
      {R"(^[\\b]$)", "\"\\b\"", true},            // [\b] is a backspace
      {R"(^a{2$)", "\"a{2\"", true},                 // a brace that is no quantifier
  };
  for (const auto& c : cases) {
    // The pattern is inserted without further escaping, so the rows must already be valid inside a
    // JSON string.
    std::string schemaText = std::string(R"({"pattern": ")") + c.pattern + "\"}";
    auto schema = CompileText(schemaText);
    ASSERT_TRUE(schema.has_value()) << schemaText << ": " << schema.error().text();
    EXPECT_EQ(schema->IsValid(J(c.text)), c.matches) << c.pattern << " on " << c.text;
  }
  // Lookahead, a back-reference and lookbehind must be refused when compiling, not ignored or left
  // to fail while validating. Using them as patternProperties names shows that those patterns get
  // the same check as pattern.
  for (const char* unsupported : {R"(^(?=a)a$)", R"((a)\\1)", R"((?<!x)y)"}) {
    std::string schemaText = std::string(R"({"patternProperties": {")") + unsupported + "\": {}}}";
    auto schema = CompileText(schemaText);
    ASSERT_FALSE(schema.has_value()) << unsupported;
    EXPECT_NE(schema.error().text().find("unsupported regular expression"), std::string::npos)
        << schema.error().text();
  }
}

TEST(JSONSchema, SchemasAreCheckedAgainstTheirMetaSchema) {
  struct Case {
    const char* schema;
    const char* where;
  };
  // The expected location is a pointer into the schema, quotes included, because the schema is
  // itself the instance being checked. draft-04 demands at least one name in required, so an empty
  // list fails there. [1] is neither object nor boolean and fails at the root, whose pointer is
  // empty.
  const Case cases[] = {
      {R"({"type": 5})", "\"/type\""},
      {R"({"properties": {"a": {"minLength": -1}}})", "\"/properties/a/minLength\""},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "required": "a"})", "\"/required\""},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "required": []})", "\"/required\""},
      {R"([1])", "\"\""},
  };
  for (const auto& c : cases) {
    auto schema = CompileText(c.schema);
    ASSERT_FALSE(schema.has_value()) << c.schema;
    EXPECT_NE(schema.error().text().find("is not a valid schema"), std::string::npos)
        << schema.error().text();
    EXPECT_NE(schema.error().text().find(std::string("at ") + c.where), std::string::npos)
        << schema.error().text();
  }
  // This schema is well-formed as far as its meta-schema goes; the target is simply absent, which
  // is a separate error found when references are resolved.
  auto bad = CompileText(R"({"$ref": "#/$defs/missing"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().text().find("unresolved reference"), std::string::npos);
}

TEST(JSONSchema, DraftFollowsSchemaDeclaration) {
  struct Case {
    const char* schema;
    const char* instance;
    bool valid;
  };
  // The same keywords change meaning with the declared draft. In draft-04 exclusiveMaximum is a
  // flag on maximum, so 5 fails with it and passes without it. In the draft-07 $ref row "long"
  // passes because maxLength 1 beside the reference has no effect. In the recursive row the inner
  // 1 is checked against the root schema and is no object.
  const Case cases[] = {
      // 2020-12 by default: prefixItems applies, array-form items is invalid.
      {R"({"prefixItems": [{"type": "string"}]})", "[1]", false},
      // draft-04: boolean exclusiveMaximum.
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 5, "exclusiveMaximum": true})",
       "5", false},
      {R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 5})", "5", true},
      // draft-07: siblings of $ref are ignored, items arrays are tuples.
      {R"({"$schema": "http://json-schema.org/draft-07/schema#",
           "definitions": {"s": {"type": "string"}}, "$ref": "#/definitions/s", "maxLength": 1})",
       "\"long\"", true},
      {R"({"$schema": "http://json-schema.org/draft-07/schema#", "items": [{"type": "string"}],
           "additionalItems": false})",
       "[\"a\", 1]", false},
      // 2019-09: $recursiveRef follows $recursiveAnchor.
      {R"({"$schema": "https://json-schema.org/draft/2019-09/schema", "$recursiveAnchor": true,
           "type": "object", "additionalProperties": {"$recursiveRef": "#"}})",
       R"({"a": {"b": 1}})", false},
      // format is an annotation only.
      {R"({"format": "email"})", "\"not an email\"", true},
  };
  for (const auto& c : cases) {
    auto schema = CompileText(c.schema);
    ASSERT_TRUE(schema.has_value()) << c.schema << ": " << schema.error().text();
    EXPECT_EQ(schema->IsValid(J(c.instance)), c.valid) << c.schema << " " << c.instance;
  }
  // The meta-schema named here is not registered with this compiler, so the schema cannot be
  // compiled.
  auto vocab = CompileText(R"({"$schema": "https://ozt.test/meta.json"})");
  EXPECT_FALSE(vocab.has_value());
  Compiler compiler;
  // Now the meta-schema can be found, but it marks an unknown vocabulary as required with true.
  // Compiling has to stop, since keywords with an unknown meaning could not be enforced.
  ASSERT_TRUE(compiler
                  .AddResource("https://ozt.test/meta.json",
                               J(R"({"$schema": "https://json-schema.org/draft/2020-12/schema",
                                     "$vocabulary": {"https://json-schema.org/draft/2020-12/vocab/core": true,
                                                     "https://ozt.test/vocab/magic": true}})"))
                  .has_value());
  auto withVocab = CompileText(compiler, R"({"$schema": "https://ozt.test/meta.json"})");
  ASSERT_FALSE(withVocab.has_value());
  EXPECT_NE(withVocab.error().text().find("unsupported required vocabulary"), std::string::npos)
      << withVocab.error().text();
}

TEST(JSONSchema, FileReferencesAcrossFiles) {
  auto dir = fs::TempDir::Create("ozt-jsonschema-");
  ASSERT_TRUE(dir.has_value());
  // The blank in the folder name forces percent-encoding in the file address and decoding when the
  // file is opened.
  auto root = dir->path() / "schemas dir";
  // The folder has not been created before, so WriteFile must make missing parent folders.
  ASSERT_TRUE(fs::WriteFile(root / "hero.json", R"({
    "type": "object",
    "properties": {
      "title": {"$ref": "common/text.json"},
      "cta": {"$ref": "common/link.json#/$defs/link"},
      "count": {"type": "integer"}
    },
    "required": ["title"]
  })").has_value());
  ASSERT_TRUE(fs::WriteFile(root / "common" / "text.json",
                            R"({"type": "string", "minLength": 1, "maxLength": 5})")
                  .has_value());
  // "text.json" is relative to this file's own folder, not to hero.json, which started the
  // compilation.
  ASSERT_TRUE(fs::WriteFile(root / "common" / "link.json", R"({
    "$defs": {"link": {"type": "object", "properties": {"href": {"$ref": "text.json"}},
                       "required": ["href"]}}
  })").has_value());
  // missing.json is left out on purpose and written further below.
  ASSERT_TRUE(fs::WriteFile(root / "broken.json", R"({"$ref": "missing.json"})").has_value());
  ASSERT_TRUE(fs::WriteFile(root / "notjson.json", "{").has_value());

  Compiler compiler;
  std::string heroURL = FileURL((root / "hero.json").string());
  EXPECT_NE(heroURL.find("schemas%20dir"), std::string::npos) << heroURL;
  auto hero = compiler.Compile(heroURL);
  ASSERT_TRUE(hero.has_value()) << hero.error().text();
  EXPECT_TRUE(hero->IsValid(J(R"({"title": "Hi", "cta": {"href": "/x"}, "count": 3})")));
  // "toolong" has 7 characters where 5 are allowed, and 3.5 is no integer, so two problems are
  // expected.
  auto st = hero->Validate(J(R"({"title": "Hi", "cta": {"href": "toolong"}, "count": 3.5})"));
  ASSERT_FALSE(st.has_value());
  auto* failure = As<ValidationFailure>(st.error());
  ASSERT_NE(failure, nullptr);
  ASSERT_EQ(failure->details().size(), 2u);
  EXPECT_EQ(failure->details()[0].instanceLocation, "/count");
  EXPECT_EQ(failure->details()[1].instanceLocation, "/cta/href");
  // The cta value is reached through hero.json and link.json, yet the absolute location must name
  // text.json, where maxLength is written.
  EXPECT_EQ(failure->details()[1].absoluteKeywordLocation,
            FileURL((root / "common" / "text.json").string()) + "#/maxLength");

  // A plain path works as well as a URL.
  auto byPath = Compiler().Compile((root / "hero.json").string());
  ASSERT_TRUE(byPath.has_value()) << byPath.error().text();
  EXPECT_FALSE(byPath->IsValid(J(R"({"title": ""})")));

  // A second schema of the same compiler reuses the loaded documents.
  auto link = compiler.Compile(FileURL((root / "common" / "link.json").string()) + "#/$defs/link");
  ASSERT_TRUE(link.has_value()) << link.error().text();
  EXPECT_FALSE(link->IsValid(J("{}")));

  auto broken = compiler.Compile(FileURL((root / "broken.json").string()));
  ASSERT_FALSE(broken.has_value());
  // The message has to name the file that could not be opened as well as the system's reason,
  // since the file that was asked for does exist.
  EXPECT_NE(broken.error().text().find("missing.json"), std::string::npos) << broken.error().text();
  EXPECT_NE(broken.error().text().find("No such file"), std::string::npos) << broken.error().text();
  auto notJSON = compiler.Compile(FileURL((root / "notjson.json").string()));
  ASSERT_FALSE(notJSON.has_value());
  auto missing = compiler.Compile(FileURL((root / "nope.json").string()));
  ASSERT_FALSE(missing.has_value());

  // Failures leave the compiler usable: the broken file can be fixed and compiled again.
  ASSERT_TRUE(fs::WriteFile(root / "missing.json", R"({"type": "null"})").has_value());
  // Uses the same compiler as the failed attempt, so neither the failed load nor a half-built
  // schema may be remembered.
  auto fixed = compiler.Compile(FileURL((root / "broken.json").string()));
  ASSERT_TRUE(fixed.has_value()) << fixed.error().text();
  EXPECT_TRUE(fixed->IsValid(J("null")));
  // A schema compiled earlier must be untouched by later failures of its compiler.
  EXPECT_TRUE(hero->IsValid(J(R"({"title": "ok"})")));
}

TEST(JSONSchema, EmptySchemaHandleMatchesNothing) {
  // A handle that was not filled by Compile must reject instances through both calls instead of
  // crashing or accepting them.
  Schema none;
  EXPECT_FALSE(none.IsValid(J("{}")));
  EXPECT_FALSE(none.Validate(J("{}")).has_value());
}

TEST(JSONSchema, CompiledSchemasValidateFromSeveralThreads) {
  // A dynamic reference depends on the path taken, and unevaluatedProperties on what earlier
  // keywords covered. Both need bookkeeping during a run, which must not be stored in the schema
  // the threads share.
  auto schema = CompileText(R"({"$dynamicAnchor": "n", "type": "object",
    "properties": {"kids": {"type": "array", "items": {"$dynamicRef": "#n"}},
                   "name": {"type": "string", "pattern": "^[a-z]+$"}},
    "unevaluatedProperties": false})");
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  json::Value good = J(R"({"name": "a", "kids": [{"name": "b", "kids": []}]})");
  // The faults sit in the nested child, "B" against the pattern and the unknown x, so they are
  // found just when the dynamic reference is followed.
  json::Value bad = J(R"({"name": "a", "kids": [{"name": "B", "x": 1}]})");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // The threads use the schema, both instances and the counter by reference, so these must
    // outlive them. A shared atomic counter collects the mismatches from all 800 rounds.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!schema->IsValid(good) || schema->Validate(bad).has_value()) ++wrong;
      }
    });
  }
  // Joining comes before the count is read and before the referenced locals go out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ozt::jsonschema
