// The pieces of `ozt build` below the command: finding the content tree, the registry's
// contracts, and the site file the content check reads.
#include "frontend/content_build.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frontend/local_preview.h"
#include "frontend/sdk_site.h"

namespace ozt::frontend {
namespace {

using sdktest::SDKSiteTest;
using ::testing::HasSubstr;

class ContentBuildTest : public SDKSiteTest {};

TEST_F(ContentBuildTest, ContentRootIsTheNearestAncestorWithASiteFile) {
  write("a/.content/config/site.json", "{}");
  write("a/b/.content/pages/x/_index.json", "{}");  // no site file: passed over
  write("a/b/c/d/.keep", "");
  write("e/.content/config/site.json/.keep", "");  // a directory named site.json: passed over
  struct Case {
    std::string start;
    std::string want;  // empty: not found
  };
  for (const Case& c : std::vector<Case>{{"a/b/c/d", "a/.content"},
                                         {"a", "a/.content"},
                                         {"a/.content", "a/.content"},
                                         {"e", ""}}) {
    SCOPED_TRACE(c.start);
    auto got = findContentRoot(root_ + "/" + c.start);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "content root not found from " + root_ + "/" + c.start +
                    ": expected .content/config/site.json in this directory or a parent");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, root_ + "/" + c.want);
    }
  }
  // A relative start is taken from the working directory.
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir((root_ + "/a/b").c_str()), 0);
  auto relative = findContentRoot("c");
  ASSERT_EQ(::chdir(saved), 0);
  ASSERT_TRUE(relative);
  EXPECT_EQ(*relative, root_ + "/a/.content");
}

TEST_F(ContentBuildTest, RegistryComponentsBecomeContractsInOrderWithTheirSlots) {
  manifest::ComponentEntry hero;
  hero.Name = "Hero";
  manifest::ImageSlotContract slot;
  slot.Outputs = {{"16:9", {960, 480}, std::string("(min-width: 40em)")},
                  {"original", {1280}, std::nullopt}};
  slot.Formats = {"webp"};
  slot.Sizes = "100vw";
  hero.ImageSlots = {{"image", slot}, {"thumb", slot}};
  manifest::ComponentEntry text;
  text.Name = "Text";
  manifest::ComponentEntry huge = hero;
  huge.Name = "Huge";
  huge.ImageSlots["image"].Outputs[0].Widths = {int64_t{1} << 40};

  auto contracts = compilerComponentsFromRegistry({hero, text, huge});
  ASSERT_EQ(contracts.size(), 3u);
  EXPECT_EQ(contracts[0].Name, "Hero");
  EXPECT_EQ(contracts[1].Name, "Text");
  EXPECT_TRUE(contracts[1].ImageSlots.empty());
  ASSERT_EQ(contracts[0].ImageSlots.size(), 2u);
  const compiler::ImageSlotContract& image = contracts[0].ImageSlots.at("image");
  compiler::ImageSlotContract want;
  want.Outputs = {{"16:9", {960, 480}, std::string("(min-width: 40em)")},
                  {"original", {1280}, std::nullopt}};
  want.Formats = {"webp"};
  want.Sizes = "100vw";
  EXPECT_EQ(image, want);
  // A width no image can have does not wrap around into a plausible one.
  EXPECT_EQ(contracts[2].ImageSlots.at("image").Outputs[0].Widths, std::vector<int>{0});
}

TEST_F(ContentBuildTest, TheContentCheckReadsDomainAndLocaleFromTheSiteFile) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    std::string error;                // empty: success; FILE stands for the path
    localSiteMetadata want;
  };
  const std::vector<Case> cases = {
      {"as written",
       R"({"domain":" example.test ","defaultLocale":"en-gb","other":1})",
       "",
       {" example.test ", "en-gb"}},
      {"missing", std::nullopt, "read FILE: ", {}},
      {"not JSON", "{", "parse FILE: ", {}},
      {"domain not text", R"({"domain":7,"defaultLocale":"en"})", "parse FILE: ", {}},
      {"blank domain", R"({"domain":"\t ","defaultLocale":"en"})", "FILE is missing domain", {}},
      {"no locale", R"({"domain":"a.test"})", "FILE is missing defaultLocale", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "site-" + std::to_string(&c - cases.data());
    const std::string file = root_ + "/" + dir + "/.content/config/site.json";
    if (c.file) write(dir + "/.content/config/site.json", *c.file);
    auto got = loadLocalSiteMetadata(root_ + "/" + dir, "./.content");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Domain, c.want.Domain);
      EXPECT_EQ(got->DefaultLocale, c.want.DefaultLocale);
    } else {
      ASSERT_FALSE(got);
      std::string error = c.error;
      error.replace(error.find("FILE"), 4, file);
      EXPECT_THAT(got.error().text(), ::testing::StartsWith(error));
    }
  }
}

TEST_F(ContentBuildTest, TheCheckLooksBesideTheSiteFirstThenInside) {
  write("site/.content/config/site.json", "{}");
  EXPECT_EQ(localContentDir(site_), "./.content");
  write(".content/config/site.json", "{}");
  EXPECT_EQ(localContentDir(site_), "../.content");
  EXPECT_EQ(absFromSiteDir(site_, "../.content"), root_ + "/.content");
  EXPECT_EQ(absFromSiteDir(site_, "/x//y/../z"), "/x/z");
}

}  // namespace
}  // namespace ozt::frontend
