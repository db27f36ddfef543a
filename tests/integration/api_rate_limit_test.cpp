// Hosted-API commands against a server that limits the rate: refusals (429, or 503 with
// Retry-After) are waited out and the request sent again where the server did not act, a
// pull under a token-bucket limit finishes with the right files, and a server that keeps
// refusing, or asks for too long a wait, fails the command in bounded time saying so.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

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
using Clock = std::chrono::steady_clock;

// The tests build route scripts from small JSON helpers, run commands against them, and judge the
// result by output, elapsed time and the number of requests recorded. Routes are tried in order:
// one with "times" stops matching once used up, so a refusal placed before a success for the same
// path describes a server that recovers, while a refusal without "times" lasts for good. The
// request log grows over a server's life, so later counts in a test include earlier commands.
// Lower time bounds prove that a wait took place, and upper bounds that it was cut short or
// limited.
constexpr const char* kToken = "tok-5ecret";

// Writes the string as a quoted, escaped JSON literal, which lets a body that is itself JSON, such
// as {"branches":[]}, be nested in a route.
std::string lit(const std::string& s) { return json::Write(json::Value(s)); }

// The extra text is pasted unescaped after the body member, so it has to be empty or start with a
// comma and hold complete JSON members, as kJSON does.
std::string route(const std::string& method, const std::string& path, int status,
                  const std::string& body, const std::string& extra = "") {
  return R"({"method":")" + method + R"(","path":)" + lit(path) + R"(,"status":)" +
         std::to_string(status) + R"(,"body":)" + lit(body) + extra + "}";
}

// The top text goes before "routes" and therefore has to end with a comma, the opposite of the
// extra text given to route().
std::string script(const std::vector<std::string>& routes, const std::string& top = "") {
  std::string out = "{" + top + R"("routes":[)";
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

const std::string kJSON = R"(,"headers":{"Content-Type":"application/json"})";
const std::string kOnceAfter1s = R"(,"times":1,"headers":{"Retry-After":"1"})";

struct TimedRun {
  OztRun run;
  double seconds;
};

// The time includes starting the process as well as any waits, so it can run over a wait the
// server asked for; the steady clock keeps it unaffected by changes to the system time.
TimedRun runAPI(const FakeAPI& api, std::vector<std::string> args, OztOptions options = {}) {
  args.insert(args.end(), {"--api-url", api.baseURL(), "--token", kToken});
  auto start = Clock::now();
  OztRun run = RunOzt(args, options);
  return {run, std::chrono::duration<double>(Clock::now() - start).count()};
}

class RateLimitTest : public ScratchDirTest {
 protected:
  RateLimitTest() : ScratchDirTest("ozt-ratelimit-test-") {}
};

TEST_F(RateLimitTest, BranchCommandsWaitOutRefusalsAndRepeatAPostOnlyAfter429) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> routes;
    size_t wantSends;
    // Set slightly below the waits asked for, 1.9 for two waits of 1 s. An HTTP date has whole
    // seconds only, so a date 2 s ahead may be little more than 1 s away: at 10.9 s it reads 12,
    // leaving 1.1 s. Hence 0.95 in that case.
    double atLeastSeconds;
  };
  const Case cases[] = {
      {"503 with Retry-After in seconds, twice",
       {"branch", "list"},
       {route("GET", "/v1/branches", 503, "busy", R"(,"times":2,"headers":{"Retry-After":"1"})"),
        route("GET", "/v1/branches", 200, R"({"branches":[]})", kJSON)},
       3,
       1.9},
      {"429 with an HTTP date",
       {"branch", "get", "b"},
       {route("GET", "/v1/branches/b", 429, "",
              R"(,"times":1,"headers":{"Retry-After":"{httpDate+2}"})"),
        route("GET", "/v1/branches/b", 200, R"({"branches":[]})", kJSON)},
       2,
       0.95},
      {"429 on a POST: the server did not act, sent once more",
       {"branch", "create", "b"},
       {route("POST", "/v1/branches", 429, "slow down", kOnceAfter1s),
        route("POST", "/v1/branches", 201, R"({"branches":[]})", kJSON)},
       2,
       0.95},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request log at zero and keeps one case's routes from
    // answering another.
    FakeAPI api(script(c.routes));
    auto [run, seconds] = runAPI(api, c.args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "{\n  \"branches\": []\n}\n");
    EXPECT_EQ(run.err, "");  // no notice when standard error is not a terminal
    EXPECT_GE(seconds, c.atLeastSeconds);
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), c.wantSends);
    // A repeated request must carry the same body as the first, which matters for the POST.
    for (const auto& r : reqs) EXPECT_EQ(r.body, reqs.front().body);
  }
}

TEST_F(RateLimitTest, APostRefusedWith503IsNotSentAgain) {
  // The second route would answer a repeat with success, so sending the POST again would show up
  // both in the exit status and in the request count.
  FakeAPI api(script({route("POST", "/v1/branches", 503, "down", kOnceAfter1s),
                      route("POST", "/v1/branches", 201, "{}", kJSON)}));
  auto [run, seconds] = runAPI(api, {"branch", "create", "b"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err,
              HasSubstr("Error: api POST /v1/branches failed: 503 Service Unavailable: down\n"));
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST_F(RateLimitTest, AServerThatKeepsRefusingFailsInBoundedTimeSayingSo) {
  FakeAPI api(
      script({route("GET", "/v1/branches", 429, "slow down", R"(,"headers":{"Retry-After":"1"})"),
              route("GET", "/v1/branches/b", 429, "", R"(,"headers":{"Retry-After":"3600"})")}));
  auto [spent, seconds] = runAPI(api, {"branch", "list"});
  EXPECT_EQ(spent.exitCode, 1);
  EXPECT_THAT(spent.err,
              HasSubstr("Error: api GET /v1/branches failed: 429 Too Many Requests: slow down\n"
                        "the server limited the rate: 5 attempts in "));
  // The first attempt is counted among the five, so there are four waits of 1 s between them.
  EXPECT_EQ(api.requests().size(), 5u);
  EXPECT_LT(seconds, 60);

  auto [tooLong, quick] = runAPI(api, {"branch", "get", "b"});
  EXPECT_EQ(tooLong.exitCode, 1);
  EXPECT_THAT(tooLong.err, HasSubstr("Error: api GET /v1/branches/b failed: 429 Too Many Requests\n"
                                     "the server limited the rate and asked to wait 3600 s"));
  EXPECT_EQ(api.requests().size(), 6u);  // asked once, not again
  EXPECT_LT(quick, 30);
}

// Ctrl-C in the middle of a wait the server asked for ends the command at once, quietly,
// with the status a shell gives a command that SIGINT ended.
TEST_F(RateLimitTest, CtrlCEndsAWaitAtOnce) {
  FakeAPI api(
      script({route("GET", "/v1/branches", 429, "", R"(,"headers":{"Retry-After":"50"})")}));
  // The shell runs the command in the background to learn its pid, and 1.5 s gives it time to send
  // the request and begin waiting. A non-interactive sh starts background commands with SIGINT
  // ignored, so the signal takes effect only because the program sets up its own handling. The
  // status 130 is 128 plus 2, the number of SIGINT.
  std::string command = "\"$OZT\" branch list --api-url " + api.baseURL() +
                        " --token t & pid=$!; sleep 1.5; kill -INT $pid; wait $pid; echo \"rc=$?\"";
  process::Command sh;
  sh.program = "sh";
  sh.args = {"-c", command};
  sh.env = process::Environ({{"OZT", OZT_BINARY}});
  // Limits the whole shell run, so a command that missed the signal cannot hang the test.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto start = Clock::now();
  auto r = process::Run(ctx, sh);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdoutData, "rc=130\n");
  EXPECT_EQ(r->stderrData, "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));  // not the 50 s asked for
  EXPECT_EQ(api.requests().size(), 1u);
}

// Routes for a tree of content files: the listing and one route per file.
std::vector<std::string> treeRoutes(const std::map<std::string, std::string>& files) {
  std::string paths;
  // The listing is an object whose keys are the paths and whose values are left empty. Each path
  // begins with a slash, so it can be joined directly to ".../file" below.
  for (const auto& [path, _] : files) paths += (paths.empty() ? "" : ",") + lit(path) + R"(:"")";
  std::vector<std::string> routes = {
      route("GET", "/v1/content/refs/main/tree", 200, R"({"paths":{)" + paths + "}}")};
  for (const auto& [path, body] : files) {
    routes.push_back(route("GET", "/v1/content/refs/main/file" + path, 200, body));
  }
  return routes;
}

// Maps each regular file's path relative to root to its content; a missing root gives an empty
// map. Only the .ozt-pull at the top is left out, since the comparison uses the whole relative
// path.
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    std::string relative = stdfs::relative(e.path(), root).string();
    if (e.is_regular_file() && relative != ".ozt-pull") out[relative] = readFile(e.path());
  }
  return out;
}

TEST_F(RateLimitTest, APullUnderATokenBucketLimitFinishesWithTheRightFiles) {
  std::map<std::string, std::string> files = {{"/config/site.json", "{}"}};
  std::map<std::string, std::string> want = {{"config/site.json", "{}\n"}};
  for (int i = 0; i < 60; ++i) {
    // The server holds compact JSON and the pull writes it indented with a final newline, so the
    // two maps differ: {"n":7} becomes three lines. Doubled braces are literal ones in fmt.
    files[fmt::format("/pages/p{:02}.json", i)] = fmt::format(R"({{"n":{}}})", i);
    want[fmt::format("pages/p{:02}.json", i)] = fmt::format("{{\n  \"n\": {}\n}}\n", i);
  }
  for (const char* form : {"seconds", "date"}) {
    SCOPED_TRACE(form);
    // The pull needs 62 requests, one for the tree and 61 for files. The bucket holds 25 and gains
    // 25 a second, so it runs dry unless the pull takes about 1.5 s or longer.
    FakeAPI api(script(
        treeRoutes(files),
        fmt::format(R"("rateLimit":{{"perSecond":25,"burst":25,"retryAfter":"{}"}},)", form)));
    auto [run, seconds] = runAPI(api, {"content", "pull", "--out", "out", "--force"},
                                 OztOptions{.dir = dir_.string()});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "pulled 61 files from API (branch: main)\ncontent written to out\n");
    EXPECT_EQ(snapshot(dir_ / "out"), want);
    size_t limited = 0;
    for (const auto& r : api.requests()) limited += r.limited ? 1 : 0;
    EXPECT_GT(limited, 0u) << "the limit was never reached";
    // Every refused request is made up for by one more, and nothing else is fetched twice.
    EXPECT_EQ(api.requests().size(), 62 + limited);
  }
}

TEST_F(RateLimitTest, APullThatKeepsBeingRefusedKeepsThePreviousContent) {
  auto routes = treeRoutes({{"/a.json", "{}"}, {"/c.json", "{}"}});
  // Inserted at the front because the first matching route wins: the tree route added next hides
  // the one from treeRoutes, which does not list /b.json.
  routes.insert(routes.begin(), route("GET", "/v1/content/refs/main/file/b.json", 429, "slow down",
                                      R"(,"headers":{"Retry-After":"1"})"));
  routes.insert(routes.begin(), route("GET", "/v1/content/refs/main/tree", 200,
                                      R"({"paths":{"/a.json":"","/b.json":"","/c.json":""}})"));
  FakeAPI api(script(routes));
  stdfs::create_directories(dir_ / "out" / "pages");
  // Sets up the output of an earlier pull, with its marker file and two content files, for the
  // failing pull to leave alone.
  std::ofstream(dir_ / "out" / ".ozt-pull")
      << R"({"writtenBy":"ozt content pull","pullId":"0123456789abcdef0123456789abcdef","ref":"main"})"
         "\n";
  std::ofstream(dir_ / "out" / "pages" / "old.json") << "{\"old\": true}\n";
  stdfs::create_directories(dir_ / "out" / "config");
  std::ofstream(dir_ / "out" / "config" / "site.json") << "{}\n";
  auto [run, seconds] =
      runAPI(api, {"content", "pull", "--out", "out", "--force"}, OztOptions{.dir = dir_.string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: api pull: read /b.json: GET " + api.baseURL() +
                                 "/v1/content/refs/main/file/b.json: status 429: slow down\n"
                                 "the server limited the rate: 5 attempts in "));
  // Neither a.json nor c.json may appear although the server would deliver both, and the old files
  // must still be there: the new content arrives as a whole or not at all.
  EXPECT_EQ(snapshot(dir_ / "out"),
            (std::map<std::string, std::string>{{"config/site.json", "{}\n"},
                                                {"pages/old.json", "{\"old\": true}\n"}}));
  EXPECT_LT(seconds, 60);
}

// On a terminal the pull's progress line says when it waits for the server.
TEST_F(RateLimitTest, ProgressOnATerminalSaysWhenThePullWaits) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 12; ++i) files[fmt::format("/p{:02}.json", i)] = "{}";
  // Thirteen requests meet a bucket of 4 refilled at 5 a second, so the last nine need about 1.8 s
  // and the pull has to wait.
  FakeAPI api(script(treeRoutes(files), R"("rateLimit":{"perSecond":5,"burst":4},)"));
  // The order of the redirections matters: standard error is first pointed at the terminal, and
  // only then does standard output go to the file. The other way round, both would end up in the
  // file and no progress would be seen.
  auto res = RunOnTerminal("\"$OZT\" content pull --out out --api-url " + api.baseURL() +
                               " 2>&1 >stdout.txt",
                           dir_.string());
  EXPECT_EQ(res.exitCode, 0) << res.out << res.err;
  EXPECT_THAT(res.out, HasSubstr(" files, waiting "));
  EXPECT_THAT(res.out, HasSubstr(" s: the server limited the rate"));
  EXPECT_EQ(readFile(dir_ / "stdout.txt"),
            "pulled 12 files from API (branch: main)\ncontent written to out\n");
}

// A DAM upload whose signed PUT is refused once sends the whole file again; a download
// refused once writes the asset, never the refusal's text.
TEST_F(RateLimitTest, DamTransfersWaitOutRefusals) {
  std::string data(50000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  stdfs::path file = dir_ / "photo.png";
  std::ofstream(file, std::ios::binary) << data;
  // The signed PUT is repeated even after a 503, unlike a POST, since putting the same bytes twice
  // has the same result. The completion is a POST, so its refusal here is a 429.
  FakeAPI api(script({
      route("POST", "/v1/dam/uploads", 200, R"({"uploadId":"u1","uploadUrl":"/put/u1?sig=x"})",
            kJSON),
      route("PUT", "/put/u1?sig=x", 503, "slow down", kOnceAfter1s),
      route("PUT", "/put/u1?sig=x", 200, ""),
      route("POST", "/v1/dam/uploads/u1/complete", 429, "slow down", kOnceAfter1s),
      route("POST", "/v1/dam/uploads/u1/complete", 200, R"({"done":true})", kJSON),
      route("GET", "/v1/dam/assets/a1/download", 429, "slow down", kOnceAfter1s),
      route("GET", "/v1/dam/assets/a1/download", 200, "the asset"),
  }));
  auto [upload, s1] = runAPI(api, {"dam", "upload", file.string()});
  ASSERT_EQ(upload.exitCode, 0) << upload.err;
  EXPECT_EQ(upload.out, "{\n  \"done\": true\n}\n");
  auto reqs = api.requests();
  // One init, two PUTs and two completions.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_TRUE(reqs[1].body == data && reqs[2].body == data);
  // The repeated PUT must leave out the token just as the first one does.
  EXPECT_FALSE(reqs[2].hasHeader("Authorization"));

  auto [toFile, s2] =
      runAPI(api, {"dam", "download", "a1", "--out", (dir_ / "asset.bin").string()});
  ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_EQ(readFile(dir_ / "asset.bin"), "the asset");
  // The five upload requests plus the refused and the successful download.
  EXPECT_EQ(api.requests().size(), 7u);
}

}  // namespace
}  // namespace ozt::testing
