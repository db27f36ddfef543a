// docs/first-site.md followed as written: every file the guide shows (a fenced block whose
// info string names its path) is taken from the document itself, the SDK is installed the
// way the guide says (npm, from examples/corvane-ozt), and the real binary must pass the
// doctor and build the site. Only tsx (from the registry) is a stand-in here, and the photo
// the guide asks for is a fixture image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "integration/run_ozt.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"

namespace ozt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The files of the guide: ```LANG path=FILE ... ```.
std::map<std::string, std::string> GuideFiles(const std::string& text) {
  std::map<std::string, std::string> files;
  size_t at = 0;
  while ((at = text.find("```", at)) != std::string::npos) {
    size_t lineEnd = text.find('\n', at);
    if (lineEnd == std::string::npos) break;
    std::string info = text.substr(at + 3, lineEnd - at - 3);
    size_t close = text.find("\n```", lineEnd);
    if (close == std::string::npos) break;
    if (size_t key = info.find(" path="); key != std::string::npos) {
      files[info.substr(key + 6)] = text.substr(lineEnd + 1, close + 1 - (lineEnd + 1));
    }
    at = close + 4;
  }
  return files;
}

class FirstSiteGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-first-site-");
    ASSERT_TRUE(dir);
    site_ = fs::stdfs::canonical(dir->path()).string() + "/first-site";
    dir_.emplace(std::move(*dir));
    auto guide = fs::ReadFile(std::string(OZT_SOURCE_DIR) + "/docs/first-site.md");
    ASSERT_TRUE(guide);
    files_ = GuideFiles(*guide);
  }

  // Writes the guide's files, installs the SDK as the guide says, and puts a photo where the
  // version record's key points.
  void Follow() {
    for (const auto& [path, text] : files_) ASSERT_TRUE(fs::WriteFile(site_ + "/" + path, text)) << path;
    process::Command npm;
    npm.program = "npm";
    npm.args = {"install", "--save", "--no-audit", "--no-fund", "--offline",
                std::string(OZT_SOURCE_DIR) + "/examples/corvane-ozt"};
    npm.dir = site_;
    npm.env = process::Environ({{"npm_config_update_notifier", "false"}});
    Context ctx = Context::Background().WithTimeout(std::chrono::minutes(2));
    auto installed = process::Run(ctx, npm);
    ASSERT_TRUE(installed) << installed.error().text();
    ASSERT_EQ(installed->exitCode, 0) << installed->stderrData;
    const std::string tsx = site_ + "/node_modules/.bin/tsx";
    ASSERT_TRUE(fs::WriteFile(tsx, "#!/bin/sh\nexec node \"$@\"\n"));
    ASSERT_EQ(::chmod(tsx.c_str(), 0755), 0);

    auto version = json::Parse(files_.at(".content/dam/folders/harbour/versions/v1.json"));
    ASSERT_TRUE(version);
    const json::Value* blob = version->find("blob");
    ASSERT_NE(blob, nullptr);
    const json::Value* key = blob->find("key");
    ASSERT_TRUE(key != nullptr && key->isString());
    // A photo as a user has one: wider than the widest derivative the guide's slot asks for.
    auto photo = fs::ReadFile(std::string(OZT_SOURCE_DIR) +
                              "/examples/demo-site/.content/dam/blobs/dunes/r1.png");
    ASSERT_TRUE(photo);
    ASSERT_TRUE(fs::WriteFile(site_ + "/.content/" + key->asString(), *photo));
  }

  OztRun Ozt(std::vector<std::string> args) {
    args.insert(args.end(), {"--site-dir", site_});
    return RunOzt(args, OztOptions{.env = {{"npm_config_update_notifier", "false"}}});
  }

  std::string site_;
  std::optional<fs::TempDir> dir_;
  std::map<std::string, std::string> files_;
};

TEST_F(FirstSiteGuideTest, TheGuideShowsEveryPartOfASite) {
  std::set<std::string> paths;
  for (const auto& [path, text] : files_) paths.insert(path);
  for (const char* want :
       {".ozt.yaml", "package.json", "src/ozt/components.ts", "src/ozt/layouts.ts",
        ".content/config/site.json", ".content/pages/home/_index.json",
        ".content/fragments/footer/_index.json", ".content/data/authors/ada/_index.json",
        ".content/dam/folders/harbour/asset.json", ".content/dam/folders/harbour/editorial.json",
        ".content/dam/folders/harbour/governance.json",
        ".content/dam/folders/harbour/versions/v1.json"}) {
    EXPECT_TRUE(paths.contains(want)) << want;
  }
  const std::string& page = files_[".content/pages/home/_index.json"];
  EXPECT_THAT(page, HasSubstr("\"$type\": \"dam.assetRef\""));
  EXPECT_THAT(page, HasSubstr("$ref:data/"));
  EXPECT_THAT(page, HasSubstr("$fragment:"));
}

TEST_F(FirstSiteGuideTest, TheGuidesSitePassesTheDoctorAndBuilds) {
  ASSERT_NO_FATAL_FAILURE(Follow());
  auto doctor = Ozt({"doctor"});
  EXPECT_EQ(doctor.exitCode, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, Not(HasSubstr("fail:")));

  auto build = Ozt({"build"});
  ASSERT_EQ(build.exitCode, 0) << build.out << build.err;
  EXPECT_THAT(build.out, HasSubstr("\nroutes: 1\nfragments: 1\nbuilding custom site in " + site_ + "\n"));
  EXPECT_THAT(build.err, Not(HasSubstr("warning")));
  auto html = fs::ReadFile(site_ + "/dist/index.html");
  ASSERT_TRUE(html) << build.out;
  EXPECT_THAT(*html, HasSubstr("<h1>Hello from ozt</h1>"));
  EXPECT_THAT(*html, HasSubstr("<em>Ada Okafor</em>"));  // the data reference
  EXPECT_THAT(*html, HasSubstr("<p>Made with ozt.</p>"));  // the fragment
  EXPECT_THAT(*html, HasSubstr("alt=\"Boats in a small harbour at dusk\""));
  // The hero's image is a WebP derivative that the site's build copied beside the page.
  size_t src = html->find("src=\"/.corvane-dam/derivatives/");
  ASSERT_NE(src, std::string::npos) << *html;
  std::string url = html->substr(src + 5, html->find('"', src + 5) - src - 5);
  auto webp = fs::ReadFile(site_ + "/dist" + url);
  ASSERT_TRUE(webp) << url;
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
}

TEST_F(FirstSiteGuideTest, JSONFilesUnderPagesThatAreNotPagesAreNamedOnce) {
  ASSERT_NO_FATAL_FAILURE(Follow());
  // The two mistakes a newcomer makes, and files that are no mistake (not JSON, a page).
  ASSERT_TRUE(fs::WriteFile(site_ + "/.content/pages/about.json", R"({"title":"About"})"));
  ASSERT_TRUE(fs::WriteFile(site_ + "/.content/pages/blog/index.json", R"({"title":"Blog"})"));
  ASSERT_TRUE(fs::WriteFile(site_ + "/.content/pages/home/notes.txt", "draft"));
  auto build = Ozt({"build", "--skip-code"});
  ASSERT_EQ(build.exitCode, 0) << build.err;
  EXPECT_THAT(build.out, HasSubstr("\nroutes: 1\n"));
  EXPECT_EQ(build.err,
            "warning: /pages/about.json is not a page (a page is a file named _index.json): did "
            "you mean /pages/about/_index.json?\n"
            "warning: /pages/blog/index.json is not a page (a page is a file named _index.json): "
            "did you mean /pages/blog/_index.json?\n");
}

}  // namespace
}  // namespace ozt::testing
