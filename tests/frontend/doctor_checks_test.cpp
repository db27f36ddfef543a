// The file and text checks behind the doctor's Next.js lines.
#include "frontend/doctor_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/sdk_site.h"

namespace ozt::frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each text goes through both checks, so a row that should match one also shows that the other
// stays quiet. A run of spaces, tabs or line breaks counts as one space, which is why
// "output:\n\t\"export\"" is found. Folding never adds a space, so "output:'export'" is not found.
// Either kind of quote will do.
TEST(DoctorText, WhiteSpaceFoldingDecidesStaticExportAndForceDynamic) {
  struct Case {
    std::string text;
    bool exportFound;
    bool forceDynamic;
  };
  const Case cases[] = {
      {"output: 'export'", true, false},
      {"module.exports = {\n  output:\n\t\"export\",\n}", true, false},
      {"output:    'export'", true, false},
      {"output:'export'", false, false},
      {"output: 'standalone'", false, false},
      {"export const dynamic = 'force-dynamic'", false, true},
      {"export const dynamic\n=\n\"force-dynamic\";", false, true},
      {"export const dynamic='force-dynamic'", false, false},
      {"export const dynamic = 'auto'", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsNextStaticExport(c.text), c.exportFound) << c.text;
    EXPECT_EQ(containsForceDynamic(c.text), c.forceDynamic) << c.text;
  }
}

TEST(DoctorPackage, DependencyAndItsDetail) {
  packageJSON pkg;
  // The two maps overlap on purpose. "react" is in both, and the 19 from dependencies wins over
  // the 18. "blank" holds only spaces in dependencies, so the lookup goes on to devDependencies
  // and gives 2.0.0. The spaces around 15.1.0 must be gone from the answer.
  pkg.Dependencies = {{"next", "  15.1.0 "}, {"react", "19"}, {"blank", "  "}};
  pkg.DevDependencies = {{"@corvane/ozt", "^1.0.0"}, {"blank", "2.0.0"}, {"react", "18"}};
  struct Case {
    std::string name;
    std::string version;
    std::string detail;
  };
  // The detail names the map that supplied the version. For a package in neither map it lists the
  // names of both maps in one sorted list without removing duplicates: three names from each make
  // six, with blank and react twice.
  const Case cases[] = {
      {"next", "15.1.0", "next@15.1.0 in dependencies"},
      {"@corvane/ozt", "^1.0.0", "@corvane/ozt@^1.0.0 in devDependencies"},
      {"blank", "2.0.0", "blank@2.0.0 in devDependencies"},
      {"react", "19", "react@19 in dependencies"},
      {"vue", "", "missing; declared dependencies: @corvane/ozt, blank, blank, next, react, react"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packageDependency(pkg, c.name), c.version) << c.name;
    EXPECT_EQ(packageDependencyDetail(pkg, c.name), c.detail) << c.name;
  }
  // With both maps empty the detail says so, rather than ending in an empty list.
  EXPECT_EQ(packageDependencyDetail(packageJSON{}, "next"), "no dependencies declared");
}

// Paths given to write() start at root_, while the functions under test get absolute paths below
// site_, which is the "site" folder in root_.
class DoctorFilesTest : public sdktest::SDKSiteTest {};

TEST_F(DoctorFilesTest, ReadsPackageJSONOrSaysWhy) {
  // A null devDependencies must read as an empty map, and a member the reader does not know, here
  // "other", must not make it fail.
  write("site/package.json", R"({"name":"x","scripts":{"build":"next build"},
    "dependencies":{"next":"15"},"devDependencies":null,"other":[1,2]})");
  auto pkg = readPackageJSON(site_ + "/package.json");
  ASSERT_TRUE(pkg) << pkg.error().text();
  EXPECT_EQ(pkg->Scripts.at("build"), "next build");
  EXPECT_EQ(pkg->Dependencies.at("next"), "15");
  EXPECT_TRUE(pkg->DevDependencies.empty());

  struct Case {
    std::string text;
    std::string prefix;
  };
  // Cut-off JSON, a version that is a number and a top-level array all end in the same "parse
  // <path>: " error. Only this prefix is compared, since the rest depends on the kind of failure.
  const Case cases[] = {
      {"{\"scripts\": ", "parse " + site_ + "/package.json: "},
      {R"({"dependencies":{"next":15}})", "parse " + site_ + "/package.json: "},
      {"[]", "parse " + site_ + "/package.json: "},
  };
  for (const auto& c : cases) {
    write("site/package.json", c.text);
    auto bad = readPackageJSON(site_ + "/package.json");
    ASSERT_FALSE(bad) << c.text;
    EXPECT_THAT(bad.error().text(), StartsWith(c.prefix)) << c.text;
  }
  auto missing = readPackageJSON(site_ + "/none.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "read " + site_ + "/none.json: open " + site_ +
                                        "/none.json: No such file or directory");
}

TEST_F(DoctorFilesTest, FirstExistingTextSkipsOnlyMissingCandidates) {
  const std::vector<std::string> names = {"a.ts", "b.js", "c.mjs"};
  auto none = readFirstExistingText(site_, names);
  EXPECT_FALSE(none.found);
  EXPECT_FALSE(none.error);
  // When nothing is found, path still names the first candidate, so a message has a file to point
  // at. With no candidates at all it is the folder itself.
  EXPECT_EQ(none.path, site_ + "/a.ts");
  EXPECT_EQ(readFirstExistingText(site_, {}).path, site_);

  write("site/c.mjs", "third");
  auto third = readFirstExistingText(site_, names);
  EXPECT_TRUE(third.found);
  EXPECT_EQ(third.path, site_ + "/c.mjs");
  EXPECT_EQ(third.text, "third");

  ASSERT_TRUE(fs::MkdirAll(site_ + "/b.js"));  // unreadable: stops the search
  // c.mjs is still there from the step above, so this also shows that the search does not pass
  // over b.js to a later file. The failure is kept in error while found stays false.
  auto broken = readFirstExistingText(site_, names);
  EXPECT_FALSE(broken.found);
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->text(), "read " + site_ + "/b.js: Is a directory");
  EXPECT_EQ(broken.path, site_ + "/b.js");
}

TEST_F(DoctorFilesTest, NextAppRootFollowsTheSourceRoot) {
  struct Case {
    std::string sourceRoot;
    std::vector<std::string> dirs;
    std::string appRoot;  // relative to the site
  };
  // An existing app folder directly below the source root comes first, then src/app. With neither,
  // the answer is the src/app path, except that a source root of "src" gives src/app and not
  // src/src/app. That doubled path is returned only when it exists.
  const Case cases[] = {
      {"./", {}, "src/app"},
      {"./", {"app"}, "app"},
      {"./", {"src/app"}, "src/app"},
      {"./", {"app", "src/app"}, "app"},
      {"src", {}, "src/app"},
      {"src/", {}, "src/app"},
      {"src", {"src/src/app"}, "src/src/app"},
      {"web", {}, "web/src/app"},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder, so directories made for one row cannot decide the next.
    auto dir = fs::TempDir::Create("ozt-approot-");
    ASSERT_TRUE(dir);
    manifest::KeelstoneConfig config;
    config.SiteDir = dir->path().string();
    config.Source.Root = c.sourceRoot;
    for (const auto& d : c.dirs) ASSERT_TRUE(fs::MkdirAll(dir->path() / d));
    EXPECT_EQ(relativeOrAbsolute(config.SiteDir, nextAppRoot(config)), c.appRoot)
        << c.sourceRoot << " with " << c.dirs.size() << " dirs";
  }
}

TEST_F(DoctorFilesTest, PackagesAreFoundWhereNodeLooks) {
  // A workspace installs into a parent folder; node finds the package there too.
  write("node_modules/astro/package.json", R"({"name":"astro"})");
  write("site/node_modules/@sveltejs/kit/package.json", R"({"name":"@sveltejs/kit"})");
  write("site/node_modules/next/README.md", "no package.json: a broken install");
  EXPECT_TRUE(packageInstalled(site_, "astro"));
  EXPECT_TRUE(packageInstalled(site_, "@sveltejs/kit"));
  // The folder node_modules/next exists, but a package counts as installed only when its
  // package.json is there.
  EXPECT_FALSE(packageInstalled(site_, "next"));
  EXPECT_FALSE(packageInstalled(root_, "@sveltejs/kit"));  // below, not above
  EXPECT_EQ(frameworkPackage("sveltekit"), "@sveltejs/kit");
  EXPECT_EQ(frameworkPackage("custom"), "");
}

TEST_F(DoctorFilesTest, ContentProblemsNameEachFileTheBuildCouldNotRead) {
  write("site/.content/config/site.json", R"({"domain":"a.example","defaultLocale":"en"})");
  write("site/.content/pages/home/_index.json", R"({"title":"Home"})");
  write("site/.content/pages/cut/_index.json", R"({"title": )");
  write("site/.content/data/list/_index.json", "[1, 2]");
  write("site/.content/dam/folders/a/asset.json", "{");
  write("site/.content/dam/blobs/a.json", "stored bytes, not a record");
  write("site/.content/pages/home/notes.txt", "not JSON, not content");
  auto problems = contentTreeProblems(site_ + "/.content");
  // The three are the two files with broken JSON and the array. The blob and notes.txt are not
  // JSON either, but they are not reported.
  ASSERT_EQ(problems.size(), 3u) << ::testing::PrintToString(problems);
  // Walk order: dam/folders, data, pages.
  EXPECT_THAT(problems[0], StartsWith("dam/folders/a/asset.json: "));
  EXPECT_EQ(problems[1], "data/list/_index.json: not a JSON object (array)");
  EXPECT_THAT(problems[2], StartsWith("pages/cut/_index.json: "));
  // A content folder that does not exist is itself one problem; an empty list would read as a
  // sound tree.
  EXPECT_EQ(contentTreeProblems(site_ + "/missing").size(), 1u);
}

TEST_F(DoctorFilesTest, SiteConfigNeedsADomainAndADefaultLocale) {
  struct Case {
    std::string text;
    std::vector<std::string> missing;
  };
  // Missing keys come back in a fixed order, domain first. A value of only spaces counts as
  // missing, and so does one of the wrong type, such as the number 7; neither is an error.
  const Case cases[] = {
      {R"({"domain":"a.example","defaultLocale":"en-us"})", {}},
      {"{}", {"domain", "defaultLocale"}},
      {R"({"domain":"  ","defaultLocale":"en-us"})", {"domain"}},
      {R"({"domain":"a.example","defaultLocale":7})", {"defaultLocale"}},
  };
  for (const Case& c : cases) {
    write("site/.content/config/site.json", c.text);
    auto missing = siteConfigMissingKeys(site_ + "/.content");
    ASSERT_TRUE(missing) << c.text;
    EXPECT_EQ(*missing, c.missing) << c.text;
  }
  // A file that is not an object is an error, not a list of both keys.
  write("site/.content/config/site.json", "[]");
  auto notObject = siteConfigMissingKeys(site_ + "/.content");
  ASSERT_FALSE(notObject);
  EXPECT_THAT(notObject.error().text(), StartsWith("parse " + site_ + "/.content/config/site.json: "));
}

TEST(DoctorPaths, RelativeOrAbsolute) {
  struct Case {
    std::string base, path, want;
  };
  // Both paths are normalized before they are compared, so "/site/" and "/site/./app//x" give
  // "app/x". A path outside the base comes back unchanged instead of as "../other/app", and so do
  // a relative path and an empty one.
  const Case cases[] = {
      {"/site", "", ""},
      {"/site", "/site/app/page.tsx", "app/page.tsx"},
      {"/site/", "/site/./app//x", "app/x"},
      {"/site", "/site", "."},
      {"/site", "/other/app", "/other/app"},
      {"/site", "relative/app", "relative/app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativeOrAbsolute(c.base, c.path), c.want) << c.base << " " << c.path;
  }
}

}  // namespace
}  // namespace ozt::frontend
