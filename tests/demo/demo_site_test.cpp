// The demo site end to end, as its users run it: `ozt build` compiles its content and
// images and runs the site's real `npm run build` (Astro); the static site is then served
// and opened in headless Chromium, which must show every picture from the WebP derivatives
// at the sizes the slots ask for, with the approved version and the locale overlay. And
// `ozt dev` runs Astro's dev server, whose page reloads itself when a content file changes.
#include "demo/demo_site.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cmath>
#include <regex>
#include <thread>

#include "devserver/dev_test_support.h"
#include "integration/run_ozt.h"

namespace ozt::testing {
namespace {

using devserver::testing::Dial;
using devserver::testing::Eventually;
using devserver::testing::FreePort;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Colour = std::array<int, 3>;
constexpr Colour kSky{61, 123, 217}, kSand{227, 168, 87};          // dunes
constexpr Colour kTeal{40, 170, 170}, kDeepBlue{20, 60, 120};      // lagoon
constexpr Colour kGreen{80, 160, 80}, kPale{230, 230, 210};        // team r1 (r2 is purple)
constexpr Colour kRose{220, 110, 130}, kPlum{60, 40, 60};          // ada
constexpr Colour kNavy{31, 42, 68};                                // brand mark
const std::string kDerivative = R"(/\.corvane-dam/derivatives/sha256/[0-9a-f]{2}/[0-9a-f]{2}/[0-9a-f]{64}\.webp)";
const std::string kOriginal = R"(/\.corvane-dam/originals/sha256/[0-9a-f]{2}/[0-9a-f]{2}/[0-9a-f]{64}\.)";

// Screenshot colours pass within a small distance: lossy WebP and resampling move flat
// colours by a few levels, another image or version is far away.
::testing::AssertionResult Near(const json::Value& sampled, Colour want) {
  const json::Array* got = sampled.isArray() ? &sampled.asArray() : nullptr;
  if (got == nullptr || got->size() != 3) return ::testing::AssertionFailure() << "no colour sampled";
  for (int c = 0; c < 3; ++c) {
    if (std::abs((*got)[c].asDouble() - want[c]) > 16) {
      return ::testing::AssertionFailure() << "colour " << json::Write(sampled) << " is not near (" << want[0]
                                         << "," << want[1] << "," << want[2] << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

const json::Value* PageAt(const json::Value& report, const std::string& path, int width) {
  for (const auto& page : List(report, "pages")) {
    if (Text(page, "path") == path && Number(Member(page, "viewport"), "width") == width) return &page;
  }
  return nullptr;
}

// The images of a page in document order, by the asset they show.
std::vector<std::string> Assets(const json::Value& page) {
  std::vector<std::string> assets;
  for (const auto& image : List(page, "images")) assets.push_back(Text(image, "asset"));
  return assets;
}
const json::Value& Image(const json::Value& page, const std::string& asset) {
  static const json::Value none;
  for (const auto& image : List(page, "images")) {
    if (Text(image, "asset") == asset) return image;
  }
  return none;
}

// The image loaded from a file of the given size and is laid out in a box of the given size.
void ExpectShown(const json::Value& image, int fileWidth, int fileHeight, int boxWidth, int boxHeight) {
  SCOPED_TRACE(Text(image, "asset"));
  EXPECT_EQ(Member(image, "complete"), json::Value(true));
  EXPECT_EQ(Number(Member(image, "file"), "width"), fileWidth);
  EXPECT_EQ(Number(Member(image, "file"), "height"), fileHeight);
  EXPECT_NEAR(Number(Member(image, "box"), "width"), boxWidth, 0.5);
  EXPECT_NEAR(Number(Member(image, "box"), "height"), boxHeight, 0.5);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Inode and modification time of every file under a directory.
std::map<std::string, std::pair<ino_t, int64_t>> FileStamps(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> stamps;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
      stamps[entry.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
  }
  return stamps;
}

TEST(DemoSiteTest, BuildsAStaticSiteWhosePagesShowTheDerivedPictures) {
  DemoCopy demo;
  const std::string site = demo.site();
  const std::string compiled = site + "/.ozt/compiled";

  auto build = RunOzt({"build", "--site-dir", site}, OztOptions{.env = QuietNodeEnv()});
  ASSERT_EQ(build.exitCode, 0) << build.out << build.err;
  auto lines = Lines(build.out);
  ASSERT_GE(lines.size(), 5u) << build.out;
  EXPECT_EQ(lines[0], "compiled content: " + compiled);
  EXPECT_THAT(lines[1], MatchesRegex("build digest: sha256:[0-9a-f]{64}"));
  EXPECT_EQ(lines[2], "routes: 4");
  EXPECT_EQ(lines[3], "fragments: 2");
  EXPECT_EQ(lines[4], "building astro site in " + site);
  for (const char* page : {"index.html", "about/index.html", "blog/index.html", "blog/first-light/index.html"}) {
    EXPECT_TRUE(stdfs::is_regular_file(site + "/dist/" + page)) << page;
  }

  std::string log;
  json::Value report = RunBrowserCheck(
      "check-page.mjs", {site + "/dist", demo.root() + "/screenshots", "/", "/@400x800", "/about/", "/blog/",
                         "/blog/first-light/"},
      &log);
  ASSERT_THAT(List(report, "pages"), SizeIs(5)) << log;
  for (const auto& page : List(report, "pages")) {
    SCOPED_TRACE(Text(page, "path"));
    EXPECT_THAT(List(page, "problems"), SizeIs(0)) << json::Write(Member(page, "problems"));
    // The full-page screenshot is as wide as the window and at least as tall.
    EXPECT_EQ(Number(Member(page, "screenshot"), "width"), Number(Member(page, "viewport"), "width"));
    EXPECT_GE(Number(Member(page, "screenshot"), "height"), Number(Member(page, "viewport"), "height"));
    for (const auto& image : List(page, "images")) {
      // Every picture comes from the built site itself, from the asset cache's files.
      EXPECT_THAT(Text(image, "currentSrc"), StartsWith("http://127.0.0.1:")) << Text(image, "asset");
      EXPECT_GT(Number(image, "naturalWidth"), 0) << Text(image, "asset");
      std::string url = Text(image, "src");
      EXPECT_TRUE(stdfs::is_regular_file(site + "/dist" + url)) << url;
    }
  }

  // Home, wide window: the locale overlay's wording, the hero at the full 16:9 width, the
  // feature at the slot's 360 px, the SVG mark passed through as it is.
  const json::Value* home = PageAt(report, "/", 1280);
  ASSERT_NE(home, nullptr) << log;
  EXPECT_EQ(Text(*home, "title"), "Field Notes · Corvane Field Notes");
  EXPECT_EQ(json::Write(Member(*home, "h1")), R"(["Field Notes"])");
  EXPECT_THAT(Text(*home, "text"), HasSubstr("Color studies from the dunes"));
  EXPECT_THAT(Text(*home, "text"), Not(HasSubstr("Colour studies")));
  EXPECT_THAT(Text(*home, "text"), HasSubstr("Prints of every photograph"));  // no audience overlay
  EXPECT_THAT(Assets(*home), ::testing::ElementsAre("dunes", "lagoon", "brand-mark"));
  const json::Value& hero = Image(*home, "dunes");
  ExpectShown(hero, 1280, 720, 1280, 720);
  EXPECT_THAT(Text(hero, "currentSrc"), MatchesRegex(".*" + kDerivative));
  EXPECT_EQ(Text(hero, "alt"), "Orange sand dunes under a clear blue sky");
  ASSERT_THAT(List(hero, "sources"), SizeIs(2));
  const json::Value& narrow = List(hero, "sources")[0];
  const json::Value& wide = List(hero, "sources")[1];
  EXPECT_EQ(Text(narrow, "media"), "(max-width: 600px)");
  EXPECT_THAT(Text(narrow, "srcset"), MatchesRegex(kDerivative + " 480w"));
  EXPECT_EQ(Text(wide, "type"), "image/webp");
  EXPECT_THAT(Text(wide, "srcset"), MatchesRegex(kDerivative + " 640w, " + kDerivative + " 1280w"));
  EXPECT_EQ(Text(wide, "sizes"), "100vw");
  EXPECT_TRUE(Near(Member(hero, "colourTop"), kSky));
  EXPECT_TRUE(Near(Member(hero, "colourBottom"), kSand));
  const json::Value& lagoon = Image(*home, "lagoon");
  ExpectShown(lagoon, 360, 240, 360, 240);
  EXPECT_THAT(Text(lagoon, "currentSrc"), MatchesRegex(".*" + kDerivative));
  EXPECT_TRUE(Near(Member(lagoon, "colourTop"), kTeal));
  EXPECT_TRUE(Near(Member(lagoon, "colourBottom"), kDeepBlue));
  const json::Value& mark = Image(*home, "brand-mark");
  ExpectShown(mark, 160, 160, 80, 80);
  EXPECT_THAT(Text(mark, "currentSrc"), MatchesRegex(".*" + kOriginal + "svg"));
  EXPECT_TRUE(Near(Member(mark, "colourBottom"), kNavy));

  // Home, narrow window: the square crop of the hero from the source with the media query.
  const json::Value* phone = PageAt(report, "/", 400);
  ASSERT_NE(phone, nullptr);
  const json::Value& square = Image(*phone, "dunes");
  ExpectShown(square, 480, 480, 400, 400);
  EXPECT_EQ(Text(square, "currentSrc").substr(Text(square, "currentSrc").find("/.corvane-dam/")),
            Text(narrow, "srcset").substr(0, Text(narrow, "srcset").find(' ')));
  EXPECT_TRUE(Near(Member(square, "colourTop"), kSky));
  EXPECT_TRUE(Near(Member(square, "colourBottom"), kSand));
  // ...and the feature's wider derivative for the full-width column.
  EXPECT_EQ(Number(Member(Image(*phone, "lagoon"), "file"), "width"), 720);

  // About: the team photo is the approved r1 (green), not the pending r2 (purple), with the
  // content's own alt text; the author comes from a data reference with its locale overlay
  // and its avatar, outside any slot, as the original file.
  const json::Value* about = PageAt(report, "/about/", 1280);
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(Text(*about, "title"), "About the studio · Corvane Field Notes");
  EXPECT_THAT(Text(*about, "text"), HasSubstr("Ada Okafor"));
  EXPECT_THAT(Text(*about, "text"), HasSubstr("Editor-in-chief"));
  const json::Value& team = Image(*about, "team");
  EXPECT_EQ(Text(team, "version"), "r1");
  EXPECT_EQ(Text(team, "alt"), "The studio team, outdoors");
  ExpectShown(team, 360, 240, 360, 240);
  EXPECT_TRUE(Near(Member(team, "colourTop"), kGreen));
  EXPECT_TRUE(Near(Member(team, "colourBottom"), kPale));
  const json::Value& avatar = Image(*about, "ada");
  ExpectShown(avatar, 320, 320, 96, 96);
  EXPECT_THAT(Text(avatar, "currentSrc"), MatchesRegex(".*" + kOriginal + "png"));
  EXPECT_TRUE(Near(Member(avatar, "colourTop"), kRose));
  EXPECT_TRUE(Near(Member(avatar, "colourBottom"), kPlum));

  // The nested page with the article layout: main column and aside, fragments included.
  const json::Value* post = PageAt(report, "/blog/first-light/", 1280);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(Text(*post, "title"), "First light · Corvane Field Notes");
  EXPECT_THAT(Assets(*post), ::testing::ElementsAre("lagoon", "ada", "brand-mark"));
  EXPECT_TRUE(Near(Member(Image(*post, "lagoon"), "colourTop"), kTeal));
  const json::Value* journal = PageAt(report, "/blog/", 1280);
  ASSERT_NE(journal, nullptr);
  EXPECT_EQ(Text(*journal, "title"), "Journal · Corvane Field Notes");
  EXPECT_THAT(Text(*journal, "text"), HasSubstr("First light"));

  // A second build of unchanged content reuses every derivative and digests the same.
  auto before = FileStamps(compiled + "/.corvane-dam");
  ASSERT_FALSE(before.empty());
  auto again = RunOzt({"build", "--site-dir", site, "--skip-code"}, OztOptions{.env = QuietNodeEnv()});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, build.out.substr(0, build.out.find("building ")));
  EXPECT_EQ(FileStamps(compiled + "/.corvane-dam"), before);

  // A picture that the compiled content names but whose file is gone stops the site build
  // instead of shipping a page with a broken image.
  std::string hero1280 = Text(wide, "srcset").substr(Text(wide, "srcset").find(", ") + 2);
  hero1280 = hero1280.substr(0, hero1280.find(' '));
  ASSERT_TRUE(stdfs::remove(compiled + hero1280));
  auto broken = RunOzt({"build", "--site-dir", site, "--skip-content"}, OztOptions{.env = QuietNodeEnv()});
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.out + broken.err, HasSubstr("image " + hero1280 + " of route home is missing"));
  EXPECT_THAT(broken.err, HasSubstr("Error: npm [run build]: exit status 1"));

  // The registry's props schemas really check the content: an empty hero title is refused.
  std::string homeDoc = fs::ReadFile(site + "/.content/pages/home/_index.json").value_or("");
  size_t heroTitle = homeDoc.rfind("\"title\": \"Field Notes\"", homeDoc.find("\"subtitle\""));
  ASSERT_NE(heroTitle, std::string::npos);
  homeDoc.replace(heroTitle, std::string("\"title\": \"Field Notes\"").size(), "\"title\": \"\"");
  ASSERT_TRUE(fs::WriteFile(site + "/.content/pages/home/_index.json", homeDoc));
  auto invalid = RunOzt({"build", "--site-dir", site, "--skip-code"}, OztOptions{.env = QuietNodeEnv()});
  EXPECT_EQ(invalid.exitCode, 1);
  EXPECT_THAT(invalid.err, HasSubstr("Error: contentbuild: validate route home: 1 validation error(s):\n"
                                     "  validate Hero props: "));
}

TEST(DemoSiteTest, DevServerPageReloadsWhenAContentFileChanges) {
  DemoCopy demo;
  const std::string site = demo.site();
  const int port = FreePort();
  const int wsPort = FreePort();

  // ozt dev in the background until the page check is done; cancelling ends its process
  // group: ozt, npm and Astro's dev server. Its output goes to files, which outlive it.
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  Context devCtx = ctx.WithCancel();
  const std::string outFile = demo.root() + "/dev.out", errFile = demo.root() + "/dev.err";
  std::thread ozt([&] {
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "exec \"$0\" \"$@\" >\"$OUT\" 2>\"$ERR\"", OZT_BINARY, "dev", "--site-dir", site,
                "--port", std::to_string(port), "--ws-port", std::to_string(wsPort)};
    auto env = QuietNodeEnv();
    env["OUT"] = outFile;
    env["ERR"] = errFile;
    cmd.env = process::Environ(env);
    (void)process::Run(devCtx, cmd);
  });

  std::string log;
  json::Value result = RunBrowserCheck(
      "dev-reload.mjs", {fmt::format("http://127.0.0.1:{}/", port), site + "/.content/pages/home/_index.json",
                         "\"heading\": \"Where we have been\"", "\"heading\": \"Where we went next\"",
                         "400x800", site + "/.content/pages/home/_index.json"},
      &log);
  devCtx.Cancel();
  ozt.join();
  const std::string out = fs::ReadFile(outFile).value_or("");
  log += "\nozt dev:\n" + out + fs::ReadFile(errFile).value_or("");
  EXPECT_THAT(out, StartsWith(fmt::format("dev refresh websocket listening on port {}\nstarting astro dev server in {}\n",
                                          wsPort, site)));
  EXPECT_TRUE(Eventually([&] { return Dial(port) < 0 && Dial(wsPort) < 0; })) << "a server outlived ozt dev";

  ASSERT_TRUE(Member(result, "error").isNull()) << log;
  EXPECT_THAT(List(result, "problems"), SizeIs(0)) << json::Write(Member(result, "problems"));
  const json::Value& before = Member(result, "before");
  const json::Value& after = Member(result, "after");
  // The dev server renders the content tree itself: overlays and references included, the
  // pictures straight from the DAM's stored files.
  EXPECT_EQ(Text(before, "title"), "Field Notes · Corvane Field Notes");
  EXPECT_THAT(Text(before, "text"), HasSubstr("Color studies from the dunes"));
  EXPECT_THAT(Text(before, "text"), HasSubstr("Where we have been"));
  EXPECT_THAT(Assets(before), ::testing::ElementsAre("dunes", "lagoon", "brand-mark"));
  // The stored files, cropped to the slots' ratios as the build's derivatives are: the
  // square lagoon to the feature's 3:2, the 16:9 hero to 1:1 on a phone.
  ExpectShown(Image(before, "dunes"), 1600, 900, 1280, 720);
  EXPECT_EQ(Text(Image(before, "dunes"), "src"), "/_ozt/dam/dam/blobs/dunes/r1.png");
  ExpectShown(Image(before, "lagoon"), 1200, 1200, 360, 240);
  ExpectShown(Image(before, "brand-mark"), 160, 160, 80, 80);
  ExpectShown(Image(Member(result, "narrow"), "dunes"), 1600, 900, 400, 400);
  // A content file that does not parse is named in the dev server's error page and log.
  EXPECT_EQ(Number(Member(result, "broken"), "status"), 500) << log;
  EXPECT_EQ(Member(Member(result, "broken"), "namesFile"), json::Value(true)) << log;
  EXPECT_THAT(log, HasSubstr("parse " + site + "/.content/pages/home/_index.json: "));
  EXPECT_TRUE(Member(before, "reloadMark").isNull());
  // The edit reached the open page through a reload that the refresh message started.
  EXPECT_THAT(Text(after, "text"), HasSubstr("Where we went next"));
  EXPECT_THAT(Text(after, "text"), Not(HasSubstr("Where we have been")));
  EXPECT_TRUE(Member(after, "reloadMark").isString()) << log;
  EXPECT_EQ(Member(result, "markKept"), json::Value(false));
  for (const auto& image : List(after, "images")) {
    EXPECT_GT(Number(image, "naturalWidth"), 0) << Text(image, "asset");
  }
  RecordProperty("reload_ms", static_cast<int>(Number(result, "reloadMs")));
}

// The committed DAM is what its generator writes: the records' SHA-256, sizes and
// dimensions belong to the stored files beside them.
TEST(DemoSiteTest, CommittedDAMMatchesItsGenerator) {
  auto dir = fs::TempDir::Create("ozt-demo-dam-");
  ASSERT_TRUE(dir);
  const std::string site = std::string(OZT_SOURCE_DIR) + "/examples/demo-site";
  auto gen = RunCommand("node", {site + "/scripts/generate-dam.mjs", dir->path().string()}, site,
                        std::chrono::seconds(60));
  ASSERT_EQ(gen.exitCode, 0) << gen.err;
  auto diff = RunCommand("diff", {"-r", site + "/.content/dam", (dir->path() / "dam").string()}, site,
                         std::chrono::seconds(60));
  EXPECT_EQ(diff.exitCode, 0) << diff.out << diff.err;
}

}  // namespace
}  // namespace ozt::testing
