// The pieces of `ozt build` below the command: finding the content tree, emptying the
// output directory around the asset cache, the registry's contracts, and the site file the
// content check reads.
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

constexpr const char* kCompiledManifest = R"({"buildDigest":"sha256:x","routes":{},"fragments":{}})";

TEST_F(ContentBuildTest, ClearingKeepsOnlyTheAssetCacheWhateverItIs) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setUp;  // given the output directory
    std::vector<std::string> kept;                  // paths under the output afterwards
  };
  const std::vector<Case> cases = {
      {"missing directory", [](const std::string&) {}, {".ozt-compiled"}},
      {"no cache",
       [this](const std::string& out) {
         write(out + "/routes/old.json", "{}");
         write(out + "/manifest.json", kCompiledManifest);
       },
       {".ozt-compiled"}},
      {"cache directory",
       [this](const std::string& out) {
         write(out + "/routes/old.json", "{}");
         write(out + "/.corvane-dam/derivatives/sha256/ab/x.webp", "webp");
         write(out + "/.corvane-dam/originals/sha256/cd/y.svg", "svg");
       },
       {".corvane-dam/derivatives/sha256/ab/x.webp", ".corvane-dam/originals/sha256/cd/y.svg",
        ".ozt-compiled"}},
      {"cache that is a file",
       [this](const std::string& out) {
         write(out + "/config/site.json", "{}");
         write(out + "/.corvane-dam", "odd");
       },
       {".corvane-dam", ".ozt-compiled"}},
      {"a git checkout of the output",
       [this](const std::string& out) {
         write(out + "/.ozt-compiled", "");
         write(out + "/.git/HEAD", "ref: refs/heads/main\n");
         write(out + "/routes/old.json", "{}");
       },
       {".git/HEAD", ".ozt-compiled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "out-" + std::to_string(&c - cases.data());
    const std::string out = root_ + "/" + rel;
    c.setUp(rel);
    ASSERT_TRUE(clearCompiledContentDir(out));
    std::vector<std::string> left;
    if (fs::stdfs::exists(out)) {
      ASSERT_TRUE(fs::Walk(out, [&](const fs::WalkEntry& e) -> Result<bool> {
        if (!e.isDir) left.push_back(e.relative);
        return true;
      }));
    }
    EXPECT_EQ(left, c.kept);
    if (c.kept.size() > 1 && c.kept[0].starts_with(".corvane-dam")) {
      EXPECT_EQ(read(rel + "/" + c.kept[0]), c.name == "cache that is a file" ? "odd" : "webp");
    }
    // No holder directory is left beside the output.
    for (const auto& entry : fs::stdfs::directory_iterator(root_)) {
      EXPECT_THAT(entry.path().filename().string(),
                  ::testing::Not(::testing::StartsWith(".ozt-preserve-")));
    }
  }
}

// What the clear refuses, and that a refusal touches nothing: every file under the scratch
// root is the same afterwards.
TEST_F(ContentBuildTest, ClearingRefusesFoldersItDidNotWrite) {
  write("site/.ozt.yaml", "framework: astro\n");
  write("site/.content/config/site.json", "{}");
  write("site/.content/pages/_index.json", "{}");
  write("site/public/manifest.json", R"({"name":"A web app manifest"})");
  write("site/notes.txt", "mine");
  write("elsewhere/a.txt", "mine");
  ASSERT_EQ(::symlink((root_ + "/site/.content").c_str(), (root_ + "/site/link-to-content").c_str()), 0);
  const std::string site = root_ + "/site";
  const std::string content = site + "/.content";
  struct Case {
    std::string out;
    std::string why;
  } cases[] = {
      {site, "it is the site directory"},
      {site + "/.", "it is the site directory"},
      {site + "/x/..", "it is the site directory"},
      {root_, "it holds the site directory"},
      {"/", "it is the root directory"},
      {content, "it is the content directory"},
      {content + "/pages", "it is inside the content directory"},
      {site + "/link-to-content", "it is the content directory"},
      {site + "/notes.txt", "it is not a directory"},
      {site + "/public", "it is not empty and was not written by ozt"},
      {root_ + "/elsewhere/", "it is not empty and was not written by ozt"},
  };
  auto snapshot = [&] {
    std::map<std::string, std::string> files;
    EXPECT_TRUE(fs::Walk(root_, [&](const fs::WalkEntry& e) -> Result<bool> {
      if (!e.isDir) files[e.relative] = fs::stdfs::is_symlink(e.path) ? "link" : *fs::ReadFile(e.path);
      return true;
    }));
    return files;
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto st = clearCompiledContentDir(c.out, content, site);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), HasSubstr("refusing to clear build output " + c.out));
    EXPECT_THAT(st.error().text(), HasSubstr(c.why));
  }
  EXPECT_EQ(snapshot(), before);
}

// A link named as the output is written through: the folder it names is emptied and the
// link stays.
TEST_F(ContentBuildTest, ClearingWritesThroughALinkToTheOutput) {
  write("real-out/.ozt-compiled", "");
  write("real-out/routes/old.json", "{}");
  ASSERT_EQ(::symlink((root_ + "/real-out").c_str(), (root_ + "/out-link").c_str()), 0);
  ASSERT_TRUE(clearCompiledContentDir(root_ + "/out-link/"));
  EXPECT_TRUE(fs::stdfs::is_symlink(root_ + "/out-link"));
  EXPECT_FALSE(fs::stdfs::exists(root_ + "/real-out/routes"));
  EXPECT_TRUE(fs::stdfs::exists(root_ + "/real-out/.ozt-compiled"));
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
