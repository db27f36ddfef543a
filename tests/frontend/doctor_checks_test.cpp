// The file and text checks behind the doctor's Next.js lines.
#include "frontend/doctor_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "frontend/sdk_site.h"

namespace ozt::frontend {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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
  pkg.Dependencies = {{"next", "  15.1.0 "}, {"react", "19"}, {"blank", "  "}};
  pkg.DevDependencies = {{"@corvane/ozt", "^1.0.0"}, {"blank", "2.0.0"}, {"react", "18"}};
  struct Case {
    std::string name;
    std::string version;
    std::string detail;
  };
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
  EXPECT_EQ(packageDependencyDetail(packageJSON{}, "next"), "no dependencies declared");
}

class DoctorFilesTest : public sdktest::SDKSiteTest {};

TEST_F(DoctorFilesTest, ReadsPackageJSONOrSaysWhy) {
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
  EXPECT_EQ(none.path, site_ + "/a.ts");
  EXPECT_EQ(readFirstExistingText(site_, {}).path, site_);

  write("site/c.mjs", "third");
  auto third = readFirstExistingText(site_, names);
  EXPECT_TRUE(third.found);
  EXPECT_EQ(third.path, site_ + "/c.mjs");
  EXPECT_EQ(third.text, "third");

  ASSERT_TRUE(fs::MkdirAll(site_ + "/b.js"));  // unreadable: stops the search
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

TEST(DoctorPaths, RelativeOrAbsolute) {
  struct Case {
    std::string base, path, want;
  };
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
