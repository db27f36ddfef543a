// Every command that clears or replaces a folder, run as a user would, with the mistakes a
// user makes (an --out of ".", "..", the content tree, a file, a link) and the settings or
// answers a hostile server or configuration could give. Each case checks, file by file,
// that nothing outside the output the command may write has changed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "fakes/fake_api.h"
#include "integration/background_run.h"
#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "integration/scratch_dir.h"
#include "platform/json.h"
#include "storage/digest.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeAPI;
using ::testing::HasSubstr;

// Every entry below `root` (links not followed) as relative path -> what it is: the bytes of
// a file, "dir", or "link -> target"; paths under `changeable` are left out.
std::map<std::string, std::string> everything(const std::string& root, const std::vector<std::string>& changeable) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    bool skip = false;
    for (const auto& c : changeable) skip = skip || rel == c || rel.starts_with(c + "/");
    if (skip) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      out[rel] = "link -> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = readFile(it->path());
    }
  }
  return out;
}

std::string lit(const std::string& s) { return json::Write(json::Value(s)); }

// A tree of one file, config/site.json, on branch main.
std::string oneFileTree() {
  return R"({"routes":[{"method":"GET","path":"/v1/content/refs/main/tree","status":200,)"
         R"("body":"{\"paths\":{\"/config/site.json\":\"x\"}}"},)"
         R"({"method":"GET","path":"/v1/content/refs/main/file/config/site.json","status":200,"body":"{}"}]})";
}

struct Case {
  std::string name;
  // Extra files and links under the scratch root (the site is at root/site).
  std::function<void(BuildSite&)> setUp;
  // The command line, given the site; it runs in the site directory with HOME at root/home.
  std::function<std::vector<std::string>(BuildSite&, const std::string& api)> args;
  std::string error;  // empty: the command succeeds
  // Paths (relative to the scratch root) the command may change.
  std::vector<std::string> changeable;
  std::function<void(BuildSite&)> check = nullptr;  // more checks after a success
  std::string api = oneFileTree();
};

void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSite site;
    site.write("notes.txt", "mine\n");
    ASSERT_TRUE(fs::MkdirAll(site.root() + "/home/work"));
    std::ofstream(site.root() + "/home/work/draft.txt") << "my draft\n";
    if (c.setUp) c.setUp(site);
    FakeAPI api(c.api);
    std::vector<std::string> changeable = c.changeable;
    changeable.push_back("site/.ozt");  // the registry compile writes here
    const auto before = everything(site.root(), changeable);
    auto run = RunOzt(c.args(site, api.baseURL()),
                      {.env = {{"HOME", site.root() + "/home"}}, .dir = site.dir()});
    if (c.error.empty()) {
      EXPECT_EQ(run.exitCode, 0) << run.err;
      if (c.check) c.check(site);
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_THAT(run.err, ::testing::StartsWith("Error: "));
      EXPECT_THAT(run.err, HasSubstr(c.error)) << run.err;
    }
    EXPECT_EQ(everything(site.root(), changeable), before);
  }
}

std::vector<std::string> build(const std::string& out) { return {"build", "--skip-code", "--out", out}; }

constexpr const char* kOlderMark =
    "This folder is written by ozt build, which empties it on every build.\n";

// A real output of an earlier build at `relative` (to the scratch root).
void earlierOutput(BuildSite& s, const std::string& relative) {
  auto run = RunOzt(build(s.root() + "/" + relative), {.dir = s.dir()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
}

constexpr const char* kPullRecord =
    R"({"writtenBy":"ozt content pull","pullId":"0123456789abcdef0123456789abcdef","ref":"main"})"
    "\n";

TEST(SafeFolders, BuildClearsOnlyItsOwnOutput) {
  auto link = [](const std::string& from, const std::string& to) {
    return [=](BuildSite& s) { ASSERT_EQ(::symlink(to.c_str(), s.path(from).c_str()), 0); };
  };
  std::vector<Case> cases = {
      {"the site",
       nullptr,
       [](BuildSite&, auto&) { return build("."); },
       "it is the working directory",
       {}},
      {"the site, with a slash",
       nullptr,
       [](BuildSite&, auto&) { return build("./"); },
       "it is the working directory",
       {}},
      {"the site, round about",
       nullptr,
       [](BuildSite&, auto&) { return build("src/../."); },
       "it is the working directory",
       {}},
      {"the content tree",
       nullptr,
       [](BuildSite&, auto&) { return build(".content"); },
       "it is the content directory",
       {}},
      {"a folder of pages",
       nullptr,
       [](BuildSite&, auto&) { return build(".content/pages"); },
       "it is inside the content directory",
       {}},
      {"the site's parent",
       nullptr,
       [](BuildSite&, auto&) { return build(".."); },
       "it holds the",
       {}},
      {"the root",
       nullptr,
       [](BuildSite&, auto&) { return build("/"); },
       "it is the root directory",
       {}},
      {"the home directory",
       nullptr,
       [](BuildSite& s, auto&) { return build(s.root() + "/home"); },
       "it is the home directory",
       {}},
      {"a file",
       nullptr,
       [](BuildSite&, auto&) { return build("notes.txt"); },
       "it is not a directory",
       {}},
      {"a folder of the user's",
       [](BuildSite& s) {
         s.write("public/index.html", "<p>mine</p>");
         s.write("public/manifest.json", R"({"name":"web app"})");
       },
       [](BuildSite&, auto&) { return build("public"); },
       "it is not empty and was not written by ozt",
       {}},
      {"a link to the content tree",
       link("content-link", ".content"),
       [](BuildSite&, auto&) { return build("content-link"); },
       "it is the content directory",
       {}},
      {"a lone asset cache",
       [](BuildSite& s) { s.write("public/.corvane-dam/x.webp", "webp"); },
       [](BuildSite&, auto&) { return build("public"); },
       "it is not empty and was not written by ozt",
       {}},
      {"a compiled manifest without the mark",
       [](BuildSite& s) {
         earlierOutput(s, "earlier");
         ASSERT_TRUE(fs::RemoveAll(s.root() + "/earlier/.ozt-compiled"));
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/earlier"); },
       "it is not empty and was not written by ozt",
       {}},
      {"an interrupted output of an older ozt",
       [](BuildSite& s) {
         s.write("../older/.ozt-compiled", kOlderMark);
         s.write("../older/routes/home.json", "{}");
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/older"); },
       "remove it yourself once",
       {}},
      {"a whole output of an older ozt",
       [](BuildSite& s) {
         earlierOutput(s, "older");
         s.write("../older/.ozt-compiled", kOlderMark);
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/older"); },
       "",
       {"older"}},
      {"a folder of another user",
       [](BuildSite& s) {
         earlierOutput(s, "theirs");
         ASSERT_EQ(::chown((s.root() + "/theirs").c_str(), 65534, 65534), 0);
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/theirs"); },
       "it belongs to another user (uid 65534)",
       {}},
      {"a link to an earlier output is written through",
       [&](BuildSite& s) {
         earlierOutput(s, "deploy");
         s.write("../deploy/routes/stale.json", "{}");
         link("out-link", s.root() + "/deploy")(s);
       },
       [](BuildSite&, auto&) { return build("out-link"); },
       "",
       {"deploy"},
       [](BuildSite& s) {
         EXPECT_TRUE(stdfs::is_symlink(s.path("out-link")));
         EXPECT_TRUE(stdfs::exists(s.root() + "/deploy/manifest.json"));
         EXPECT_FALSE(stdfs::exists(s.root() + "/deploy/routes/stale.json"));
       }},
  };
  runCases(cases);
}

// The output is replaced whole by a build made beside it; its .git stays, and nothing is left
// beside it.
TEST(SafeFolders, BuildReplacesTheOutputWholeAndKeepsItsGitFolder) {
  std::vector<Case> cases = {
      {"an earlier output under version control",
       [&](BuildSite& s) {
         ASSERT_TRUE(fs::MkdirAll(s.root() + "/www"));
         earlierOutput(s, "www/site");
         s.write("../www/site/routes/stale.json", "{}");
         s.write("../www/site/.git/HEAD", "ref: refs/heads/main\n");
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/www/site"); },
       "",
       {"www/site"},
       [&](BuildSite& s) {
         EXPECT_EQ(readFile(s.root() + "/www/site/.git/HEAD"), "ref: refs/heads/main\n");
         EXPECT_TRUE(stdfs::exists(s.root() + "/www/site/manifest.json"));
         EXPECT_FALSE(stdfs::exists(s.root() + "/www/site/routes/stale.json"));
         std::vector<std::string> beside;
         for (const auto& e : stdfs::directory_iterator(s.root() + "/www"))
           beside.push_back(e.path().filename());
         EXPECT_EQ(beside, std::vector<std::string>{"site"});
       }},
  };
  runCases(cases);
}

TEST(SafeFolders, PullReplacesOnlyAnEarlierPull) {
  auto pull = [](std::vector<std::string> extra) {
    return [extra](BuildSite&, const std::string& api) {
      std::vector<std::string> args = {"content", "pull", "--api-url", api};
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
  };
  std::vector<Case> cases = {
      {"a file named as the target",
       nullptr,
       pull({"--out", "notes.txt"}),
       "it is not a directory",
       {}},
      {"a file named as the target, forced",
       nullptr,
       pull({"--out", "notes.txt", "--force"}),
       "it is not a directory",
       {}},
      {"the site's parent, forced", nullptr, pull({"--out", "..", "--force"}), "it holds the", {}},
      {"an ancestor through the site flag",
       nullptr,
       [](BuildSite& s, const std::string& api) {
         return std::vector<std::string>{"content", "pull", "--api-url", api, "--force", "-s", s.dir(),
                                         "--out", s.root()};
       },
       "it holds the",
       {}},
      {"a runtime directory of \"..\"",
       [](BuildSite& s) {
         s.write(".ozt.yaml", "domain: example.test\ncontent:\n  runtimeDir: ..\n");
       },
       pull({"--force"}),
       "it holds the",
       {}},
      {"a folder of the user's, forced",
       [](BuildSite& s) { s.write("docs/readme.md", "mine"); },
       pull({"--out", "docs", "--force"}),
       "it is not empty and was not written by ozt",
       {}},
      {"an application repository with uncommitted work, forced",
       [](BuildSite& s) {
         s.write("../app/config/site.json", "{}");
         s.write("../app/src/main.ts", "uncommitted work");
         s.write("../app/.git/HEAD", "ref: refs/heads/main\n");
       },
       [](BuildSite& s, const std::string& api) {
         return std::vector<std::string>{"content",         "pull",   "--api-url", api, "--out",
                                         s.root() + "/app", "--force"};
       },
       "no .ozt-pull record of an earlier pull",
       {}},
      {"a link to an earlier pull is written through, its .git kept",
       [](BuildSite& s) {
         s.write("../linked-pull/.ozt-pull", kPullRecord);
         s.write("../linked-pull/config/site.json", "{\"old\":true}\n");
         s.write("../linked-pull/pages/old.json", "{}\n");
         s.write("../linked-pull/.git/HEAD", "ref: refs/heads/main\n");
         ASSERT_EQ(::symlink((s.root() + "/linked-pull").c_str(), s.path("content-link").c_str()), 0);
       },
       pull({"--out", "content-link", "--force"}),
       "",
       {"linked-pull"},
       [](BuildSite& s) {
         EXPECT_TRUE(stdfs::is_symlink(s.path("content-link")));
         EXPECT_EQ(readFile(s.root() + "/linked-pull/config/site.json"), "{}\n");
         EXPECT_FALSE(stdfs::exists(s.root() + "/linked-pull/pages/old.json"));
         EXPECT_EQ(readFile(s.root() + "/linked-pull/.git/HEAD"), "ref: refs/heads/main\n");
       }},
  };
  runCases(cases);
}

TEST(SafeFolders, CloneClearsOnlyAWorkspaceAndOnlyAfterTheAnswerWasChecked) {
  auto clone = [](BuildSite& s, const std::string& api) {
    return std::vector<std::string>{"content", "clone", "main", s.root() + "/ws", "--path", "/a.json",
                                    "--force", "--api-url", api};
  };
  const std::string metadata =
      R"({"schema_version":1,"object_type":"workspace","repo_id":"site-1","engine_branch":"ws/1",)"
      R"("expected_engine_head":"sha256:a","target_branch":"main","target_head_at_start":"sha256:b",)"
      R"("projection_type":"paths","baseline_ref":"ozt/baseline","work_ref":"ozt/work",)"
      R"("included_paths":["/a.json"],"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"})";
  auto answer = [&](const std::string& stream) {
    std::string body = R"({"metadata":)" + metadata + R"(,"fastImportBase64":")" + storage::Base64Std(stream) + "\"}";
    return R"({"routes":[{"method":"POST","path":"/v1/branches/main/workspaces","status":200,"body":)" + lit(body) +
           "}]}";
  };
  auto earlierWorkspace = [&](BuildSite& s) {
    s.write("../ws/.ozt/workspace.json", metadata);
    s.write("../ws/a.json", "{\"mine\":\"unpushed edit\"}\n");
  };
  const std::string commit =
      "commit refs/heads/ozt/baseline\ncommitter A <a@localhost> 1714557600 +0000\ndata 1\nc\n";
  std::vector<Case> cases = {
      {"the API fails", earlierWorkspace, clone, "api /v1/branches/main/workspaces failed: 500", {},
       nullptr, R"({"routes":[{"method":"POST","path":"/v1/branches/main/workspaces","status":500,"body":"down"}]})"},
      {"a link to the workspace metadata by a zero-padded mode", earlierWorkspace, clone,
       "fast-import stream refused: symbolic link entry", {}, nullptr,
       answer(commit + "M 0120000 inline .ozt\ndata 4\n/tmp\n")},
      {"a folder that is no workspace", [](BuildSite& s) { s.write("../ws/thesis.tex", "mine"); }, clone,
       "it is not empty and was not written by ozt", {}, nullptr, answer(commit + "M 644 inline a.json\ndata 2\n{}\n")},
  };
  runCases(cases);
}

// Another local user who can rename entries in the folder above the output flips the
// output, over and over, with a link to a victim's folder while the command runs: whatever
// the timing, the command acts on the folder it checked (or refuses), and the victim's
// files are never touched.
TEST(SafeFolders, AFolderSwappedForALinkDuringTheCommandNeverLeadsToTheVictim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kAttacker = 65534;  // nobody
  constexpr uid_t kVictim = 4242;
  constexpr int kRounds = 25;
  BuildSite s;
  ASSERT_EQ(::chmod(s.root().c_str(), 0755), 0);
  const std::string race = s.root() + "/race";
  const std::string victim = s.root() + "/victim";
  ASSERT_TRUE(fs::MkdirAll(race));
  ASSERT_EQ(::chmod(race.c_str(), 0777), 0);  // writable by all, no sticky bit
  for (const char* file : {"precious.txt", "routes/mine.json", ".ozt-compiled"}) {
    ASSERT_TRUE(fs::WriteFile(victim + "/" + file, "the victim's\n"));
  }
  for (const auto& e : stdfs::recursive_directory_iterator(victim))
    ASSERT_EQ(::lchown(e.path().c_str(), kVictim, kVictim), 0);
  ASSERT_EQ(::chown(victim.c_str(), kVictim, kVictim), 0);
  const auto victimBefore = everything(victim, {});

  std::vector<std::string> paths = {"/a.json"};
  const std::string stream =
      "blob\nmark :1\ndata 3\n{}\n\ncommit refs/heads/ozt/baseline\nmark :2\n"
      "committer A <a@localhost> 1714557600 +0000\ndata 2\nc\nM 100644 :1 a.json\n\n";
  const std::string metadata =
      R"({"schema_version":1,"object_type":"workspace","repo_id":"site-1","engine_branch":"ws/1",)"
      R"("expected_engine_head":"sha256:a","target_branch":"main","target_head_at_start":"sha256:b",)"
      R"("projection_type":"paths","baseline_ref":"ozt/baseline","work_ref":"ozt/work",)"
      R"("included_paths":["/a.json"],"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"})";
  std::string body = R"({"metadata":)" + metadata + R"(,"fastImportBase64":")" +
                     storage::Base64Std(stream) + "\"}";
  FakeAPI api(
      R"({"routes":[{"method":"POST","path":"/v1/branches/main/workspaces","status":200,"body":)" +
      lit(body) + "}," + oneFileTree().substr(std::string(R"({"routes":[)").size()));

  struct Command {
    std::string name;
    std::vector<std::string> args;
  } commands[] = {
      {"build", build(race + "/target")},
      {"clone",
       {"content", "clone", "main", race + "/target", "--path", "/a.json", "--force", "--api-url",
        api.baseURL()}},
      {"pull",
       {"content", "pull", "--api-url", api.baseURL(), "--out", race + "/target", "--force"}},
  };
  for (const Command& command : commands) {
    SCOPED_TRACE(command.name);
    ASSERT_TRUE(fs::RemoveAll(race + "/target"));
    auto first = RunOzt(command.args, {.dir = s.dir()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string target = race + "/target";
    const std::string aside = race + "/target.real";
    AsOtherUser attacker(kAttacker, [&] {
      for (unsigned n = 0;; ++n) {
        if (::rename(target.c_str(), aside.c_str()) != 0) continue;
        ::symlink(victim.c_str(), target.c_str());
        ::usleep(n % 7 * 300);
        ::unlink(target.c_str());
        ::rename(aside.c_str(), target.c_str());
        ::usleep(n % 5 * 200);
      }
    });
    int losses = 0;
    std::map<std::string, int> outcomes;
    for (int round = 0; round < kRounds; ++round) {
      auto run = RunOzt(command.args, {.dir = s.dir()});
      ++outcomes[run.exitCode == 0 ? "done" : run.err.substr(0, run.err.find('\n')).substr(0, 60)];
      if (everything(victim, {}) != victimBefore) ++losses;
    }
    attacker.stop();
    if (!stdfs::exists(target) || stdfs::is_symlink(target)) {
      stdfs::remove(target);
      stdfs::rename(aside, target);
    }
    for (const auto& [outcome, count] : outcomes)
      std::cout << command.name << ": " << count << " x " << outcome << "\n";
    EXPECT_EQ(losses, 0);
    EXPECT_EQ(everything(victim, {}), victimBefore);
    EXPECT_LT(outcomes["done"], kRounds)
        << "the attacker never got in the way: the race was not run";
  }
}

}  // namespace
}  // namespace ozt::testing
