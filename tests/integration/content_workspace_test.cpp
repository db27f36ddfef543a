// `ozt content clone` and `ozt content push` with real git against the hosted-API stand-in,
// which builds the fast-import stream from a fixture tree with git and records what a push
// submits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "fakes/fake_api.h"
#include "integration/run_ozt.h"
#include "integration/scratch_dir.h"
#include "platform/json.h"
#include "storage/digest.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeAPI;
using ::testing::HasSubstr;
using ::testing::Not;

// Given on the command line by these tests, and then searched for in the workspace files and in
// standard error to show that it is not written there.
constexpr const char* kToken = "tok-5ecret";

// Creates the parent directories first, because an ofstream does not. Opening truncates, so the
// same helper both makes a file and replaces its whole content. Binary mode keeps the bytes as
// given, which the byte comparisons with the clone rely on.
void writeFile(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// Returns standard output alone, with git's trailing newline kept, so expected values end in "\n".
// The exit status is not looked at; callers judge by the text.
std::string git(const stdfs::path& dir, const std::vector<std::string>& args) {
  process::Command cmd{.program = "git", .args = args, .dir = dir.string()};
  Context ctx = Context::Background();
  auto r = process::Run(ctx, cmd);
  return r ? r->stdoutData : "git failed";
}

// The workspace record the stand-in hands out.
std::string metadataJSON(const std::vector<std::string>& paths, const std::string& baseline = "ozt/baseline",
                         const std::string& work = "ozt/work") {
  // Paths are put between quotes without JSON escaping, so they must hold no quote, backslash or
  // control character. {"/a", "/b"} becomes "/a","/b" with the quotes included.
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : ",") + std::string("\"") + p + "\"";
  // The values reappear later in the tests: engine_branch is the branch a push addresses, and
  // expected_engine_head is what clone prints as the head and push sends back. created_at has a
  // fraction and an offset, so a reformatted time would show up as a difference.
  return R"({"schema_version":1,"object_type":"workspace","repo_id":"site-1","engine_branch":"ws/alice-1",)"
         R"("expected_engine_head":"sha256:aaa","target_branch":"main","target_head_at_start":"sha256:bbb",)"
         R"("projection_type":"paths","baseline_ref":")" + baseline + R"(","work_ref":")" + work +
         R"(","included_paths":[)" + list +
         R"(],"created_at":"2024-05-01T10:00:00.5+02:00","updated_at":"2024-05-01T08:00:00Z"})";
}

// Commands run in the scratch directory, so the relative name "ws" in the arguments is dir_ / "ws"
// in the checks. The source tree sits beside it in dir_ / "fixture", which matters to checks that
// list the directory.
class WorkspaceTest : public ScratchDirTest {
 protected:
  WorkspaceTest() : ScratchDirTest("ozt-ws-test-") {}

  // The base URL gets a trailing slash on purpose: the request paths are still expected with a
  // single leading slash, as in "/v1/branches/...". The flags are appended after the caller's
  // arguments.
  OztRun run(const FakeAPI& api, std::vector<std::string> args) {
    args.insert(args.end(), {"--api-url", api.baseURL() + "/", "--token", kToken});
    return RunOzt(args, OztOptions{.dir = dir_.string()});
  }

  // A large page (a one-value edit is smaller as a patch), a small one, navigation data, a
  // page to rename and the site configuration.
  stdfs::path fixture() {
    stdfs::path f = dir_ / "fixture";
    std::string big = "{\n  \"title\": \"Home\",\n  \"blocks\": [";
    // The comma goes before each block except the first. Forty blocks make the whole page much
    // longer than a patch that replaces the title.
    for (int i = 0; i < 40; ++i) big += (i ? "," : "") + std::string("{\"type\":\"text\",\"body\":\"paragraph ") + std::to_string(i) + "\"}";
    big += "]\n}\n";
    writeFile(f / "pages" / "home.json", big);
    writeFile(f / "pages" / "about.json", "{\"t\":\"a\"}\n");
    writeFile(f / "pages" / "old.json", "{\"title\": \"Old page\", \"body\": \"kept\"}\n");
    writeFile(f / "data" / "nav.json", "{\"items\": [1, 2, 3]}\n");
    writeFile(f / "config" / "site.json", "{\"name\": \"Site\"}\n");
    return f;
  }

  std::string workspaceRoute(const stdfs::path& fixtureDir, const std::string& path, const std::string& metadata) {
    return R"({"method":"POST","path":")" + path + R"(","status":200,"headers":{"Content-Type":"application/json"},)"
           R"("fastImportFrom":{"dir":")" + fixtureDir.string() + R"(","branch":"ozt/baseline"},)"
           R"("body":)" + json::Write(json::Value(R"({"metadata":)" + metadata + R"(,"fastImportBase64":"{fastImportBase64}"})")) + "}";
  }
};

// Renamed.json and new.json are not in the fixture. They are listed at clone time because a push
// refuses a changed path outside the included ones, and the round trip creates both later. The
// count of seven is what clone prints.
const std::vector<std::string> kPaths = {"/pages/home.json", "/pages/about.json", "/pages/old.json",
                                         "/pages/renamed.json", "/pages/new.json", "/data/nav.json",
                                         "/config/site.json"};

// Follows one workspace through its life: clone, local edits, a push that sends them, and a second
// push that finds nothing left. The steps build on each other, and the request counts cover the
// whole test, so an added API call shifts the later indexes.
TEST_F(WorkspaceTest, CloneEditPushRoundTrip) {
  stdfs::path fx = fixture();
  // The slash in ws/alice-1 is sent as %2F, which keeps the branch name a single path segment. The
  // head given here, sha256:ccc, must end up in the workspace record after the push.
  std::string submit = R"({"method":"POST","path":"/v1/branches/ws%2Falice-1/workspaces:submit","status":200,)"
                       R"("headers":{"Content-Type":"application/json"},"json":{"commitId":"c-1","branch":"ws/alice-1","head":"sha256:ccc"}})";
  FakeAPI api(R"({"routes":[)" + workspaceRoute(fx, "/v1/branches/feature%2Fx/workspaces", metadataJSON(kPaths)) + "," +
              submit + "]}");
  std::vector<std::string> clone = {"content", "clone", "feature/x", "ws"};
  for (const auto& p : kPaths) clone.insert(clone.end(), {"--path", p});
  auto cloned = run(api, clone);
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  EXPECT_EQ(cloned.out, "workspace: ws\nbranch: ws/alice-1\nhead: sha256:aaa\npaths: 7\n");

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  std::string wantPaths;
  for (const auto& p : kPaths) wantPaths += (wantPaths.empty() ? "" : ",") + ("\"" + p + "\"");
  // Compared as exact text, so both the key order and the order of the --path arguments count. The
  // branch feature/x appears in the URL, while targetRef is main.
  EXPECT_EQ(reqs[0].body, R"({"targetRef":"main","paths":[)" + wantPaths + "]}");

  stdfs::path ws = dir_ / "ws";
  // The checkout is on the work branch; the baseline stays a branch of its own, which the push
  // later moves forward.
  EXPECT_EQ(git(ws, {"rev-parse", "--abbrev-ref", "HEAD"}), "ozt/work\n");
  EXPECT_EQ(git(ws, {"config", "user.name"}), "Keelstone Workspace\n");
  EXPECT_EQ(git(ws, {"config", "user.email"}), "workspace@localhost\n");
  EXPECT_EQ(readFile(fx / "pages" / "home.json"), readFile(ws / "pages" / "home.json"));
  // Excluding .ozt/ keeps the workspace record out of git's untracked files, where it would
  // otherwise look like an edit.
  EXPECT_TRUE(readFile(ws / ".git" / "info" / "exclude").ends_with("\n.ozt/\n"));
  std::string metadata = readFile(ws / ".ozt" / "workspace.json");
  EXPECT_THAT(metadata, HasSubstr("{\n  \"schema_version\": 1,\n  \"object_type\": \"workspace\",\n"));
  // Both times are kept character for character, including the .5 and the +02:00, rather than
  // converted to one form.
  EXPECT_THAT(metadata, HasSubstr("\"created_at\": \"2024-05-01T10:00:00.5+02:00\",\n  \"updated_at\": \"2024-05-01T08:00:00Z\"\n}\n"));
  // The token goes to the API only.
  EXPECT_THAT(readFile(ws / ".git" / "config"), Not(HasSubstr(kToken)));
  EXPECT_THAT(metadata, Not(HasSubstr(kToken)));
  EXPECT_THAT(cloned.err, Not(HasSubstr(kToken)));

  // The edits: one value in the big page, most of the small one, a re-indent only, a new
  // page, a deleted file and a rename.
  std::string home = readFile(ws / "pages" / "home.json");
  // Six is the length of "Home" with its quotes. The first match is the title, since the blocks
  // hold only "paragraph N" texts.
  home.replace(home.find("\"Home\""), 6, "\"Start\"");
  writeFile(ws / "pages" / "home.json", home);
  writeFile(ws / "pages" / "about.json", "{\"t\":\"about us\",\"n\":12345678901234567890}\n");
  // Changes the bytes but not the value: new indentation, and 3 written as 3.0. The push is
  // expected to leave this file out.
  writeFile(ws / "data" / "nav.json", "{\n    \"items\": [1, 2, 3.0]\n}\n");
  writeFile(ws / "pages" / "new.json", "{\"title\": \"<New>\"}\n");
  stdfs::remove(ws / "config" / "site.json");
  // Unlike the other edits, which stay in the working tree, git mv also stages its change, so the
  // push has to see staged and unstaged edits alike.
  git(ws, {"mv", "pages/old.json", "pages/renamed.json"});

  auto pushed = run(api, {"content", "push", "ws"});
  ASSERT_EQ(pushed.exitCode, 0) << pushed.err;
  EXPECT_EQ(pushed.out, "pushed: c-1\nbranch: ws/alice-1\n");
  reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].path, "/v1/branches/ws%2Falice-1/workspaces:submit");
  auto body = json::Parse(reqs[1].body);
  ASSERT_TRUE(body) << reqs[1].body;
  EXPECT_EQ(body->find("metadata")->find("expected_engine_head")->asString(), "sha256:aaa");
  // Keyed by path so that the order of the changes in the request does not matter.
  std::map<std::string, std::string> changes;
  for (const auto& c : body->find("changes")->asArray()) {
    // Literal number style keeps 12345678901234567890 digit for digit; a double could not hold it
    // exactly. Writing the parsed value again sorts the keys, so "t","n" in the file is "n","t" in
    // the expected text, and the order actually sent is checked on the raw body further down.
    changes[c.find("path")->asString()] = json::Write(c, {.numbers = json::NumberStyle::Literal});
  }
  // The whole map is compared, so an unexpected entry fails too. There is none for /data/nav.json,
  // whose value did not change. The title edit travels as a patch, while about.json, mostly
  // rewritten, travels as a full value.
  EXPECT_EQ(changes, (std::map<std::string, std::string>{
                         {"/config/site.json", R"({"op":"delete","path":"/config/site.json"})"},
                         {"/pages/about.json", R"({"op":"upsert","path":"/pages/about.json","value":{"n":12345678901234567890,"t":"about us"}})"},
                         {"/pages/home.json", R"({"op":"patch","patch":[{"op":"replace","path":"/title","value":"Start"}],"path":"/pages/home.json"})"},
                         {"/pages/new.json", R"({"op":"upsert","path":"/pages/new.json","value":{"title":"\u003cNew\u003e"}})"},
                         {"/pages/renamed.json", R"({"op":"upsert","path":"/pages/renamed.json","value":{"body":"kept","title":"Old page"}})"},
                     }));
  // The upsert's value goes out as the file's own compact text, numbers as written.
  EXPECT_THAT(reqs[1].body, HasSubstr(R"("value":{"t":"about us","n":12345678901234567890})"));
  // The head from the submit answer replaces sha256:aaa, so a later push states the head that this
  // one produced.
  EXPECT_THAT(readFile(ws / ".ozt" / "workspace.json"), HasSubstr("\"expected_engine_head\": \"sha256:ccc\""));
  EXPECT_THAT(readFile(ws / ".ozt" / "workspace.json"), Not(HasSubstr("\"updated_at\": \"2024-05-01T08:00:00Z\"")));
  EXPECT_EQ(git(ws, {"log", "-1", "--format=%s"}), "Submit OZT workspace changes\n");
  // After a successful push the baseline is at the new commit, so later edits are measured from
  // what was sent.
  EXPECT_EQ(git(ws, {"rev-parse", "ozt/baseline"}), git(ws, {"rev-parse", "HEAD"}));

  // Everything sent is committed: a second push has nothing to send (the re-indented file
  // still differs in form only).
  auto again = run(api, {"content", "push", "ws"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_THAT(again.err, HasSubstr("Error: workspace has no changes\n"));
  EXPECT_EQ(api.requests().size(), 2u);
}

// Three pushes fail at successive stages: the path scope, the JSON check, then the server's own
// refusal. Each bad edit is undone or overwritten before the next push, or its error would come up
// again and hide the stage being tested.
TEST_F(WorkspaceTest, PushStopsBeforeSendingOnBadEdits) {
  stdfs::path fx = fixture();
  FakeAPI api(R"({"routes":[)" + workspaceRoute(fx, "/v1/branches/main/workspaces", metadataJSON({"/pages/about.json"})) +
              R"(,{"method":"POST","path":"/v1/branches/ws%2Falice-1/workspaces:submit","status":409,)"
              R"("headers":{"Content-Type":"application/json"},"body":" {\"code\":\"precondition-failed\",\"title\":\"Stale\"}\n"}]})");
  auto cloned = run(api, {"content", "clone", "main", "ws", "--path", "/pages/about.json"});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  stdfs::path ws = dir_ / "ws";

  // Lies beside an included file but is not itself included, as an editor's backup copy would be.
  // The scope is matched on the full path, not on the folder or a prefix.
  writeFile(ws / "pages" / "about.json~", "{}");
  auto outside = run(api, {"content", "push", "ws"});
  EXPECT_THAT(outside.err, HasSubstr("Error: workspace changed path outside included scope: /pages/about.json~\n"));
  stdfs::remove(ws / "pages" / "about.json~");

  writeFile(ws / "pages" / "about.json", "{\"t\": ");
  auto invalid = run(api, {"content", "push", "ws"});
  EXPECT_THAT(invalid.err, HasSubstr("Error: changed file is not valid JSON: /pages/about.json\n"));
  EXPECT_EQ(api.requests().size(), 1u);  // nothing was sent

  // Valid and in scope, so this push reaches the server and gets the 409.
  writeFile(ws / "pages" / "about.json", "{\"t\": \"b\"}");
  auto refused = run(api, {"content", "push", "ws"});
  EXPECT_EQ(refused.exitCode, 1);
  // The route's body starts with a space and ends with a newline; the message shows it trimmed,
  // followed by a single newline.
  EXPECT_THAT(refused.err, HasSubstr("Error: api /v1/branches/ws%2Falice-1/workspaces:submit failed: 409 Conflict: "
                                     "{\"code\":\"precondition-failed\",\"title\":\"Stale\"}\n"));
  // Nothing was committed: the edit is still pending.
  EXPECT_THAT(git(ws, {"status", "--porcelain"}), HasSubstr("pages/about.json"));

  auto nonEmpty = run(api, {"content", "clone", "main", "ws", "--path", "/pages/about.json"});
  EXPECT_THAT(nonEmpty.err, HasSubstr("Error: workspace directory already exists: ws\n"));
  // --force on "." would empty the working directory.
  auto dot = RunOzt({"content", "clone", "main", ".", "--path", "/pages/about.json", "--force", "--api-url",
                     api.baseURL(), "--token", kToken},
                    OztOptions{.dir = ws.string()});
  EXPECT_THAT(dot.err, HasSubstr("Error: refusing to clear workspace directory . (" + ws.string() +
                                 "): it is the working directory"));
  EXPECT_TRUE(stdfs::exists(ws / ".ozt" / "workspace.json"));
  auto twoArgs = RunOzt({"content", "push", "a", "b"});
  EXPECT_THAT(twoArgs.err, HasSubstr("Error: accepts at most 1 arg(s), received 2\n"));
}

// A clone into an empty folder fills that folder (it may be a shell's working directory),
// and leaves nothing beside it.
TEST_F(WorkspaceTest, ACloneIntoAnEmptyFolderKeepsTheFolder) {
  stdfs::path fx = fixture();
  FakeAPI api(
      R"({"routes":[)" +
      workspaceRoute(fx, "/v1/branches/main/workspaces", metadataJSON({"/pages/about.json"})) +
      "]}");
  stdfs::path ws = dir_ / "empty";
  stdfs::create_directories(ws);
  struct stat before {};
  ASSERT_EQ(::stat(ws.c_str(), &before), 0);
  auto cloned = RunOzt({"content", "clone", "main", ".", "--path", "/pages/about.json", "--api-url",
                        api.baseURL(), "--token", kToken},
                       OztOptions{.dir = ws.string()});
  ASSERT_EQ(cloned.exitCode, 0) << cloned.err;
  struct stat after {};
  ASSERT_EQ(::stat(ws.c_str(), &after), 0);
  // The same inode number means the directory itself was kept. Removing it and moving a new one
  // into its place would leave a shell standing in a deleted directory.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(readFile(ws / "pages" / "about.json"), readFile(fx / "pages" / "about.json"));
  EXPECT_EQ(git(ws, {"rev-parse", "--abbrev-ref", "HEAD"}), "ozt/work\n");
  EXPECT_TRUE(stdfs::exists(ws / ".ozt" / "workspace.json"));
  std::vector<std::string> beside;
  for (const auto& e : stdfs::directory_iterator(dir_))
    beside.push_back(e.path().filename().string());
  std::sort(beside.begin(), beside.end());
  // The fixture is this test's own source tree; another name here would be a leftover of the
  // clone.
  EXPECT_EQ(beside, (std::vector<std::string>{"empty", "fixture"}));
}

// A workspace answer whose stream or refs would make git write outside the workspace, run
// anything, or take a ref for an option is refused before git sees it.
TEST_F(WorkspaceTest, HostileWorkspaceAnswersAreRefused) {
  // Builds a small stream in which the given file lines are the part that varies. The data counts
  // are byte lengths and must match: "{}\n" is 3 and "c\n" is 2. Mark :1 is the blob that the M
  // lines refer to.
  auto commit = [](const std::string& files) {
    return "blob\nmark :1\ndata 3\n{}\n\ncommit refs/heads/ozt/baseline\nmark :2\n"
           "committer A <a@localhost> 1714557600 +0000\ndata 2\nc\n" + files + "\n";
  };
  struct Case {
    std::string stream, baseline, work, want;
  };
  // Each case spoils one thing, the stream or one of the two refs, and keeps the rest ordinary, so
  // the expected message shows which check refused it. In the link entry, "data 4" is the length
  // of "/tmp".
  std::vector<Case> cases = {
      {commit("M 100644 :1 ../escape.json\n"), "ozt/baseline", "ozt/work",
       "fast-import stream refused: "},
      {commit("M 100644 :1 .git/hooks/post-checkout\n"), "ozt/baseline", "ozt/work",
       "fast-import stream refused: "},
      {commit("M 100644 :1 pages/.Corvane-Dam/x.webp\n"), "ozt/baseline", "ozt/work",
       "fast-import stream refused: a name ozt keeps for its own marks"},
      {commit("M 120000 inline pages\ndata 4\n/tmp\n"), "ozt/baseline", "ozt/work",
       "fast-import stream refused: symbolic link entry"},
      {"feature export-marks=" + (dir_ / "marks").string() + "\n" + commit("M 100644 :1 a.json\n"),
       "ozt/baseline", "ozt/work", "fast-import stream refused: feature"},
      {commit("M 100644 :1 a.json\n"), "--upload-pack=touch " + (dir_ / "pwned").string(),
       "ozt/work", "invalid baseline_ref"},
      {commit("M 100644 :1 a.json\n"), "ozt/baseline", "-f", "invalid work_ref"},
      {commit("M 100644 :1 a.json\n"), "", "ozt/work", "invalid baseline_ref"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " / " + c.baseline);
    // Base64 lets the stream's newlines sit in the JSON string without escaping. The stream is
    // written by hand here instead of being built from a fixture tree.
    std::string answer = R"({"metadata":)" + metadataJSON({"/a.json"}, c.baseline, c.work) +
                         R"(,"fastImportBase64":")" + storage::Base64Std(c.stream) + "\"}";
    FakeAPI api(R"({"routes":[{"method":"POST","path":"/v1/branches/main/workspaces","status":200,"body":)" +
                json::Write(json::Value(answer)) + "}]}");
    auto cloned = run(api, {"content", "clone", "main", "ws", "--path", "/a.json", "--force"});
    EXPECT_EQ(cloned.exitCode, 1);
    EXPECT_THAT(cloned.err, HasSubstr(c.want));
    // No workspace may remain after a refusal, which also lets the next case start without one.
    EXPECT_FALSE(stdfs::exists(dir_ / "ws"));
    // Where the entry "../escape.json" would land if it were resolved from dir_ / "ws". The two
    // checks below look for the files that the export-marks line and the --upload-pack value would
    // create.
    EXPECT_FALSE(stdfs::exists(dir_ / "escape.json"));
    EXPECT_FALSE(stdfs::exists(dir_ / "marks"));
    EXPECT_FALSE(stdfs::exists(dir_ / "pwned"));
  }
}

}  // namespace
}  // namespace ozt::testing
