/*
 * Checks component props against JSON Schema files laid down in a temporary site, and pins the
 * error texts that come out. The fixture writes three schemas, a registry built from inline JSON
 * points at them, and the validator made from that registry is asked about one component's props
 * at a time. Failures are looked at both as text and as typed causes inside the error. Separate
 * tests cover the normalising of JSON values, failures while the validator is built, the order of
 * the error text rules, and the adapter for the content build.
 */
#include "manifest/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/content_validator.h"
#include "site_fixture.h"

namespace ozt::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cta reference is relative, so common.json has to be written beside this schema. Title is the
// one required property, which lets a case leave out count or cta and fail for a single reason.
constexpr const char* kHeroSchema = R"J({
  "type": "object",
  "required": ["title"],
  "properties": {
    "title": {"type": "string", "minLength": 1},
    "count": {"type": "integer", "maximum": 10},
    "cta": {"$ref": "common.json#/$defs/link"}
  }
})J";

// JSON Schema patterns may match anywhere in a string, so the ^ is what makes "/x" pass and "x"
// fail.
constexpr const char* kCommonSchema = R"J({
  "$defs": {"link": {"type": "object", "required": ["href"],
                     "properties": {"href": {"type": "string", "pattern": "^/"}}}}
})J";

class ValidatorTest : public testing::SiteTest {
 protected:
  // The base SetUp has to run first: it sets root_, which write() puts in front of each path.
  void SetUp() override {
    SiteTest::SetUp();
    write(".ozt/schemas/Hero.json", kHeroSchema);
    write(".ozt/schemas/common.json", kCommonSchema);
    write(".ozt/schemas/Text.json", R"J({"type":"object"})J");
  }

  // Takes just the components array and wraps it in a manifest. Text parsed from memory has no
  // place on disk, so SchemaDir is set by hand; schemas/Hero.json is then found as
  // root_/.ozt/schemas/Hero.json.
  Registry registry(const std::string& components) {
    auto r = ParseRegistry(R"J({"manifestVersion":"1","components":)J" + components + "}");
    EXPECT_TRUE(r) << r.error().text();
    // After a failed parse the test is already marked as failed; the empty registry avoids reading
    // a value that is not there.
    Registry out = r ? *r : Registry{};
    out.SchemaDir = root_ + "/.ozt";
    return out;
  }

  Validator validator() {
    // The two schema paths differ on purpose, one with a leading slash and one without. Both must
    // be looked up below SchemaDir, not at the filesystem root.
    auto v = NewValidator(registry(
        R"J([{"name":"Hero","schemaFile":"schemas/Hero.json","renderModes":{"static":true}},
             {"name":"Text","schemaFile":"/schemas/Text.json","renderModes":{"static":true}}])J"));
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : Validator{};
  }
};

TEST_F(ValidatorTest, PropsAgainstComponentSchemas) {
  Validator v = validator();
  struct Case {
    std::string name;
    std::string component;
    std::string props;
    std::string want;  // prefix of the error text; empty when valid
  };
  // 3e0 passes because its value is 3, a whole number, while 3.5 is refused. The cross-file case
  // fails on an href without a leading slash, a rule that stands in common.json alone, so the
  // failure proves the reference was followed.
  const std::vector<Case> cases = {
      {"valid", "Hero", R"J({"title":"Hi","count":3,"cta":{"href":"/x"}})J", ""},
      {"integer written with an exponent", "Hero", R"J({"title":"Hi","count":3e0})J", ""},
      {"fraction is not an integer", "Hero", R"J({"title":"Hi","count":3.5})J", "validate Hero props: "},
      {"reference across files", "Hero", R"J({"title":"Hi","cta":{"href":"x"}})J", "validate Hero props: "},
      {"missing required", "Hero", R"J({})J", "validate Hero props: "},
      {"schema path with a leading slash", "Text", R"J({"any":1})J", ""},
      {"not an object", "Text", R"J([1])J", "validate Text props: "},
  };
  for (const Case& c : cases) {
    auto props = json::Parse(c.props);
    ASSERT_TRUE(props) << c.name;
    auto st = v.ValidateBlockProps(c.component, *props);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().text(), StartsWith(c.want)) << c.name;
    // The typed error gives the component and the cause as fields, so a caller need not take the
    // text apart.
    const auto* ve = As<ValidationError>(st.error());
    ASSERT_NE(ve, nullptr) << c.name;
    EXPECT_EQ(ve->Component, c.component);
    ASSERT_TRUE(ve->Cause.has_value());
    // The schema validator's own report stays reachable.
    EXPECT_NE(As<jsonschema::ValidationFailure>(st.error()), nullptr) << c.name;
    // The prefix check above would accept anything after the prefix. Rebuilding the whole text
    // from its parts shows that nothing else is added.
    EXPECT_EQ(st.error().text(), "validate " + c.component + " props: " + ve->Cause->text());
  }
}

TEST_F(ValidatorTest, UnknownComponentHasNoPrefix) {
  Validator v = validator();
  // The text stands alone, without "validate Banner props: " in front: a message set on the error
  // wins over the component prefix, as the second case of RulesInOrder shows.
  auto st = v.ValidateBlockProps("Banner", json::Object{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "unknown component \"Banner\"");
}

TEST_F(ValidatorTest, NumbersMadeInCodeAreNormalisedAndNonFiniteOnesRefused) {
  Validator v = validator();
  json::Object props;
  props.set("title", "Hi");
  // 4.0 is a double, but its value is whole and below the maximum of 10, so it passes as an
  // integer.
  props.set("count", json::Value(4.0));
  EXPECT_TRUE(v.ValidateBlockProps("Hero", props));

  // Made in code, 4.5 is a double without literal text: it must still be seen as a fraction.
  props.set("count", json::Value(4.5));
  EXPECT_FALSE(v.ValidateBlockProps("Hero", props));

  // JSON cannot spell NaN, so this is refused by the normalising step and not by a schema rule,
  // yet the error still names the component.
  props.set("count", json::Value(std::numeric_limits<double>::quiet_NaN()));
  auto st = v.ValidateBlockProps("Hero", props);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "validate Hero props: json: unsupported value: NaN");
}

TEST(NormalizeJSONValue, KeepsNumbersAsWritten) {
  // These literals would change on a trip through a double: 1.50 would lose its zero and the long
  // integer would be rounded. An integer type would drop the sign of -0.
  auto value = json::Parse(R"J({"a":[1.50,10000000000000000000001,-0],"b":null,"c":"<&>"})J");
  ASSERT_TRUE(value);
  auto normalized = normalizeJSONValue(*value);
  ASSERT_TRUE(normalized) << normalized.error().text();
  const json::Array& a = normalized->find("a")->asArray();
  EXPECT_EQ(a[0].numberLiteral(), "1.50");
  EXPECT_EQ(a[1].numberLiteral(), "10000000000000000000001");
  EXPECT_EQ(a[2].numberLiteral(), "-0");
  EXPECT_EQ(normalized->find("c")->asString(), "<&>");
  EXPECT_TRUE(normalized->find("b")->isNull());
  // Invalid UTF-8 made in code comes back as U+FFFD, as after any trip through JSON text.
  auto text = normalizeJSONValue(json::Value(std::string("a\xff")));
  ASSERT_TRUE(text);
  // The byte 0xff cannot occur in UTF-8; EF BF BD is U+FFFD in UTF-8.
  EXPECT_EQ(text->asString(), "a\xef\xbf\xbd");
  auto made = normalizeJSONValue(json::Value(0.1));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->numberLiteral(), "0.1");
}

TEST_F(ValidatorTest, ConstructionFailuresNameTheComponent) {
  // The sound entry comes first, so the error must name the entry that failed and not simply the
  // first one.
  auto missing = NewValidator(registry(
      R"J([{"name":"Text","schemaFile":"schemas/Text.json","renderModes":{"static":true}},
           {"name":"Hero","schemaFile":"schemas/Nope.json","renderModes":{"static":true}}])J"));
  ASSERT_FALSE(missing);
  // Between these two ends the text holds a path in the temporary directory, which changes with
  // each run, so the ends are matched separately.
  EXPECT_THAT(missing.error().text(), StartsWith("schema file for Hero: stat "));
  EXPECT_THAT(missing.error().text(), HasSubstr("No such file or directory"));

  // Well-formed JSON but no schema, since type must be a string or an array of strings. The next
  // block has a file that is not JSON at all; both must fail under the same "compile schema for"
  // prefix.
  write(".ozt/schemas/Bad.json", R"J({"type": 12})J");
  auto bad = NewValidator(registry(
      R"J([{"name":"Broken","schemaFile":"schemas/Bad.json","renderModes":{"static":true}}])J"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("compile schema for Broken: "));

  write(".ozt/schemas/NotJSON.json", "{");
  auto notJSON = NewValidator(registry(
      R"J([{"name":"Odd","schemaFile":"schemas/NotJSON.json","renderModes":{"static":true}}])J"));
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().text(), StartsWith("compile schema for Odd: "));
}

TEST(ValidationErrorText, RulesInOrder) {
  struct Case {
    std::string component, path, message;
    std::optional<Error> cause;
    std::string want;
  };
  const Error cause = NewError("boom");
  // A message wins, with the path in front when there is one. Without a message the cause is
  // shown, prefixed if a component is known. With neither, a fixed text remains, even when a path
  // is set.
  const std::vector<Case> cases = {
      {"", "$.layout", "unknown layout \"x\"", std::nullopt, "$.layout: unknown layout \"x\""},
      {"Hero", "", "unknown component \"Hero\"", cause, "unknown component \"Hero\""},
      {"Hero", "", "", cause, "validate Hero props: boom"},
      {"", "", "", cause, "boom"},
      {"", "$.x", "", std::nullopt, "validation failed"},
  };
  for (const Case& c : cases) {
    Error e = NewValidationError(c.component, c.path, c.message, c.cause);
    EXPECT_EQ(e.text(), c.want);
    // The cause must stay reachable even where the text leaves it out, as in the second case.
    EXPECT_EQ(Is(e, cause), c.cause.has_value()) << c.want;
  }
}

TEST_F(ValidatorTest, AdapterServesTheContentBuild) {
  // The validator passed in is a temporary, so the adapter must hold what it needs itself to work
  // on the next lines.
  std::unique_ptr<contentbuild::ContentValidator> cv = NewContentValidator(validator());
  EXPECT_TRUE(cv->ValidateBlockProps("Hero", *json::Parse(R"J({"title":"x"})J")));
  // null is valid JSON but not an object, so the schema's type rule refuses it.
  auto st = cv->ValidateBlockProps("Hero", json::Value(nullptr));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("validate Hero props: "));
}

}  // namespace
}  // namespace ozt::manifest
