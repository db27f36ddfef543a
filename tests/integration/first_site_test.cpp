// docs/first-site.md followed as written: every file the guide shows (a fenced block whose
// info string names its path) is taken from the document itself, the SDK is installed the
// way the guide says (npm, from examples/corvane-ozt), and the real binary must pass the
// doctor, build the site, check it against its schemas and serve it through `ozt dev` with
// live refresh. The errors the guide's table shows are the ones ozt prints for the mistakes
// it names. Only tsx (from the registry) is a stand-in here, and the photo the guide asks for
// is a fixture image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <thread>

#include "devserver/dev_test_support.h"
#include "integration/run_ozt.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/json.h"
#include "platform/process.h"

namespace ozt::testing {
namespace {

using devserver::testing::Eventually;
using devserver::testing::FreePort;
using devserver::testing::WSClient;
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
    guide_ = *guide;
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

  // Replaces `from` in one of the guide's files, as a user editing it would.
  void Edit(const std::string& path, const std::string& from, const std::string& to) {
    auto text = fs::ReadFile(site_ + "/" + path);
    ASSERT_TRUE(text) << path;
    size_t at = text->find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text->replace(at, from.size(), to);
    ASSERT_TRUE(fs::WriteFile(site_ + "/" + path, *text));
  }

  std::string site_;
  std::optional<fs::TempDir> dir_;
  std::string guide_;
  std::map<std::string, std::string> files_;
};

TEST_F(FirstSiteGuideTest, TheGuideShowsEveryPartOfASite) {
  std::set<std::string> paths;
  for (const auto& [path, text] : files_) paths.insert(path);
  for (const char* want :
       {".ozt.yaml", "package.json", "src/ozt/components.ts", "src/ozt/layouts.ts", "dev.mjs",
        ".content/config/site.json", ".content/pages/home/_index.json",
        ".content/schemas/site.schema.json", ".content/schemas/page.schema.json",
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
  // In the order a user runs them: npm installs into the folder that has a package.json.
  EXPECT_LT(guide_.find("path=package.json"), guide_.find("npm install --save-dev tsx"));
  EXPECT_THAT(files_["package.json"], HasSubstr("\"dev\": \"node dev.mjs\""));
  // Props that nobody reads are refused.
  EXPECT_THAT(files_["src/ozt/components.ts"], HasSubstr("additionalProperties: false"));
}

TEST_F(FirstSiteGuideTest, TheGuidesSitePassesTheDoctorAndBuilds) {
  ASSERT_NO_FATAL_FAILURE(Follow());
  auto doctor = Ozt({"doctor"});
  EXPECT_EQ(doctor.exitCode, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, Not(HasSubstr("fail:")));
  EXPECT_THAT(doctor.out, Not(HasSubstr("skip:")));
  EXPECT_THAT(doctor.out, HasSubstr("ok: content matches its schemas (1 site file and 1 page file(s))\n"
                                    "ok: content compiles (1 route(s), 1 fragment(s))\n"
                                    "ok: no content warnings\n"));

  auto validated = Ozt({"build", "--validate-only"});
  EXPECT_EQ(validated.exitCode, 0) << validated.err;
  EXPECT_EQ(validated.out, "validated 1 site file and 1 page file(s) for first-site.example\n");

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

// The mistakes the guide's table names give the texts the table shows (paths written as the
// guide writes them), and the doctor fails on each of them too.
TEST_F(FirstSiteGuideTest, TheErrorTableShowsWhatOztSays) {
  ASSERT_NO_FATAL_FAILURE(Follow());
  // The error's text after "Error: " up to the usage, each line as the guide quotes it: the
  // site's own path as .../first-site, without the route being compiled, a long prefix or the
  // hashes of a SHA-256 mismatch.
  auto guideLines = [&](const OztRun& run) {
    std::vector<std::string> lines;
    size_t at = run.err.find("Error: ");
    if (at == std::string::npos) return lines;
    std::string text = run.err.substr(at + 7, run.err.find("\nUsage:") - at - 7);
    for (size_t p; (p = text.find(site_)) != std::string::npos;) text.replace(p, site_.size(), ".../first-site");
    size_t start = 0;
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      line.erase(0, line.find_first_not_of(' '));
      if (size_t p = line.find("compiler: reading page home: "); p != std::string::npos) line.erase(0, p + 29);
      if (size_t p = line.find("asset \"harbour\""); p != std::string::npos) line = "... " + line.substr(p);
      if (size_t p = line.find(": open .../"); p != std::string::npos) line = line.substr(0, p) + ": open ...";
      lines.push_back(line);
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    return lines;
  };
  const std::string home = ".content/pages/home/_index.json";
  struct Case {
    std::string name;
    std::function<void()> mistake, undo;
    std::vector<std::string> args;
    std::string doctorLabel;  // the doctor's failing check
  };
  const Case cases[] = {
      {"a missing comma", [&] { Edit(home, "\"Home\",", "\"Home\""); },
       [&] { Edit(home, "\"Home\"", "\"Home\","); }, {"build", "--skip-code"}, "content files parse"},
      {"a misspelt prop",
       [&] { Edit(home, "\"title\": \"Hello from ozt\",", "\"subtitel\": \"x\", \"title\": \"Hello from ozt\","); },
       [&] { Edit(home, "\"subtitel\": \"x\", ", ""); }, {"build", "--skip-code"},
       "block props match their schemas"},
      {"a missing photo",
       [&] { fs::stdfs::rename(site_ + "/.content/dam/blobs/harbour.jpg", site_ + "/photo"); },
       [&] { fs::stdfs::rename(site_ + "/photo", site_ + "/.content/dam/blobs/harbour.jpg"); },
       {"build", "--skip-code"}, "content compiles"},
      {"a misspelt key", [&] { Edit(".ozt.yaml", "componentRegistry:", "componentsRegistry:"); },
       [&] { Edit(".ozt.yaml", "componentsRegistry:", "componentRegistry:"); }, {"build"}, "config valid"},
      {"a missing schema",
       [&] { fs::stdfs::rename(site_ + "/.content/schemas/site.schema.json", site_ + "/schema"); },
       [&] { fs::stdfs::rename(site_ + "/schema", site_ + "/.content/schemas/site.schema.json"); },
       {"build", "--validate-only"}, "content matches its schemas"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.mistake();
    auto build = Ozt(c.args);
    EXPECT_EQ(build.exitCode, 1) << build.out << build.err;
    std::vector<std::string> lines = guideLines(build);
    EXPECT_FALSE(lines.empty()) << build.err;
    for (const std::string& line : lines) {
      EXPECT_THAT(guide_, HasSubstr("`" + line)) << "the guide's table lacks: " << line;
    }
    auto doctor = Ozt({"doctor"});
    EXPECT_EQ(doctor.exitCode, 1) << doctor.out;
    EXPECT_THAT(doctor.out, HasSubstr("fail: " + c.doctorLabel + " (")) << doctor.out;
    c.undo();
  }

  // A page link to a page that is not there: a warning, the same in build and doctor.
  Edit(".content/data/authors/ada/_index.json", "\"Ada Okafor\"",
       "\"Ada Okafor\", \"page\": \"$ref:page/about\"");
  auto build = Ozt({"build", "--skip-code"});
  EXPECT_EQ(build.exitCode, 0) << build.err;
  const std::string warning =
      "warning: /data/authors/ada/_index.json: $.page: $ref:page/about links to a page that is not "
      "in the content tree (no /pages/about/_index.json)\n";
  EXPECT_EQ(build.err, warning);
  EXPECT_THAT(guide_, HasSubstr("`" + warning.substr(0, warning.size() - 1) + "`"));
  auto doctor = Ozt({"doctor"});
  EXPECT_EQ(doctor.exitCode, 0) << doctor.out;
  EXPECT_THAT(doctor.out, HasSubstr(warning));
  auto strict = Ozt({"build", "--strict"});
  EXPECT_EQ(strict.exitCode, 1);
  const std::string refused = "content has 1 warning(s) and --strict is set: nothing was built";
  EXPECT_THAT(strict.err, HasSubstr(warning + "Error: " + refused + "\n"));
  EXPECT_THAT(guide_, HasSubstr("`" + refused + "`"));
}

// `ozt dev` on the guide's own files: the guide's dev script serves the page from the content
// tree, a browser connected to the refresh socket hears of an edit, and the page then shows it.
TEST_F(FirstSiteGuideTest, TheDevServerOfTheGuideRefreshesAfterAnEdit) {
  ASSERT_NO_FATAL_FAILURE(Follow());
  const int wsPort = FreePort();
  const int port = FreePort();
  const std::string tmp = dir_->path().string();
  // ozt runs until the test writes "stop" (or a minute passes), then gets SIGTERM, as a
  // closed terminal would send it.
  std::string script = fmt::format(
      "\"$OZT\" dev --site-dir \"$SITE\" --ws-port {} --port {} >dev-out.txt 2>dev-err.txt & pid=$!; "
      "i=0; while [ ! -f stop ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
      "kill -TERM $pid; wait $pid; echo \"rc=$?\"",
      wsPort, port);
  process::RunResult ended;
  std::thread ozt([&] {
    process::Command sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    sh.dir = tmp;
    sh.env = process::Environ({{"OZT", OZT_BINARY}, {"SITE", site_}, {"npm_config_update_notifier", "false"}});
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(120));
    auto r = process::Run(ctx, sh);
    if (r) ended = *r;
  });
  auto stop = [&] {
    (void)fs::WriteFile(tmp + "/stop", "");
    if (ozt.joinable()) ozt.join();
  };

  auto page = [&]() -> std::string {
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    http::Request request;
    request.url = fmt::format("http://127.0.0.1:{}/", port);
    auto got = http::Client::Shared().Do(ctx, request);
    return got && got->statusCode == 200 ? got->body : "";
  };
  std::string first;
  bool serving = Eventually([&] { return !(first = page()).empty(); }, std::chrono::seconds(60));
  if (!serving) stop();
  ASSERT_TRUE(serving) << fs::ReadFile(tmp + "/dev-err.txt").value_or("");
  EXPECT_THAT(first, HasSubstr("<h1>Home</h1>"));
  EXPECT_THAT(first, HasSubstr(fmt::format(":{}/ozt-dev\")", wsPort)));

  std::string ready = tmp + "/client-ready";
  WSClient browser(fmt::format("ws://127.0.0.1:{}/ozt-dev", wsPort), 1, std::chrono::seconds(30), ready);
  bool opened = Eventually([&] { return fs::stdfs::exists(ready); }, std::chrono::seconds(30));
  EXPECT_TRUE(opened);
  if (opened) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Edit(".content/pages/home/_index.json", "\"title\": \"Home\"", "\"title\": \"Home, edited\"");
  }
  std::string seen = browser.wait();
  EXPECT_EQ(seen, "open\nmessage text {\"type\":\"content-updated\"}\n");
  EXPECT_THAT(page(), HasSubstr("<h1>Home, edited</h1>"));
  stop();

  EXPECT_EQ(ended.stdoutData, "rc=143\n");
  auto out = fs::ReadFile(tmp + "/dev-out.txt");
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr(fmt::format("dev refresh websocket listening on port {}\n"
                                          "starting custom dev server in {}\n",
                                          wsPort, site_)));
  EXPECT_THAT(*out, HasSubstr(fmt::format("dev server on http://127.0.0.1:{}/", port)));
  EXPECT_TRUE(Eventually([&] { return devserver::testing::Dial(port) < 0; }))
      << "the guide's dev server outlived ozt";
}

}  // namespace
}  // namespace ozt::testing
