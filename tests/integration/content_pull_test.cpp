// `ozt content pull` in API mode against the hosted-API stand-in serving a small tree: the
// requests, the normalised files, the target rules, and what a failed or hostile pull
// leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "fakes/fake_api.h"
#include "integration/run_ozt.h"
#include "integration/scratch_dir.h"
#include "platform/json.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeAPI;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "tok-5ecret";
constexpr const char* kEarlierPullRecord =
    R"({"writtenBy":"ozt content pull","pullId":"0123456789abcdef0123456789abcdef","ref":"main"})"
    "\n";

// `s` as a JSON string, for embedding in a stand-in route.
std::string lit(const std::string& s) { return json::Write(json::Value(s)); }

std::string route(const std::string& path, int status, const std::string& body,
                  const std::string& extra = "") {
  return R"({"method":"GET","path":)" + lit(path) + R"(,"status":)" + std::to_string(status) +
         R"(,"body":)" + lit(body) + extra + "}";
}

// Routes for a tree of `ref`: the tree listing and one file route per entry. `urlPaths`
// gives the path as it appears in the URL where it differs from the content path.
std::vector<std::string> treeRoutes(const std::string& urlRef, const std::map<std::string, std::string>& files,
                                    const std::map<std::string, std::string>& urlPaths = {}) {
  std::string paths = "{";
  for (const auto& [path, _] : files) paths += (paths.size() > 1 ? "," : "") + lit(path) + R"(:"x")";
  paths += "}";
  std::vector<std::string> routes = {route("/v1/content/refs/" + urlRef + "/tree", 200, R"({"paths":)" + paths + "}")};
  for (const auto& [path, body] : files) {
    auto it = urlPaths.find(path);
    std::string urlPath = it != urlPaths.end() ? it->second : path;
    routes.push_back(route("/v1/content/refs/" + urlRef + "/file" + urlPath, 200, body));
  }
  return routes;
}

std::string script(const std::vector<std::string>& routes) {
  std::string out = R"({"routes":[)";
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

// Every regular file below `root` as relative path -> bytes, the pull's own record left out.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string relative = stdfs::relative(e.path(), root).string();
    if (e.is_regular_file() && relative != ".ozt-pull") out[relative] = readFile(e.path());
  }
  return out;
}

class ContentPullTest : public ScratchDirTest {
 protected:
  ContentPullTest() : ScratchDirTest("ozt-pull-test-") {}

  OztRun pull(const FakeAPI& api, std::vector<std::string> args) {
    std::vector<std::string> full = {"content", "pull", "--api-url", api.baseURL(), "--token", kToken};
    full.insert(full.end(), args.begin(), args.end());
    return RunOzt(full, OztOptions{.dir = dir_.string()});
  }

  // A previous pull's content, to see whether a failed pull keeps it.
  stdfs::path previousTarget() {
    stdfs::path target = dir_ / "out";
    stdfs::create_directories(target / "pages");
    std::ofstream(target / ".ozt-pull") << kEarlierPullRecord;
    std::ofstream(target / "pages" / "old.json") << "{\"old\": true}\n";
    stdfs::create_directories(target / "config");
    std::ofstream(target / "config" / "site.json") << "{}\n";
    return target;
  }

  // Nothing but the target is left beside it (no staging or set-aside directories).
  std::vector<std::string> siblings() {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ContentPullTest, WritesTheBranchInTheNormalisedLayout) {
  FakeAPI api(script(treeRoutes(
      "feature/x",
      {{"/config/site.json", R"({"b":1,"a":"<p>"})"},
       {"/pages/a b.json", R"({"id": 12345678901234567890, "w": 1.50, "e": 1E2, "f": 0.1000000000000000000001, "n": [1e21, -0.0]})"},
       {"/notes.txt", "not json {\n"}},
      {{"/pages/a b.json", "/pages/a%20b.json"}})));
  auto run = pull(api, {"--out", "out", "--branch", "feature/x"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "pulled 3 files from API (branch: feature/x)\ncontent written to out\n");
  EXPECT_EQ(run.err, "");  // no progress when standard error is not a terminal

  EXPECT_EQ(snapshot(dir_ / "out"),
            (std::map<std::string, std::string>{
                {"config/site.json", "{\n  \"a\": \"\\u003cp\\u003e\",\n  \"b\": 1\n}\n"},
                {"notes.txt", "not json {\n"},
                {"pages/a b.json",
                 "{\n  \"e\": 100,\n  \"f\": 0.1000000000000000000001,\n  \"id\": 12345678901234567890,\n"
                 "  \"n\": [\n    1e+21,\n    -0\n  ],\n  \"w\": 1.5\n}\n"},
            }));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "out" / "pages" / "a b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ / "out" / "pages").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
  // The pull's own record, which lets a later pull --force replace the folder.
  auto record = json::Parse(readFile(dir_ / "out" / ".ozt-pull"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->find("writtenBy")->asString(), "ozt content pull");
  EXPECT_EQ(record->find("ref")->asString(), "feature/x");
  EXPECT_EQ(record->find("pullId")->asString().size(), 32u);

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/v1/content/refs/feature/x/tree");
  // Each file once. They are requested several at a time, so they may arrive in any order;
  // the order that matters, that of the files written and of the first error, is checked in
  // FilesAreFetchedSeveralAtATimeWithTheSerialOutcome.
  std::vector<std::string> files = {reqs[1].path, reqs[2].path, reqs[3].path};
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"/v1/content/refs/feature/x/file/config/site.json",
                                             "/v1/content/refs/feature/x/file/notes.txt",
                                             "/v1/content/refs/feature/x/file/pages/a%20b.json"}));
  for (const auto& r : reqs) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
}

TEST_F(ContentPullTest, ExistingTargetNeedsForceAndIsThenReplacedWhole) {
  FakeAPI api(script(treeRoutes("main", {{"/pages/new.json", "{}"}})));
  stdfs::path target = previousTarget();
  auto refused = pull(api, {"--out", "out"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.err, HasSubstr("Error: target out already exists; use --force to overwrite"));
  EXPECT_TRUE(api.requests().empty());

  auto forced = pull(api, {"--out", "out", "--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"pages/new.json", "{}\n"}}));
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
}

TEST_F(ContentPullTest, AFailureHalfWayKeepsThePreviousContent) {
  auto routes = treeRoutes("main", {{"/a.json", "{}"}, {"/c.json", "{}"}});
  routes.insert(routes.begin(), route("/v1/content/refs/main/tree", 200, R"({"paths":{"/a.json":"","/b.json":"","/c.json":""}})"));
  routes.push_back(route("/v1/content/refs/main/file/b.json", 500, "storage down"));
  FakeAPI api(script(routes));
  stdfs::path target = previousTarget();
  auto run = pull(api, {"--out", "out", "--force"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: api pull: read /b.json: GET " + api.baseURL() +
                                 "/v1/content/refs/main/file/b.json: status 500: storage down"));
  EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"config/site.json", "{}\n"}, {"pages/old.json", "{\"old\": true}\n"}}));
  EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
  EXPECT_THAT(run.err, Not(HasSubstr(kToken)));
}

// Files are fetched several at a time over a few reused connections, yet the pull reports
// what a pull of one file after the other would: the first failing path in path order,
// even when a later path fails sooner.
TEST_F(ContentPullTest, FilesAreFetchedSeveralAtATimeWithTheSerialOutcome) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) files[fmt::format("/pages/p{:02}.json", i)] = fmt::format(R"({{"n":{}}})", i);
  std::vector<std::string> routes = {treeRoutes("main", files).front()};
  for (const auto& [path, body] : files) {
    routes.push_back(route("/v1/content/refs/main/file" + path, 200, body, R"(,"delayMs":150)"));
  }
  FakeAPI api(script(routes));
  auto run = pull(api, {"--out", "parallel"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto written = snapshot(dir_ / "parallel" / "pages");
  ASSERT_EQ(written.size(), files.size());
  EXPECT_EQ(written.at("p07.json"), "{\n  \"n\": 7\n}\n");
  std::set<int> connections;
  for (const auto& req : api.requests()) connections.insert(req.peerPort);
  EXPECT_GT(connections.size(), 1u) << "requests overlapped";
  EXPECT_LE(connections.size(), 9u) << "at most 8 at a time, on reused connections (and the listing's)";

  // "/a.json" fails late, "/b.json" at once: the error names "/a.json".
  FakeAPI failing(script({route("/v1/content/refs/main/tree", 200, R"({"paths":{"/a.json":"","/b.json":"","/c.json":""}})"),
                          route("/v1/content/refs/main/file/a.json", 404, "gone", R"(,"delayMs":400)"),
                          route("/v1/content/refs/main/file/b.json", 500, "storage down"),
                          route("/v1/content/refs/main/file/c.json", 200, "{}")}));
  stdfs::path target = previousTarget();
  run = pull(failing, {"--out", "out", "--force"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: api pull: read /a.json: GET " + failing.baseURL() +
                                 "/v1/content/refs/main/file/a.json: status 404: gone\n"));
  EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{
                                  {"config/site.json", "{}\n"}, {"pages/old.json", "{\"old\": true}\n"}}));
  EXPECT_EQ(siblings(), (std::vector<std::string>{"out", "parallel"}));
}

TEST_F(ContentPullTest, EmptyBranchLeavesNoTarget) {
  FakeAPI api(script({route("/v1/content/refs/main/tree", 200, R"({"paths":{}})")}));
  previousTarget();
  auto run = pull(api, {"--out", "out", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "pulled 0 files from API (branch: main)\ncontent written to out\n");
  EXPECT_FALSE(stdfs::exists(dir_ / "out"));
}

TEST_F(ContentPullTest, TreeErrorsNameURLStatusAndBody) {
  FakeAPI api(script({route("/v1/content/refs/gone/tree", 404, "no such ref\n"),
                      route("/v1/content/refs/bad/tree", 200, "[1,2]")}));
  stdfs::path target = previousTarget();
  auto missing = pull(api, {"--out", "out", "--force", "--branch", "gone"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("Error: api pull: list tree: GET " + api.baseURL() +
                                     "/v1/content/refs/gone/tree: status 404: no such ref\n"));
  auto bad = pull(api, {"--out", "out", "--force", "--branch", "bad"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: api pull: list tree: decode tree response: "));
  EXPECT_EQ(snapshot(target).size(), 2u);
}

// A hostile or broken API: a listing past its limit, an error body of megabytes holding
// terminal escapes, and credentials in --api-url. The pull stops naming the limit, shows a
// few KB of the body with its escapes made visible, and never shows the password.
TEST_F(ContentPullTest, AnswersAreCappedAndServerTextIsShownSafely) {
  FakeAPI api(script({
      route("/v1/content/refs/huge/tree", 200, std::string(1 << 20, ' '), R"(,"repeat":65)"),
      route("/v1/content/refs/loud/tree", 404, "\x1b[2J\x1b]0;owned\x07" + std::string(1 << 20, 'e'),
            R"(,"repeat":50)"),
  }));
  stdfs::path target = previousTarget();
  const auto before = snapshot(target);
  auto huge = pull(api, {"--out", "out", "--force", "--branch", "huge"});
  EXPECT_EQ(huge.exitCode, 1);
  EXPECT_THAT(huge.err, HasSubstr("answer larger than 64 MiB, the limit for a tree listing\n"));

  std::string withPassword = api.baseURL();
  withPassword.insert(withPassword.find("://") + 3, "alice:S3CRET@");
  auto loud = RunOzt({"content", "pull", "--api-url", withPassword, "--token", kToken, "--out",
                      "out", "--force", "--branch", "loud"},
                     OztOptions{.dir = dir_.string()});
  EXPECT_EQ(loud.exitCode, 1);
  EXPECT_THAT(loud.err, HasSubstr("Error: api pull: list tree: GET " + api.baseURL() +
                                  "/v1/content/refs/loud/tree: status 404: \\x1b[2J\\x1b]0;owned\\x07eee"));
  EXPECT_THAT(loud.err, Not(HasSubstr("S3CRET")));
  EXPECT_THAT(loud.err, Not(HasSubstr("\x1b")));
  // Printed twice (the error and its log record), a few KB each.
  EXPECT_LT(loud.err.size(), 32u * 1024) << loud.err.size();
  EXPECT_THAT(loud.err, HasSubstr(" more bytes]"));
  EXPECT_EQ(snapshot(target), before);
}

// "--out ." with --force would otherwise replace the whole working directory.
TEST_F(ContentPullTest, TheWorkingDirectoryIsNeverReplaced) {
  FakeAPI api(script(treeRoutes("main", {{"/a.json", "{}"}})));
  std::ofstream(dir_ / "precious.txt") << "keep";
  for (std::string out : {".", "./", "sub/..", ".."}) {
    auto run = pull(api, {"--out", out, "--force"});
    EXPECT_EQ(run.exitCode, 1) << out;
    EXPECT_THAT(run.err, HasSubstr("Error: refusing to clear pull target " + out)) << out;
    EXPECT_EQ(readFile(dir_ / "precious.txt"), "keep");
  }
}

TEST_F(ContentPullTest, DefaultTargetWithoutSiteFileIsDotContent) {
  FakeAPI api(script(treeRoutes("main", {{"/config/site.json", "{}"}})));
  auto run = pull(api, {});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "pulled 1 files from API (branch: main)\ncontent written to .content\n");
  EXPECT_EQ(readFile(dir_ / ".content" / "config" / "site.json"), "{}\n");
}

// Paths from the server that would write outside the target, or somewhere else than they
// say, stop the pull before any file is fetched; the previous content stays.
TEST_F(ContentPullTest, HostilePathsAreRefusedBeforeAnythingIsWritten) {
  const std::vector<std::string> hostile = {
      "/../escape.json",
      "//etc/passwd",
      "/pages/..",
      "/a\\\\..\\\\b.json",
      "/a/%2e%2e/%2E%2E/x.json",
      "/a%2f..%2f..%2fx.json",
      "/a\\u0000b.json",
      "/a/./b.json",
      "/a//b.json",
      "",
      "/a/\\u001b[2Jb.json",
      // The names of the tool's own marks, which would make the folder pass for its own.
      "/.ozt-pull",
      "/.ozt-compiled",
      "/site/.corvane-dam/x.webp",
      "/.OZT-Compiled",
      "/.ozt/workspace.json",
  };
  for (const auto& path : hostile) {
    SCOPED_TRACE(path);
    FakeAPI api(script({route("/v1/content/refs/main/tree", 200,
                              R"({"paths":{"/ok.json":"",")" + path + R"(":""}})")}));
    stdfs::path target = previousTarget();
    auto run = pull(api, {"--out", "out", "--force"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr("Error: api pull: refusing path "));
    EXPECT_EQ(api.requests().size(), 1u);  // the listing only
    EXPECT_EQ(snapshot(target), (std::map<std::string, std::string>{{"config/site.json", "{}\n"}, {"pages/old.json", "{\"old\": true}\n"}}));
    EXPECT_EQ(siblings(), std::vector<std::string>{"out"});
    EXPECT_FALSE(stdfs::exists(dir_ / "escape.json"));
  }
}

// A link inside the previous target is never written through: the new tree is built in a
// fresh directory.
TEST_F(ContentPullTest, LinksInThePreviousTargetAreNotFollowed) {
  stdfs::path outside = dir_ / "outside";
  stdfs::create_directories(outside);
  stdfs::path target = dir_ / "out";
  stdfs::create_directories(target / "config");
  std::ofstream(target / ".ozt-pull") << kEarlierPullRecord;
  std::ofstream(target / "config" / "site.json") << "{}\n";
  stdfs::create_directory_symlink(outside, target / "pages");
  FakeAPI api(script(treeRoutes("main", {{"/pages/home.json", "{}"}})));
  auto run = pull(api, {"--out", "out", "--force"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(stdfs::is_symlink(target / "pages"));
  EXPECT_EQ(readFile(target / "pages" / "home.json"), "{}\n");
}

// The token goes to the API only: a redirect to another server does not carry it.
TEST_F(ContentPullTest, RedirectElsewhereDoesNotCarryTheToken) {
  FakeAPI other(script(treeRoutes("main", {{"/a.json", "{}"}})));
  FakeAPI api(script({route("/v1/content/refs/main/tree", 302, "",
                            R"(,"headers":{"Location":")" + other.baseURL() + R"(/v1/content/refs/main/tree"})"),
                      route("/v1/content/refs/main/file/a.json", 200, "{}")}));
  auto run = pull(api, {"--out", "out"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto reqs = other.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(api.requests().back().header("Authorization"), std::string("Bearer ") + kToken);
}

// On a terminal, standard error shows how far the pull is; standard output keeps its lines.
TEST_F(ContentPullTest, ProgressOnATerminal) {
  FakeAPI api(script(treeRoutes("main", {{"/a.json", "{}"}, {"/b.json", "{}"}})));
  auto res = RunOnTerminal("\"$OZT\" content pull --out out --api-url " + api.baseURL() +
                               " 2>&1 >stdout.txt",
                           dir_.string());
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_THAT(res.out, HasSubstr("pulling content: 2/2 files"));
  EXPECT_EQ(readFile(dir_ / "stdout.txt"), "pulled 2 files from API (branch: main)\ncontent written to out\n");
}

}  // namespace
}  // namespace ozt::testing
