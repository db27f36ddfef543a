// The doctor fails where the build fails, and only there: a site broken the ways new users
// break one, each run through `ozt doctor` first (which must write nothing) and then through
// the build, and the fault named in the same words by both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "storage/fs_store.h"

namespace ozt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Of the two required keys only `domain` is also constrained, to a non-empty string;
// `defaultLocale` has merely to be present.
constexpr const char* kSiteSchema =
    R"({"type":"object","required":["domain","defaultLocale"],
        "properties":{"domain":{"type":"string","minLength":1}}})";
// Keys other than `title` pass unchecked, so pages may carry `status`, `layout` and `regions`
// without the schema naming them.
constexpr const char* kPageSchema =
    R"({"type":"object","required":["title"],"properties":{"title":{"type":"string"}}})";

// BuildSite as the doctor sees it: also the framework's package (a stand-in) and the schemas
// of the validate-only mode.
void Healthy(BuildSite& site) {
  // `put` takes a path from the site directory, `writeContent` one from its `.content` directory.
  site.put("node_modules/astro/package.json", R"({"name":"astro","version":"0.0.0-test"})");
  // Both schemas are needed: `--validate-only` fails when either is absent, which a row below
  // provokes by deleting this one.
  site.writeContent("schemas/site.schema.json", kSiteSchema);
  site.writeContent("schemas/page.schema.json", kPageSchema);
}

// Changes the first occurrence only. When `from` is absent the test is marked failed and the text
// comes back unchanged, so a row whose edit no longer applies is reported at its cause. EXPECT is
// used because gtest's ASSERT macros need a function returning void.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads from the source tree, independent of the working directory. The name must be that of an
// existing fixture, since the result is dereferenced directly.
std::string Fixture(const std::string& name) {
  return *fs::ReadFile(std::string(OZT_SOURCE_DIR) + "/tests/fixtures/images/" + name);
}

// Cuts the stored file's key out of the hill's version record, from `dam/blobs/` up to the closing
// quote: `"dam/blobs/ab.jpg"` yields `dam/blobs/ab.jpg`. The key is relative to the content root,
// so it goes to `writeContent` as it is but needs `.content/` in front for `in`. A record without
// such a key makes `substr` throw.
std::string HillKey(BuildSite& site) {
  std::string record = site.read(".content/dam/folders/hill/versions/v1.json");
  size_t at = record.find("dam/blobs/");
  return record.substr(at, record.find('"', at) - at);
}

// One row of the table: damage done to a healthy site and what both commands must then say. The
// texts may hold the placeholders SITE, KEY, HILL and GREY, which the loop fills in for each site,
// because its directory is known only at run time.
struct Case {
  std::string name;
  std::function<void(BuildSite&)> breakIt;
  std::vector<std::string> build;  // the build command that meets the fault
  // Both fail, the build with this error and the doctor with this line (SITE is the site);
  // or, when `failing` is false, both succeed and both print `warning` on their own line.
  bool failing;
  // Matched as a substring right after `Error: `, so it may stop early: the missing schema's row
  // ends at the colon, before the reason for the failed read.
  std::string buildError;
  // Begins with `fail:` for a failed check, `Error:` for a config that does not parse, or
  // `warning:` when both succeed. Empty in a succeeding row means that neither command may print a
  // warning.
  std::string doctorLine;
};

TEST(DoctorAgreesWithTheBuild, OnEveryBrokenSite) {
  // The first two rows are controls: the undamaged site passes in both build modes, so a failure
  // further down comes from the row's own damage.
  const std::vector<Case> cases = {
      {"healthy", [](BuildSite&) {}, {"build"}, false, "", ""},
      {"healthy, schemas checked", [](BuildSite&) {}, {"build", "--validate-only"}, false, "", ""},
      {"syntax error in a page",
       [](BuildSite& s) {
         s.writeContent("pages/about/_index.json",
                        "{\n  \"title\": \"About\"\n  \"layout\": \"Page\"\n}\n");
       },
       {"build"},
       true,
       "contentbuild: compile route about: compiler: reading page about: parsing "
       "/pages/about/_index.json: invalid character '\"' after object key:value pair (line 3, "
       "column 3)",
       "fail: content files parse (pages/about/_index.json: invalid character '\"' after object "
       "key:value pair (line 3, column 3))"},
      {"misspelt key in .ozt.yaml",
       [](BuildSite& s) {
         s.put(".ozt.yaml",
               Replace(s.read(".ozt.yaml"), "componentRegistry:", "componentsRegistry:"));
       },
       {"build"},
       true,
       "parse SITE/.ozt.yaml: yaml: unmarshal errors:\n  line 4: field componentsRegistry not "
       "found "
       "in type manifest.KeelstoneConfig (did you mean componentRegistry?)",
       // The doctor's line says where to look; its error is the build's, with the count.
       "Error: parse SITE/.ozt.yaml: yaml: unmarshal errors:\n  line 4: field componentsRegistry "
       "not found in type manifest.KeelstoneConfig (did you mean componentRegistry?)\ndoctor found "
       "1 failure(s)\n"},
      {"link to a page that is not there",
       [](BuildSite& s) {
         // The JSON is valid and only the link's target is absent, which is a warning, so
         // `failing` is false. The block is the first in `main`, which gives `main[0]` in the
         // path.
         s.writeContent("pages/about/_index.json",
                        R"({"title":"About","status":"published","layout":"Page","regions":{"main":[
                           {"id":"t","component":"Text","props":{"next":"$ref:page/contact"}}]}})");
       },
       {"build"},
       false,
       "",
       "warning: /pages/about/_index.json: $.regions.main[0].props.next: $ref:page/contact links "
       "to "
       "a page that is not in the content tree (no /pages/contact/_index.json)"},
      {"stored file missing",
       [](BuildSite& s) { ASSERT_TRUE(fs::RemoveAll(s.in(".content/" + HillKey(s)))); },
       {"build"},
       true,
       "contentbuild: compile route home: compiler: resolving refs for home: resolve dam.assetRef "
       "at component \"Hero\" slot \"image\": asset \"hill\" version \"v1\": stored file KEY is "
       "missing from the content root SITE/.content",
       "fail: content compiles (contentbuild: compile route home: compiler: resolving refs for "
       "home: resolve dam.assetRef at component \"Hero\" slot \"image\": asset \"hill\" version "
       "\"v1\": stored file KEY is missing from the content root SITE/.content)"},
      {"stored file that is not the recorded one",
       [](BuildSite& s) { s.writeContent(HillKey(s), Fixture("grey.jpg")); },
       {"build"},
       true,
       "contentbuild: compile route home: compiler: resolving refs for home: resolve dam.assetRef "
       "at component \"Hero\" slot \"image\": asset \"hill\" version \"v1\": stored file KEY does "
       "not match its recorded SHA-256: recorded HILL, file has GREY",
       "fail: content compiles (contentbuild: compile route home: compiler: resolving refs for "
       "home: resolve dam.assetRef at component \"Hero\" slot \"image\": asset \"hill\" version "
       "\"v1\": stored file KEY does not match its recorded SHA-256: recorded HILL, file has "
       "GREY)"},
      {"prop against its component's schema",
       [](BuildSite& s) {
         // Page and component schema both stay well formed; only the type of one prop is wrong. In
         // the message `/count` points into the props and `/properties/count/type` into the
         // schema.
         s.writeContent("pages/home/_index.json", Replace(s.read(".content/pages/home/_index.json"),
                                                          "\"count\": 3", "\"count\": \"three\""));
       },
       {"build"},
       true,
       "contentbuild: validate route home: 1 validation error(s):\n  validate Hero props: at "
       "\"/count\": /properties/count/type: got string, want integer",
       "fail: block props match their schemas (contentbuild: validate route home: 1 validation "
       "error(s):\n  validate Hero props: at \"/count\": /properties/count/type: got string, want "
       "integer)"},
      {"no node_modules",
       [](BuildSite& s) { ASSERT_TRUE(fs::RemoveAll(s.in("node_modules"))); },
       {"build"},
       true,
       "compile registry: compile-registry.mjs script not found; install @corvane/ozt in the site "
       "(there is no SITE/node_modules: run npm install)",
       "fail: npm packages installed (no node_modules in SITE: run npm install there)"},
      {"one of the two schemas missing",
       [](BuildSite& s) { ASSERT_TRUE(fs::RemoveAll(s.in(".content/schemas/site.schema.json"))); },
       {"build", "--validate-only"},
       true,
       "read SITE/.content/schemas/site.schema.json: ",
       "fail: content matches its schemas (missing SITE/.content/schemas/site.schema.json: ozt "
       "build "
       "--validate-only needs both schemas)"},
      {"page against the content schema",
       [](BuildSite& s) {
         // The number 7 breaks the string rule for `title` in `kPageSchema`. The rest of the page
         // is well formed, so the type error is what gets reported.
         s.writeContent(
             "pages/about/_index.json",
             R"({"title":7,"status":"published","layout":"Page","regions":{"main":[]}})");
       },
       {"build", "--validate-only"},
       true,
       "content validation failed:\n- SITE/.content/pages/about/_index.json: $.title: expected "
       "type "
       "string",
       "fail: content matches its schemas (content validation failed:\n- "
       "SITE/.content/pages/about/_index.json: $.title: expected type string)"},
  };
  // Each row gets a fresh site, so no damage carries over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSite site;
    Healthy(site);
    // Read before the damage, so the expected text names the healthy record's key whatever the row
    // does to the content.
    const std::string key = HillKey(site);
    c.breakIt(site);
    auto fill = [&](std::string text) {
      for (const auto& [from, to] : {std::pair<std::string, std::string>{"SITE", site.dir()},
                                     {"KEY", key},
                                     {"HILL", storage::sha256Hex(Fixture("rgb.jpg"))},
                                     {"GREY", storage::sha256Hex(Fixture("grey.jpg"))}}) {
        // Replaces until no placeholder is left, so a value must not contain its own placeholder
        // or the loop would not end. The hashes cannot, as H and G are not hex digits; the site's
        // directory must not contain `SITE`.
        for (size_t p; (p = text.find(from)) != std::string::npos;)
          text.replace(p, from.size(), to);
      }
      return text;
    };

    auto doctor = RunOzt({"doctor", "--site-dir", site.dir()});
    // Has to be checked before the build runs, because a successful build writes to this directory
    // itself.
    EXPECT_FALSE(pathExists(site.in(".ozt/compiled"))) << "the doctor wrote build output";
    // A copy, since the row is const; the rows name only the command and its mode, and the site is
    // appended here.
    std::vector<std::string> args = c.build;
    args.insert(args.end(), {"--site-dir", site.dir()});
    auto build = RunOzt(args);

    if (c.failing) {
      EXPECT_EQ(build.exitCode, 1) << build.out << build.err;
      EXPECT_EQ(doctor.exitCode, 1) << doctor.out << doctor.err;
      EXPECT_THAT(build.err, HasSubstr("Error: " + fill(c.buildError))) << build.err;
      // The two streams are joined so that a row need not say on which one its line appears.
      EXPECT_THAT(doctor.out + doctor.err, HasSubstr(fill(c.doctorLine))) << doctor.out;
      // When the config does not parse, the `fail:` line carries no reason but points to the
      // error, so both parts are checked.
      if (c.doctorLine.starts_with("Error:")) {
        EXPECT_THAT(doctor.out, HasSubstr("fail: config valid (the error is below)\n"));
      }
    } else {
      EXPECT_EQ(build.exitCode, 0) << build.out << build.err;
      EXPECT_EQ(doctor.exitCode, 0) << doctor.out << doctor.err;
      EXPECT_THAT(doctor.out, Not(HasSubstr("fail:")));
      if (!c.doctorLine.empty()) {
        // The added newline makes the warning end its line. The build prints it on standard error,
        // the doctor on standard output.
        EXPECT_THAT(build.err, HasSubstr(fill(c.doctorLine) + "\n"));
        EXPECT_THAT(doctor.out, HasSubstr(fill(c.doctorLine) + "\n"));
      } else {
        EXPECT_THAT(build.err, Not(HasSubstr("warning:")));
        EXPECT_THAT(doctor.out, Not(HasSubstr("warning:")));
      }
    }
  }
}

// --strict turns the content's warnings into a failure before anything is written: the
// output of the last good build stays as it was.
TEST(DoctorAgreesWithTheBuild, StrictFailsOnWarningsBeforeTouchingTheOutput) {
  // `Healthy` is not applied here: the builds below use `--skip-code`, and of the doctor only its
  // warnings are compared, not its exit status.
  BuildSite site;
  auto good = RunOzt({"build", "--skip-code", "--site-dir", site.dir()});
  ASSERT_EQ(good.exitCode, 0) << good.err;
  // Kept as the baseline for the comparison after the strict run.
  const std::string manifest = site.read(".ozt/compiled/manifest.json");
  // Gives one warning, not two: `page/gone` does not exist, while `page/about` does.
  site.writeContent("data/links/_index.json", R"({"a":"$ref:page/gone","b":["$ref:page/about"]})");
  // The second warning: valid JSON under `pages`, but not named `_index.json`. It is written last
  // yet reported first.
  site.writeContent("pages/home.json", R"({"title":"Stray"})");

  auto strict = RunOzt({"build", "--strict", "--skip-code", "--site-dir", site.dir()});
  EXPECT_EQ(strict.exitCode, 1);
  EXPECT_EQ(strict.out, "");
  // `StartsWith` fixes the order too: both warnings in full, then the error with their count.
  EXPECT_THAT(strict.err,
              ::testing::StartsWith(
                  "warning: /pages/home.json is not a page (a page is a file named _index.json): "
                  "did you mean /pages/home/_index.json?\n"
                  "warning: /data/links/_index.json: $.a: $ref:page/gone links to a page that is "
                  "not in the content tree (no /pages/gone/_index.json)\n"
                  "Error: content has 2 warning(s) and --strict is set: nothing was built\n"));
  EXPECT_EQ(site.read(".ozt/compiled/manifest.json"), manifest);

  // The doctor warns the same, in the same order; without --strict the tree builds, each
  // warning said once.
  auto doctor = RunOzt({"doctor", "--site-dir", site.dir()});
  // The part before `Error: ` is exactly the two warning lines with their newlines, so the doctor
  // must print them next to each other and in this order.
  EXPECT_THAT(doctor.out, HasSubstr(strict.err.substr(0, strict.err.find("Error: "))));
  // Must come after the manifest comparison, because this build succeeds and writes the output
  // anew.
  auto lax = RunOzt({"build", "--skip-code", "--site-dir", site.dir()});
  EXPECT_EQ(lax.exitCode, 0) << lax.err;
  // Equality, not a substring: a repeated warning or any other text on standard error would fail
  // here.
  EXPECT_EQ(lax.err, strict.err.substr(0, strict.err.find("Error: ")));
}

}  // namespace
}  // namespace ozt::testing
