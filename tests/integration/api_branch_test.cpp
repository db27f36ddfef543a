// `ozt branch` against the scripted hosted-API stand-in: the requests it sends (paths,
// headers, bodies) and what it prints or reports.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_api.h"
#include "integration/run_ozt.h"
#include "platform/json.h"

namespace ozt::testing {
namespace {

using fakes::FakeAPI;
using fakes::RecordedRequest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A distinctive value, so that a search of the error output finds it if a command prints the
// token.
constexpr const char* kToken = "tok-5ecret";

// Runs `ozt ARGS --api-url BASE --token TOKEN`.
OztRun runAPI(const FakeAPI& api, std::vector<std::string> args, OztOptions options = {}) {
  // The flags go after the command's own arguments, which works because flags may follow
  // positional ones. args is a by-value copy, so the callers' case tables stay as written.
  args.push_back("--api-url");
  args.push_back(api.baseURL());
  args.push_back("--token");
  args.push_back(kToken);
  return RunOzt(args, options);
}

// A route answering JSON with a status.
std::string jsonRoute(const std::string& method, const std::string& path, int status,
                      const std::string& body, const std::string& type = "application/json") {
  // body goes in raw and must already be JSON text, which is why the callers wrap it in lit:
  // lit("{}") gives the string "{}" with its quotes. path and type are pasted between quotes
  // unescaped, so neither may hold a quote or a backslash.
  return R"({"method":")" + method + R"(","path":")" + path + R"(","status":)" +
         std::to_string(status) + R"(,"headers":{"Content-Type":")" + type + R"("},"body":)" +
         body + "}";
}

// A comma goes before each route but the first, so an empty list gives {"routes":[]}, which is
// still valid JSON.
std::string script(const std::vector<std::string>& routes) {
  std::string out = R"({"routes":[)";
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

// `s` as a JSON string, for embedding in a stand-in route.
std::string lit(const std::string& s) { return json::Write(json::Value(s)); }

TEST(BranchCommands, ReadAndListSendTokenAndEscapedNames) {
  FakeAPI api(script({
      jsonRoute("GET", "/v1/branches", 200, lit(R"({"z":1,"a":"<b&c>","n":1.50,"big":1e21,"id":12345678901234567890})")),
      jsonRoute("GET", "/v1/branches/a%2Fb", 200, lit(R"({"name":"a/b","head":"h1"})")),
      jsonRoute("GET", "/v1/branches/rel:2@x$&+=%20%3F", 200, lit("{}")),
  }));
  // Words after list are accepted and change nothing.
  auto list = runAPI(api, {"branch", "list", "ignored", "extra"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\n  \"a\": \"\\u003cb\\u0026c\\u003e\",\n  \"big\": 1e+21,\n"
            "  \"id\": 12345678901234567890,\n  \"n\": 1.5,\n  \"z\": 1\n}\n");
  EXPECT_EQ(list.err, "");

  auto get = runAPI(api, {"branch", "get", "a/b"});
  EXPECT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(get.out, "{\n  \"head\": \"h1\",\n  \"name\": \"a/b\"\n}\n");
  // The space goes out as %20, the question mark as %3F and, above, the slash as %2F, while : @ $
  // & + = stay as they are. A bare question mark would start a query, and a bare slash would split
  // the name into two path segments.
  auto odd = runAPI(api, {"branch", "get", "rel:2@x$&+= ?"});
  EXPECT_EQ(odd.exitCode, 0) << odd.err;

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/v1/branches/a%2Fb");
  EXPECT_EQ(reqs[2].path, "/v1/branches/rel:2@x$&+=%20%3F");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
    // A GET has no body here, and so no type to declare for one.
    EXPECT_FALSE(r.hasHeader("Content-Type")) << r.path;
    EXPECT_FALSE(r.hasHeader("If-Match")) << r.path;
  }
}

TEST(BranchCommands, BaseURLTokenAndEnvironmentDefaults) {
  FakeAPI api(script({jsonRoute("GET", "/v1/branches", 200, lit("[]"))}));
  // Trailing slashes on the base URL do not change the request path; an empty token sends
  // no Authorization header at all.
  auto slashes = RunOzt({"branch", "list", "--api-url", api.baseURL() + "///", "--token", ""});
  EXPECT_EQ(slashes.exitCode, 0) << slashes.err;
  EXPECT_EQ(slashes.out, "[]\n");
  // Environment defaults, read when the tree is built.
  auto fromEnv = RunOzt({"branch", "list"},
                        {.env = {{"OZT_API_URL", api.baseURL() + "/"}, {"OZT_API_TOKEN", "env-tok"}}});
  EXPECT_EQ(fromEnv.exitCode, 0) << fromEnv.err;
  // A flag wins over the environment.
  auto flagWins = RunOzt({"branch", "list", "--token", "flag-tok"},
                         {.env = {{"OZT_API_URL", api.baseURL()}, {"OZT_API_TOKEN", "env-tok"}}});
  EXPECT_EQ(flagWins.exitCode, 0) << flagWins.err;
  // Without environment or flag, the build's development token is sent.
  auto devToken = RunOzt({"branch", "list"}, {.env = {{"OZT_API_URL", api.baseURL()}}});
  EXPECT_EQ(devToken.exitCode, 0) << devToken.err;

  // The requests stand in the order the commands ran, so index 0 is the empty token, 1 the
  // environment, 2 the flag and 3 neither.
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& r : reqs) EXPECT_EQ(r.path, "/v1/branches");
  // An empty --token counts as set: it holds back the header instead of falling back to the
  // development token that the last run sends.
  EXPECT_FALSE(reqs[0].hasHeader("Authorization"));
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer env-tok");
  EXPECT_EQ(reqs[2].header("Authorization"), "Bearer flag-tok");
  EXPECT_THAT(reqs[3].header("Authorization"), StartsWith("Bearer "));
  // Any non-empty token will do, so the test does not depend on the value in the build.
  EXPECT_GT(reqs[3].header("Authorization").size(), std::string("Bearer ").size());

  // The help shows the URL default but never a token, not even one from the environment.
  auto help = RunOzt({"branch", "--help"}, {.env = {{"OZT_API_TOKEN", "env-tok"}}});
  EXPECT_THAT(help.out, HasSubstr("--api-url string   Corvane OZT API base URL (default \"http://127.0.0.1:8080\")\n"));
  EXPECT_THAT(help.out, HasSubstr("--token string     API bearer token\n"));
  EXPECT_THAT(help.out, Not(HasSubstr("env-tok")));
}

TEST(BranchCommands, AnswersArePrintedByKind) {
  // nocontent is a 204 with no body and empty is a 200 whose body has zero bytes; both must print
  // ok, so that a successful delete still says something.
  FakeAPI api(script({
      R"({"method":"DELETE","path":"/v1/branches/nocontent","status":204})",
      jsonRoute("DELETE", "/v1/branches/empty", 200, lit("")),
      jsonRoute("GET", "/v1/branches/plain", 200, lit(R"({"b":1,  "a":2})"), "text/plain"),
      jsonRoute("GET", "/v1/branches/newline", 200, lit("done\n"), "text/plain"),
      jsonRoute("GET", "/v1/branches/badjson", 200, lit("{not json"), "application/json"),
  }));
  // The plain row looks like JSON but is declared text/plain, so its spacing and key order stay.
  // badjson is declared JSON but does not parse, and is printed as it came with exit code 0. A
  // final newline is added only where the text lacks one, so "done\n" does not end in two.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"branch", "delete", "nocontent"}, "ok\n"},
      {{"branch", "delete", "empty"}, "ok\n"},
      {{"branch", "get", "plain"}, "{\"b\":1,  \"a\":2}\n"},
      {{"branch", "get", "newline"}, "done\n"},
      {{"branch", "get", "badjson"}, "{not json\n"},
  };
  for (const auto& c : cases) {
    auto r = runAPI(api, c.args);
    EXPECT_EQ(r.exitCode, 0) << c.args[2] << r.err;
    EXPECT_EQ(r.out, c.out) << c.args[2];
  }
}

TEST(BranchCommands, WritesSendBodiesAndIfMatch) {
  auto dir = std::filesystem::temp_directory_path() / "ozt-branch-body-test";
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // command reads it.
  std::ofstream(dir / "changes.json") << "{\"changes\": [ ]}\n";
  // None of these routes sets a number of uses, so several rows can create or delete the same
  // branch.
  FakeAPI api(script({
      jsonRoute("POST", "/v1/branches", 201, lit(R"({"name":"feat"})")),
      jsonRoute("DELETE", "/v1/branches/feat", 200, lit(R"({"closed":true})")),
      jsonRoute("POST", "/v1/branches/feat/changes", 200, lit(R"({"head":"h2"})")),
      jsonRoute("POST", "/v1/branches/feat:rebase", 200, lit(R"({"head":"h3"})")),
      jsonRoute("POST", "/v1/branches/a%2Fb:squash-land", 200, lit(R"({"head":"h4"})")),
  }));
  // How --if-match becomes a header: abc is sent in quotes, an already quoted "abc" with spaces
  // around it is trimmed and not quoted twice, and an empty value satisfies the required flag of
  // changes but sends no header. Create names the branch in the body; the other commands name it
  // in the path.
  struct Case {
    std::vector<std::string> args;
    std::string method, path, body;
    std::optional<std::string> ifMatch;  // nullopt: no header
  } cases[] = {
      {{"branch", "create", "feat"}, "POST", "/v1/branches", R"({"name":"feat","sourceRef":"main"})", {}},
      {{"branch", "create", "feat", "--source-ref", "dev"}, "POST", "/v1/branches",
       R"({"name":"feat","sourceRef":"dev"})", {}},
      {{"branch", "delete", "feat"}, "DELETE", "/v1/branches/feat", "", {}},
      {{"branch", "delete", "feat", "--if-match", "abc"}, "DELETE", "/v1/branches/feat", "", "\"abc\""},
      {{"branch", "delete", "feat", "--if-match", "  \"abc\" "}, "DELETE", "/v1/branches/feat", "", "\"abc\""},
      {{"branch", "delete", "feat", "--if-match", "W/\"x\""}, "DELETE", "/v1/branches/feat", "", "\"W/\"x\"\""},
      // The changes body goes out exactly as given, unparsed.
      {{"branch", "changes", "feat", "--if-match", "h1", "--body", "{ \"changes\" :[] }"}, "POST",
       "/v1/branches/feat/changes", "{ \"changes\" :[] }", "\"h1\""},
      {{"branch", "changes", "feat", "--if-match", "", "--body-file", (dir / "changes.json").string()},
       "POST", "/v1/branches/feat/changes", "{\"changes\": [ ]}\n", {}},
      {{"branch", "rebase", "feat"}, "POST", "/v1/branches/feat:rebase",
       R"({"expectedHead":"","expectedTargetHead":"","targetRef":"main"})", {}},
      {{"branch", "land", "a/b", "--target-ref", "release", "--expected-head", "h1",
        "--expected-target-head", "t1"},
       "POST", "/v1/branches/a%2Fb:squash-land",
       R"({"expectedHead":"h1","expectedTargetHead":"t1","targetRef":"release"})", {}},
  };
  for (const auto& c : cases) {
    size_t before = api.requests().size();
    auto r = runAPI(api, c.args);
    std::string what = c.args[1] + " " + c.args.back();
    ASSERT_EQ(r.exitCode, 0) << what << "\n" << r.err;
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), before + 1) << what;
    const RecordedRequest& got = reqs.back();
    EXPECT_EQ(got.method, c.method) << what;
    EXPECT_EQ(got.path, c.path) << what;
    EXPECT_EQ(got.body, c.body) << what;
    bool hasType = got.hasHeader("Content-Type");
    // The type header goes with a body: a DELETE without one must not claim to send JSON.
    EXPECT_EQ(hasType, !c.body.empty()) << what;
    if (hasType) {
      EXPECT_EQ(got.header("Content-Type"), "application/json") << what;
    }
    bool found = false;
    // found tells a missing header from an empty one, which the returned string alone could not.
    std::string ifMatch = got.header("If-Match", &found);
    EXPECT_EQ(found, c.ifMatch.has_value()) << what;
    if (c.ifMatch) {
      EXPECT_EQ(ifMatch, *c.ifMatch) << what;
    }
    EXPECT_EQ(got.header("Authorization"), std::string("Bearer ") + kToken) << what;
  }
  std::filesystem::remove_all(dir);
}

TEST(BranchCommands, PatchBodiesFromFlags) {
  auto dir = std::filesystem::temp_directory_path() / "ozt-branch-patch-test";
  std::filesystem::create_directories(dir);
  // from stands before path in this file but after it in the expected request: a whole patch is
  // decoded and written again in a fixed key order, not copied through.
  std::ofstream(dir / "patch.json") << R"([{"op":"move","from":"/a","path":"/b"}])";
  FakeAPI api(script({jsonRoute("POST", "/v1/branches/feat/changes", 200, lit(R"({"ok":true})"))}));
  // Each row gives only the inner list. For the first row the whole body is
  // {"changes":[{"op":"patch","patch":[{"op":"remove","path":"/title"}],"path":"/pages/home.json"}]}.
  // The outer op is the kind of change; the inner ones are RFC 6902 operations.
  const std::string prefix = R"({"changes":[{"op":"patch","patch":)";
  struct Case {
    std::vector<std::string> flags;
    std::string patch;  // the "patch" list sent
  } cases[] = {
      {{"--op", "remove", "--pointer", "/title"}, R"([{"op":"remove","path":"/title"}])"},
      {{"--op", "remove", "--pointer", "/title", "--from", "/x", "--value", "1"},
       R"([{"op":"remove","path":"/title","from":"/x"}])"},
      {{"--op", "add", "--pointer", "/title", "--value", "\"hello\""},
       R"([{"op":"add","path":"/title","value":"hello"}])"},
      {{"--op", "replace", "--pointer", "/n", "--value", " { \"z\" : 1.50, \"a\": \"<\" } "},
       R"([{"op":"replace","path":"/n","value":{"z":1.50,"a":"\u003c"}}])"},
      {{"--op", "test", "--pointer", "/n", "--from", "/m", "--value", "null"},
       R"([{"op":"test","path":"/n","from":"/m","value":null}])"},
      {{"--op", "copy", "--pointer", "/b", "--from", "/a", "--value", "ignored"},
       R"([{"op":"copy","path":"/b","from":"/a"}])"},
      // A whole patch wins over the single-operation flags and is sent without checks.
      {{"--patch", R"([{"op":"frob","path":"x","value":[1, 2]}])", "--op", "merge"},
       R"([{"op":"frob","path":"x","value":[1,2]}])"},
      {{"--patch-file", (dir / "patch.json").string()}, R"([{"op":"move","path":"/b","from":"/a"}])"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"branch", "patch", "feat", "/pages/home.json", "--if-match", "h1"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    size_t before = api.requests().size();
    auto r = runAPI(api, args);
    ASSERT_EQ(r.exitCode, 0) << c.flags[0] << " " << c.flags[1] << "\n" << r.err;
    auto reqs = api.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_EQ(reqs.back().body, prefix + c.patch + R"(,"path":"/pages/home.json"}]})")
        << c.flags[0] << " " << c.flags[1];
    EXPECT_EQ(reqs.back().header("If-Match"), "\"h1\"");
  }
  std::filesystem::remove_all(dir);
}

TEST(BranchCommands, LinkCodeBody) {
  FakeAPI api(script({jsonRoute("POST", "/v1/branches/feat/changes", 200, lit(R"({"ok":true})"))}));
  // The positional arguments are the branch, the build id and the digest. The command turns them
  // into an add on /codeArtifact in /config/site.json, so the caller names neither the file nor
  // the pointer.
  auto plain = runAPI(api, {"branch", "link-code", "feat", "b-1", "sha256:abc", "--if-match", "h1"});
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  auto withSource = runAPI(api, {"branch", "link-code", "feat", "b-2", "sha256:def", "--if-match", "h2",
                                 "--source-commit", "c0ffee", "--source-repo-url", "https://git.example/r.git"});
  EXPECT_EQ(withSource.exitCode, 0) << withSource.err;
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"changes":[{"op":"patch","patch":[{"op":"add","path":"/codeArtifact",)"
            R"("value":{"buildId":"b-1","codeDigest":"sha256:abc"}}],"path":"/config/site.json"}]})");
  // source appears only when its flags are given; the first body lacks the key rather than holding
  // an empty object.
  EXPECT_EQ(reqs[1].body,
            R"({"changes":[{"op":"patch","patch":[{"op":"add","path":"/codeArtifact",)"
            R"("value":{"buildId":"b-2","codeDigest":"sha256:def","source":{"commit":"c0ffee",)"
            R"("repoUrl":"https://git.example/r.git"}}}],"path":"/config/site.json"}]})");
  EXPECT_EQ(reqs[1].header("If-Match"), "\"h2\"");
}

TEST(BranchCommands, ErrorsBeforeAnyRequest) {
  auto dir = std::filesystem::temp_directory_path() / "ozt-branch-err-test";
  std::filesystem::create_directories(dir);
  // The file exists and can be read, so the rows that pass two sources fail because of the
  // conflict and not because of a missing file.
  std::ofstream(dir / "b.json") << "{}";
  // No route is scripted because no request should arrive; the check after the loop shows that the
  // rows failed before sending.
  FakeAPI api(script({}));
  // Some rows also fix which check comes first: with both --patch and --patch-file the conflict is
  // reported, although [1] is not a valid patch either. --value hello fails because a bare word is
  // not JSON; a string needs quotes of its own, as in "hello" with the quotes inside the argument.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"branch", "changes", "feat", "--body", "{}"}, "required flag(s) \"if-match\" not set"},
      {{"branch", "patch", "feat", "/p", "--op", "remove", "--pointer", "/x"},
       "required flag(s) \"if-match\" not set"},
      {{"branch", "link-code", "feat", "b", "d"}, "required flag(s) \"if-match\" not set"},
      {{"branch", "changes", "feat", "--if-match", "h", "--body", "{}", "--body-file",
        (dir / "b.json").string()},
       "--body and --body-file are mutually exclusive"},
      {{"branch", "changes", "feat", "--if-match", "h"}, "--body or --body-file is required"},
      {{"branch", "changes", "feat", "--if-match", "h", "--body-file", (dir / "missing.json").string()},
       "open " + (dir / "missing.json").string() + ": No such file or directory"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--patch", "[]"},
       "patch must contain at least one operation"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--patch", "[1]", "--patch-file",
        (dir / "b.json").string()},
       "--body and --body-file are mutually exclusive"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--patch", "{\"op\":\"add\"}"},
       "decode RFC 6902 patch: "},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--op", "add"},
       "--patch/--patch-file or --op and --pointer are required"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--op", "add", "--pointer", "/title"},
       "--value is required for add"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--op", "add", "--pointer", "/title",
        "--value", "hello"},
       "--value must be valid JSON"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--op", "move", "--pointer", "/b"},
       "--from is required for move"},
      {{"branch", "patch", "feat", "/p", "--if-match", "h", "--op", "merge", "--pointer", "/b"},
       "unsupported RFC 6902 op \"merge\""},
      // A line break in --if-match must not smuggle in a header of its own.
      {{"branch", "delete", "feat", "--if-match", "a\r\nX-Evil: 1"},
       "invalid header field value for \"If-Match\""},
      {{"branch", "get"}, "accepts 1 arg(s), received 0"},
      {{"branch", "get", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"branch", "patch", "feat", "--if-match", "h"}, "accepts 2 arg(s), received 1"},
      {{"branch", "link-code", "feat", "b", "--if-match", "h"}, "accepts 3 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    auto r = runAPI(api, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // Only the start is compared, which leaves the parser's own wording after "decode RFC 6902
    // patch: " open.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error)) << r.err;
  }
  EXPECT_TRUE(api.requests().empty());
  std::filesystem::remove_all(dir);
}

TEST(BranchCommands, ProblemReports) {
  // The media type matters: the texty route sends a problem body as text/plain, and it is shown as
  // text without its code being acted on.
  const std::string problem = "application/problem+json";
  // Builds the expected start of the long body: digits(12) is 012345678901, like the route's
  // repeated 0123456789. That body is 10 * 100000 = 1000000 bytes, of which 65536 are kept and
  // 4096 printed, leaving the 61440 that the message counts.
  auto digits = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + i % 10));
    return out;
  };
  // The routes differ in what they leave out. Without a title the status has no parentheses after
  // it, without a body the report ends at the status, and with an empty code the body is not taken
  // as a problem but shown as text, trimmed of the spaces around it.
  FakeAPI api(script({
      jsonRoute("POST", "/v1/branches/feature%2Fx:squash-land", 409,
                lit(R"({"title":"Rebase required","status":409,"code":"rebase-required"})"), problem),
      jsonRoute("POST", "/v1/branches/feat:rebase", 409,
                lit(R"({"code":"rebase-required","details":{"branch":"feat","targetRef":"release","targetHead":"t9"},"requestId":"r-1"})"), problem),
      jsonRoute("POST", "/v1/branches/feat:squash-land", 409,
                lit(R"({"title":"Conflict","code":"rebase-conflict","details":{"paths":["/a"]}})"), problem),
      jsonRoute("DELETE", "/v1/branches/feat", 412,
                lit(R"({"title":"Precondition Failed","code":"precondition-failed","details":{"currentHead":"h2","expectedHead":null},"requestId":"r-2"})"), problem),
      jsonRoute("DELETE", "/v1/branches/nodetails", 412,
                lit(R"({"code":"precondition-failed","requestId":"r-3"})"), problem),
      jsonRoute("POST", "/v1/branches/feat/changes", 428,
                lit(R"({"title":"If-Match required","code":"precondition-required"})"), problem),
      jsonRoute("GET", "/v1/branches/other", 422,
                lit(R"({"title":"Bad","code":"validation-failed","details":{"n":1e6}})"), problem),
      jsonRoute("GET", "/v1/branches/wrongtype", 422,
                lit(R"({"title":"Bad","code":"x","status":"422"})"), problem),
      jsonRoute("POST", "/v1/branches", 409, lit("  {\"title\":\"Exists\",\"code\":\"\"}\n"), problem),
      jsonRoute("GET", "/v1/branches/texty", 409, lit(R"({"code":"rebase-conflict"})"), "text/plain"),
      R"({"method":"GET","path":"/v1/branches","status":404})",
      R"({"method":"GET","path":"/v1/branches/teapot","status":418,"reason":"Short And Stout"})",
      jsonRoute("GET", "/v1/branches/loud", 422,
                lit(R"({"title":"\u001b[2JBad\r","code":"x\u009b1m","requestId":"r\u0007"})"), problem),
      R"({"method":"GET","path":"/v1/branches/long","status":500,"body":"0123456789","repeat":100000})",
  }));
  // The advice takes its target from the details when the server gives one: rebase feat ran with
  // the default main, yet the advice says release. Without details it comes from the command, so
  // land feature/x suggests main and the lines about heads are left out. A head that is null or
  // absent prints as unknown. A 412 without details, as for nodetails, gets no explanation, only
  // the status and the request id.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"branch", "land", "feature/x"},
       "api POST /v1/branches/feature%2Fx:squash-land failed: 409 Conflict (Rebase required)\n\n"
       "This branch is not based on the current target head.\n\n"
       "Next: ozt branch rebase feature/x --target-ref main\n"
       "Then: ozt branch land feature/x --target-ref main\n\n"
       "If this branch was created from another content branch, land that parent branch first, "
       "then rebase and land this branch."},
      {{"branch", "rebase", "feat"},
       "api POST /v1/branches/feat:rebase failed: 409 Conflict\n\n"
       "This branch is not based on the current target head.\n"
       "branch base: unknown\ntarget head: t9\n\n"
       "Next: ozt branch rebase feat --target-ref release\n"
       "Then: ozt branch land feat --target-ref release\n\n"
       "If this branch was created from another content branch, land that parent branch first, "
       "then rebase and land this branch.\nrequest id: r-1"},
      {{"branch", "land", "feat"},
       "api POST /v1/branches/feat:squash-land failed: 409 Conflict (Conflict)\n\n"
       "Rebase found path conflicts. Inspect the response details, resolve those content paths, "
       "then retry the rebase."},
      {{"branch", "delete", "feat", "--if-match", "h1"},
       "api DELETE /v1/branches/feat failed: 412 Precondition Failed (Precondition Failed)\n\n"
       "The branch changed since your command was prepared.\ncurrent head: h2\nexpected head: unknown\n"
       "request id: r-2"},
      {{"branch", "delete", "nodetails"},
       "api DELETE /v1/branches/nodetails failed: 412 Precondition Failed\nrequest id: r-3"},
      {{"branch", "changes", "feat", "--if-match", "", "--body", "{}"},
       "api POST /v1/branches/feat/changes failed: 428 Precondition Required (If-Match required)\n\n"
       "This write needs an If-Match value. Run `ozt branch get NAME` and pass the returned `head` "
       "with `--if-match`."},
      {{"branch", "get", "other"},
       "api GET /v1/branches/other failed: 422 Unprocessable Entity (Bad)\ncode: validation-failed"},
      // A problem body that does not decode is reported as text.
      {{"branch", "get", "wrongtype"},
       "api GET /v1/branches/wrongtype failed: 422 Unprocessable Entity: "
       "{\"title\":\"Bad\",\"code\":\"x\",\"status\":\"422\"}"},
      {{"branch", "create", "x"},
       "api POST /v1/branches failed: 409 Conflict: {\"title\":\"Exists\",\"code\":\"\"}"},
      {{"branch", "get", "texty"},
       "api GET /v1/branches/texty failed: 409 Conflict: {\"code\":\"rebase-conflict\"}"},
      {{"branch", "list"}, "api GET /v1/branches failed: 404 Not Found"},
      // The status line's reason phrase as the server sent it.
      {{"branch", "get", "teapot"}, "api GET /v1/branches/teapot failed: 418 Short And Stout"},
      // What the server wrote reaches the terminal escaped, and only its first few KB.
      {{"branch", "get", "loud"},
       "api GET /v1/branches/loud failed: 422 Unprocessable Entity (\\x1b[2JBad\\r)\n"
       "code: x\\u009b1m\nrequest id: r\\x07"},
      {{"branch", "get", "long"},
       "api GET /v1/branches/long failed: 500 Internal Server Error: " + digits(4096) +
           " ... [61440 more bytes]"},  // of the 64 KiB kept of it
  };
  for (const auto& c : cases) {
    auto r = runAPI(api, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    // The newline after the text pins its end, so anything extra on the last line would fail the
    // row.
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error + "\n")) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
  }
}

TEST(BranchCommands, ProblemDetailsInTheirDefaultTextForm) {
  // These bodies come as application/json, the default of jsonRoute, and are still read as
  // problems, unlike a text/plain one.
  FakeAPI api(script({
      jsonRoute("DELETE", "/v1/branches/n", 412,
                lit(R"({"code":"precondition-failed","details":{"currentHead":1e6,"expectedHead":12345.5}})")),
      jsonRoute("DELETE", "/v1/branches/m", 412,
                lit(R"({"code":"precondition-failed","details":{"currentHead":{"b":[1,null],"a":true},"expectedHead":0.00001}})")),
  }));
  auto n = runAPI(api, {"branch", "delete", "n"});
  // Large and very small numbers switch to an exponent of at least two digits, 1e6 to 1e+06 and
  // 0.00001 to 1e-05, while 12345.5 stays as it is.
  EXPECT_THAT(n.err, HasSubstr("current head: 1e+06\nexpected head: 12345.5\n"));
  auto m = runAPI(api, {"branch", "delete", "m"});
  // An object prints as map[...] with its keys sorted, so a comes before b although the server
  // sent b first. A null inside it prints as nil in angle brackets, whereas a head that is itself
  // null prints as unknown.
  EXPECT_THAT(m.err, HasSubstr("current head: map[a:true b:[1 <nil>]]\nexpected head: 1e-05\n"));
}

TEST(BranchCommands, TokenStaysOutOfErrors) {
  // Nothing listens on port 1: a transport error, which names the URL but not the token.
  auto r = RunOzt({"branch", "get", "x", "--api-url", "http://127.0.0.1:1", "--token", kToken});
  EXPECT_EQ(r.exitCode, 1);
  // What follows the colon is the reason the connection failed, which can differ between systems,
  // so the comparison stops before it.
  EXPECT_THAT(r.err, StartsWith("Error: GET \"http://127.0.0.1:1/v1/branches/x\": "));
  EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
}

}  // namespace
}  // namespace ozt::testing
