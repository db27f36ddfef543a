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

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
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

TEST(SafeFolders, BuildClearsOnlyItsOwnOutput) {
  auto link = [](const std::string& from, const std::string& to) {
    return [=](BuildSite& s) { ASSERT_EQ(::symlink(to.c_str(), s.path(from).c_str()), 0); };
  };
  std::vector<Case> cases = {
      {"the site", nullptr, [](BuildSite&, auto&) { return build("."); }, "it is the working directory", {}},
      {"the site, with a slash", nullptr, [](BuildSite&, auto&) { return build("./"); },
       "it is the working directory", {}},
      {"the site, round about", nullptr, [](BuildSite&, auto&) { return build("src/../."); },
       "it is the working directory", {}},
      {"the content tree", nullptr, [](BuildSite&, auto&) { return build(".content"); },
       "it is the content directory", {}},
      {"a folder of pages", nullptr, [](BuildSite&, auto&) { return build(".content/pages"); },
       "it is inside the content directory", {}},
      {"the site's parent", nullptr, [](BuildSite&, auto&) { return build(".."); },
       "it holds the", {}},
      {"the root", nullptr, [](BuildSite&, auto&) { return build("/"); }, "it is the root directory", {}},
      {"the home directory", nullptr, [](BuildSite& s, auto&) { return build(s.root() + "/home"); },
       "it is the home directory", {}},
      {"a file", nullptr, [](BuildSite&, auto&) { return build("notes.txt"); }, "it is not a directory", {}},
      {"a folder of the user's",
       [](BuildSite& s) {
         s.write("public/index.html", "<p>mine</p>");
         s.write("public/manifest.json", R"({"name":"web app"})");
       },
       [](BuildSite&, auto&) { return build("public"); }, "it is not empty and was not written by ozt", {}},
      {"a link to the content tree", link("content-link", ".content"),
       [](BuildSite&, auto&) { return build("content-link"); }, "it is the content directory", {}},
      {"a link to an earlier output is written through",
       [&](BuildSite& s) {
         s.write("../deploy/.ozt-compiled", "");
         s.write("../deploy/routes/stale.json", "{}");
         link("out-link", s.root() + "/deploy")(s);
       },
       [](BuildSite&, auto&) { return build("out-link"); }, "", {"deploy"},
       [](BuildSite& s) {
         EXPECT_TRUE(stdfs::is_symlink(s.path("out-link")));
         EXPECT_TRUE(stdfs::exists(s.root() + "/deploy/manifest.json"));
         EXPECT_FALSE(stdfs::exists(s.root() + "/deploy/routes/stale.json"));
       }},
  };
  runCases(cases);
}

// The output folder is emptied in place: it is neither removed nor made again (its parent
// need not be writable), no holder is made beside it, and a .git in it stays.
TEST(SafeFolders, BuildEmptiesTheOutputInPlaceAndKeepsItsGitFolder) {
  ino_t inode = 0;
  std::vector<Case> cases = {
      {"an earlier output under version control",
       [&](BuildSite& s) {
         s.write("../www/site/.ozt-compiled", "");
         s.write("../www/site/routes/stale.json", "{}");
         s.write("../www/site/.git/HEAD", "ref: refs/heads/main\n");
         inode = inodeOf(s.root() + "/www/site");
       },
       [](BuildSite& s, auto&) { return build(s.root() + "/www/site"); }, "", {"www/site"},
       [&](BuildSite& s) {
         EXPECT_EQ(inodeOf(s.root() + "/www/site"), inode);
         EXPECT_EQ(readFile(s.root() + "/www/site/.git/HEAD"), "ref: refs/heads/main\n");
         EXPECT_TRUE(stdfs::exists(s.root() + "/www/site/manifest.json"));
         EXPECT_FALSE(stdfs::exists(s.root() + "/www/site/routes/stale.json"));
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
      {"a file named as the target", nullptr, pull({"--out", "notes.txt"}), "it is not a directory", {}},
      {"a file named as the target, forced", nullptr, pull({"--out", "notes.txt", "--force"}),
       "it is not a directory", {}},
      {"the site's parent, forced", nullptr, pull({"--out", "..", "--force"}), "it holds the", {}},
      {"an ancestor through the site flag", nullptr,
       [](BuildSite& s, const std::string& api) {
         return std::vector<std::string>{"content", "pull", "--api-url", api, "--force", "-s", s.dir(),
                                         "--out", s.root()};
       },
       "it holds the", {}},
      {"a runtime directory of \"..\"",
       [](BuildSite& s) { s.write(".ozt.yaml", "domain: example.test\ncontent:\n  runtimeDir: ..\n"); },
       pull({"--force"}), "it holds the", {}},
      {"a folder of the user's, forced", [](BuildSite& s) { s.write("docs/readme.md", "mine"); },
       pull({"--out", "docs", "--force"}), "it is not empty and was not written by ozt", {}},
      {"a link to an earlier pull is written through, its .git kept",
       [](BuildSite& s) {
         s.write("../linked-pull/config/site.json", "{\"old\":true}\n");
         s.write("../linked-pull/pages/old.json", "{}\n");
         s.write("../linked-pull/.git/HEAD", "ref: refs/heads/main\n");
         ASSERT_EQ(::symlink((s.root() + "/linked-pull").c_str(), s.path("content-link").c_str()), 0);
       },
       pull({"--out", "content-link", "--force"}), "", {"linked-pull"},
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
  auto answer = [](const std::string& stream) {
    std::string metadata =
        R"({"schema_version":1,"object_type":"workspace","repo_id":"site-1","engine_branch":"ws/1",)"
        R"("expected_engine_head":"sha256:a","target_branch":"main","target_head_at_start":"sha256:b",)"
        R"("projection_type":"paths","baseline_ref":"ozt/baseline","work_ref":"ozt/work",)"
        R"("included_paths":["/a.json"],"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"})";
    std::string body = R"({"metadata":)" + metadata + R"(,"fastImportBase64":")" + storage::Base64Std(stream) + "\"}";
    return R"({"routes":[{"method":"POST","path":"/v1/branches/main/workspaces","status":200,"body":)" + lit(body) +
           "}]}";
  };
  auto earlierWorkspace = [](BuildSite& s) {
    s.write("../ws/.ozt/workspace.json", "{}\n");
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

}  // namespace
}  // namespace ozt::testing
