// Interrupting the commands that replace a folder (content clone --force, build, content
// pull --force): each runs long enough to take seconds and is stopped by SIGINT, SIGTERM or
// SIGKILL at several points of its run. Afterwards the folder holds the previous complete
// state or the new complete one, never a mix, and once the command has run again nothing is
// left beside the folder.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "support/smooth_png.h"
#include "contentbuild/build.h"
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
using Clock = std::chrono::steady_clock;

struct Interrupt {
  int signo;
  double at;  // when, as a share of an uninterrupted run
};

std::string signalName(int signo) {
  return signo == SIGINT ? "INT" : signo == SIGTERM ? "TERM" : "KILL";
}

const std::vector<Interrupt> kInterrupts = {
    {SIGINT, 0.15},  {SIGTERM, 0.45}, {SIGINT, 0.8},  {SIGKILL, 0.1},
    {SIGKILL, 0.35}, {SIGKILL, 0.6},  {SIGKILL, 0.9},
};

// Every entry below `root` (links not followed) as relative path -> bytes, "dir" or "link",
// leaving out paths that start with one of `skip`.
std::map<std::string, std::string> snapshot(const stdfs::path& root,
                                            const std::vector<std::string>& skip = {}) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    bool skipped = false;
    for (const auto& s : skip) skipped = skipped || rel == s || rel.starts_with(s + "/");
    if (skipped) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    out[rel] = it->is_symlink() ? "link" : it->is_directory() ? "dir" : readFile(it->path());
  }
  return out;
}

std::vector<std::string> entries(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string lit(const std::string& s) { return json::Write(json::Value(s)); }

// Runs each interrupt against a command. `reset` runs the command whole to the previous
// state (after it, nothing may be left beside the folder: `besideOk`); `run` starts the long
// run with a signal at a time; `state` names what the folder holds: "old", "new", or what is
// wrong with it.
struct InterruptCase {
  std::function<void()> reset;
  std::function<BackgroundRun(int signo, std::chrono::milliseconds at)> run;
  std::function<std::string()> state;
  std::function<void()> besideOk;
};

void runInterrupts(const InterruptCase& c) {
  c.reset();
  auto start = Clock::now();
  BackgroundRun whole = c.run(0, {});
  auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_EQ(whole.exitCode, 0) << whole.err;
  ASSERT_EQ(c.state(), "new");
  std::cout << "an uninterrupted run took " << duration.count() << " ms\n";
  std::map<std::string, int> outcomes;
  for (const Interrupt& interrupt : kInterrupts) {
    SCOPED_TRACE(fmt::format("SIG{} at {:.0f}% of the run", signalName(interrupt.signo),
                             interrupt.at * 100));
    c.reset();
    c.besideOk();
    ASSERT_EQ(c.state(), "old");
    auto at = std::chrono::milliseconds(static_cast<int64_t>(duration.count() * interrupt.at));
    auto began = Clock::now();
    BackgroundRun run = c.run(interrupt.signo, at);
    std::cout << "SIG" << signalName(interrupt.signo) << " at " << at.count() << " ms, ended after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count()
              << " ms\n";
    std::string state = c.state();
    EXPECT_TRUE(state == "old" || state == "new") << state << "\n" << run.err;
    ++outcomes[state];
    if (run.exitCode == 0) {
      EXPECT_EQ(state, "new");
    } else if (interrupt.signo == SIGKILL) {
      EXPECT_EQ(run.signal, SIGKILL) << run.err;
    } else if (run.signal != interrupt.signo) {
      // Ended by the signal, quietly, with the shell's status for it (also when the new state
      // was in place just before the signal came). Killed by it outright only when it came
      // before the command could take it (a slow start, as under a sanitizer).
      EXPECT_EQ(run.exitCode, 128 + interrupt.signo) << run.err;
    }
  }
  for (const auto& [state, count] : outcomes)
    std::cout << count << " interrupted run(s) left the " << state << " state\n";
  // The interrupts fell inside the runs: most left the previous state.
  EXPECT_GE(outcomes["old"], 4);
  c.reset();
  c.besideOk();
}

// --- content pull ---------------------------------------------------------------------

class PullInterruptTest : public ScratchDirTest {
 protected:
  PullInterruptTest() : ScratchDirTest("ozt-pull-interrupt-") {}
};

TEST_F(PullInterruptTest, APullLeavesThePreviousTreeOrTheNewOneWhole) {
  std::string routes = R"({"routes":[)";
  auto add = [&](const std::string& path, const std::string& body, const std::string& extra = "") {
    routes += (routes.size() > 12 ? "," : "") + std::string(R"({"method":"GET","path":)") +
              lit(path) + R"(,"status":200,"body":)" + lit(body) + extra + "}";
  };
  std::map<std::string, std::string> oldFiles = {{"config/site.json", "{}"},
                                                 {"pages/old.json", R"({"v":1})"}};
  std::map<std::string, std::string> newFiles = {{"config/site.json", R"({"v":2})"}};
  for (int i = 0; i < 1200; ++i)
    newFiles[fmt::format("pages/p{:04}.json", i)] = fmt::format(R"({{"n":{}}})", i);
  for (const auto& [branch, files] : {std::pair{"old", &oldFiles}, {"main", &newFiles}}) {
    std::string listing = R"({"paths":{)";
    bool first = true;
    for (const auto& [path, _] : *files) {
      listing += (first ? "" : ",") + lit("/" + path) + R"(:"x")";
      first = false;
    }
    add(std::string("/v1/content/refs/") + branch + "/tree", listing + "}}");
    for (const auto& [path, body] : *files) {
      add(std::string("/v1/content/refs/") + branch + "/file/" + path, body,
          std::string(branch) == "main" ? R"(,"delayMs":25)" : "");
    }
  }
  FakeAPI api(routes + "]}");
  const stdfs::path out = dir_ / "out";
  auto expected = [](const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> want = {{".git", "dir"},
                                               {".git/HEAD", "ref: refs/heads/deploy\n"}};
    for (const auto& [path, body] : files) {
      std::string dir = stdfs::path(path).parent_path().string();
      want[dir] = "dir";
      auto v = json::Parse(body);
      want[path] = json::Write(*v, {.indent = 2}) + "\n";
    }
    return want;
  };
  const auto oldTree = expected(oldFiles);
  const auto newTree = expected(newFiles);
  auto pull = [&](const std::string& branch, int signo, std::chrono::milliseconds at) {
    return RunOztInterrupted({"content", "pull", "--api-url", api.baseURL(), "--branch", branch,
                              "--out", "out", "--force"},
                             dir_.string(), {}, signo, at);
  };
  runInterrupts({
      .reset =
          [&] {
            auto run = pull("old", 0, {});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // The target is a deploy checkout: its .git stays through everything.
            if (!stdfs::exists(out / ".git")) {
              ASSERT_TRUE(fs::WriteFile(out / ".git/HEAD", "ref: refs/heads/deploy\n"));
            }
          },
      .run = [&](int signo, std::chrono::milliseconds at) { return pull("main", signo, at); },
      .state = [&]() -> std::string {
        auto tree = snapshot(out, {".ozt-pull"});
        if (readFile(out / ".ozt-pull").find(R"("writtenBy":"ozt content pull")") ==
            std::string::npos) {
          return "no pull record";
        }
        if (tree == oldTree) return "old";
        if (tree == newTree) return "new";
        return fmt::format("a mix of {} entries", tree.size());
      },
      .besideOk = [&] { EXPECT_EQ(entries(dir_), std::vector<std::string>{"out"}); },
  });
}

// --- content clone --force ----------------------------------------------------------------

std::string git(const stdfs::path& dir, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt) {
  // No automatic gc: it would go on in the background, in folders the test removes.
  std::vector<std::string> full = {"-c", "gc.auto=0"};
  full.insert(full.end(), args.begin(), args.end());
  process::Command cmd{.program = "git", .args = full, .dir = dir.string()};
  cmd.stdinData = input;
  cmd.env = process::Environ({{"GIT_AUTHOR_NAME", "A"},
                              {"GIT_AUTHOR_EMAIL", "a@localhost"},
                              {"GIT_COMMITTER_NAME", "A"},
                              {"GIT_COMMITTER_EMAIL", "a@localhost"}});
  Context ctx = Context::Background();
  auto r = process::Run(ctx, cmd);
  return r && r->exitCode == 0 ? r->stdoutData
                               : "git failed: " + (r ? r->stderrData : r.error().text());
}

std::string metadataJSON(const std::string& engineBranch, const std::vector<std::string>& paths) {
  std::string list;
  for (const auto& p : paths) list += (list.empty() ? "" : ",") + lit(p);
  return R"({"schema_version":1,"object_type":"workspace","repo_id":"site-1","engine_branch":")" +
         engineBranch +
         R"(","expected_engine_head":"sha256:aaa","target_branch":"main","target_head_at_start":"sha256:bbb",)"
         R"("projection_type":"paths","baseline_ref":"ozt/baseline","work_ref":"ozt/work","included_paths":[)" +
         list + R"(],"created_at":"2024-05-01T08:00:00Z","updated_at":"2024-05-01T08:00:00Z"})";
}

// The fast-import stream of `files` committed on ozt/baseline, made with git.
std::string fastImportStream(const stdfs::path& scratch,
                             const std::map<std::string, std::string>& files) {
  stdfs::create_directories(scratch);
  git(scratch, {"init", "-q"});
  for (const auto& [path, body] : files) EXPECT_TRUE(fs::WriteFile(scratch / path, body));
  git(scratch, {"add", "-A"});
  git(scratch, {"commit", "-q", "-m", "content"});
  git(scratch, {"branch", "-M", "ozt/baseline"});
  return git(scratch, {"fast-export", "ozt/baseline"});
}

class CloneInterruptTest : public ScratchDirTest {
 protected:
  CloneInterruptTest() : ScratchDirTest("ozt-clone-interrupt-") {}
};

TEST_F(CloneInterruptTest, AnInterruptedCloneNeverLosesTheEarlierWorkspace) {
  std::map<std::string, std::string> oldFiles = {{"pages/a.json", "{\"v\":1}\n"},
                                                 {"pages/b.json", "{\"b\":1}\n"}};
  std::map<std::string, std::string> newFiles;
  for (int i = 0; i < 15000; ++i)
    newFiles[fmt::format("pages/p{:05}.json", i)] = fmt::format("{{\"n\":{}}}\n", i);
  auto answer = [&](const std::string& name, const std::map<std::string, std::string>& files) {
    std::vector<std::string> paths;
    for (const auto& [path, _] : files) paths.push_back("/" + path);
    std::string body = R"({"metadata":)" + metadataJSON(name, paths) + R"(,"fastImportBase64":")" +
                       storage::Base64Std(fastImportStream(dir_ / ("fixture-" + name), files)) +
                       "\"}";
    return R"({"method":"POST","path":"/v1/branches/)" + name +
           R"(/workspaces","status":200,"body":)" + lit(body) + "}";
  };
  FakeAPI api(R"({"routes":[)" + answer("old", oldFiles) + "," + answer("new", newFiles) + "]}");
  for (const char* fixture : {"fixture-old", "fixture-new"}) stdfs::remove_all(dir_ / fixture);
  const stdfs::path ws = dir_ / "ws";
  auto clone = [&](const std::string& branch, const std::string& path, int signo,
                   std::chrono::milliseconds at) {
    return RunOztInterrupted(
        {"content", "clone", branch, "ws", "--path", path, "--force", "--api-url", api.baseURL()},
        dir_.string(), {}, signo, at);
  };
  runInterrupts({
      .reset =
          [&] {
            // A fresh earlier workspace each time: one that had held the new content would
            // keep git's objects of it, and the long run would no longer be long.
            ASSERT_TRUE(fs::RemoveAll(ws));
            auto run = clone("old", "/pages/a.json", 0, {});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // Work not yet pushed, and a branch of the user's own in the repository.
            ASSERT_TRUE(fs::WriteFile(ws / "pages/a.json", "{\"v\":\"my edit\"}\n"));
            git(ws, {"branch", "mine", "ozt/baseline"});
          },
      .run =
          [&](int signo, std::chrono::milliseconds at) {
            return clone("new", "/pages/p00000.json", signo, at);
          },
      .state = [&]() -> std::string {
        std::string metadata = readFile(ws / ".ozt/workspace.json");
        if (git(ws, {"branch", "--list", "mine"}).empty())
          return "the repository lost the user's branch";
        if (metadata.find("\"engine_branch\": \"old\"") != std::string::npos) {
          if (readFile(ws / "pages/a.json") != "{\"v\":\"my edit\"}\n")
            return "the old workspace lost its edit";
          if (readFile(ws / "pages/b.json") != "{\"b\":1}\n")
            return "the old workspace lost a file";
          return "old";
        }
        if (metadata.find("\"engine_branch\": \"new\"") != std::string::npos) {
          if (!git(ws, {"status", "--porcelain"}).empty()) return "the new workspace is not clean";
          std::string listed = git(ws, {"ls-files"});
          if (static_cast<size_t>(std::count(listed.begin(), listed.end(), '\n')) !=
              newFiles.size()) {
            return "the new workspace misses files";
          }
          if (readFile(ws / "pages/p14999.json") != "{\"n\":14999}\n")
            return "the new workspace misses a file";
          return "new";
        }
        return "no workspace record";
      },
      .besideOk = [&] { EXPECT_EQ(entries(dir_), std::vector<std::string>{"ws"}); },
  });
}

// --- build ------------------------------------------------------------------------------

// A w x h RGB PNG of smooth content that differs with `seed`.
std::string png(int w, int h, int seed) { return SmoothPng(w, h, seed, seed / 256, seed * 7); }

// The site's pages in `version`: `pages` pages titled "vN page i", each showing one of the
// `images` pictures of this version: the same pictures with bytes of the version after their
// end, which decoders pass over, so each version's stored files are new to the build and
// it has all their image work to do.
void writeVersion(BuildSite& site, int version, int pages, int images) {
  static std::vector<std::string> pictures;
  while (pictures.size() < static_cast<size_t>(images))
    pictures.push_back(png(1600, 1600, static_cast<int>(pictures.size())));
  for (const char* tree :
       {".content/pages", ".content/dam", ".content/fragments", ".content/overlays"}) {
    ASSERT_TRUE(fs::RemoveAll(site.in(tree)));
  }
  for (int i = 0; i < images; ++i) {
    std::string id = fmt::format("img-{}-{}", version, i);
    std::string file = site.in(id + ".png");
    ASSERT_TRUE(fs::WriteFile(file, pictures[i] + "version " + std::to_string(version)));
    site.image(id, id + ".png", file);
    std::string versions = site.in(".content/dam/folders/" + id + "/versions/v1.json");
    std::string record = *fs::ReadFile(versions);
    for (auto [from, to] : {std::pair<std::string, std::string>{"image/jpeg", "image/png"},
                            {"\"width\":24,\"height\":16", "\"width\":1600,\"height\":1600"}}) {
      record.replace(record.find(from), from.size(), to);
    }
    ASSERT_TRUE(fs::WriteFile(versions, record));
    ASSERT_TRUE(fs::RemoveAll(file));
  }
  for (int i = 0; i < pages; ++i) {
    site.writeContent(
        fmt::format("pages/p{:04}/_index.json", i),
        fmt::format(
            R"({{"title":"v{} page {}","status":"published","layout":"Page","regions":{{"main":[)"
            R"({{"id":"hero","component":"Hero","props":{{"title":"t","image":)"
            R"({{"$type":"dam.assetRef","assetId":"img-{}-{}"}}}}}}]}}}})",
            version, i, version, i % images));
  }
}

// "vN" when `out` holds a whole build of version N: its mark names its manifest, every
// payload is there with its digest and title, and every stored file a payload names exists.
std::string builtVersion(const stdfs::path& out, int pages) {
  auto manifest = contentbuild::decodeManifest(readFile(out / "manifest.json"));
  if (!manifest) return "no manifest";
  if (readFile(out / ".ozt-compiled").find("build " + manifest->BuildDigest + "\n") ==
      std::string::npos) {
    return "a mark that does not name the manifest";
  }
  if (manifest->Routes.size() != static_cast<size_t>(pages))
    return fmt::format("{} routes", manifest->Routes.size());
  std::set<std::string> versions;
  static const std::regex kTitle(R"("title": ?"(v[0-9]+) page)");
  static const std::regex kStored(R"(\.corvane-dam/[A-Za-z0-9/._-]+)");
  for (const auto& [slug, route] : manifest->Routes) {
    std::string payload = readFile(out / route.PayloadRef);
    if (contentbuild::digest(payload) != route.Digest)
      return "a payload that does not match the manifest: " + slug;
    std::smatch title;
    if (!std::regex_search(payload, title, kTitle)) return "a payload without its title: " + slug;
    versions.insert(title[1]);
    for (std::sregex_iterator it(payload.begin(), payload.end(), kStored), end; it != end; ++it) {
      if (!stdfs::exists(out / it->str())) return "a payload naming a missing file: " + it->str();
    }
  }
  if (versions.size() != 1) return "payloads of several versions";
  return *versions.begin();
}

TEST(BuildInterrupt, AnInterruptedBuildKeepsThePreviousOutputWhole) {
  constexpr int kPages = 600;
  constexpr int kImages = 96;
  BuildSite site;
  const stdfs::path out = site.root() + "/www";
  int version = 1;
  auto build = [&](int signo, std::chrono::milliseconds at) {
    return RunOztInterrupted({"build", "--skip-code", "--out", out.string()}, site.dir(), {}, signo,
                             at);
  };
  runInterrupts({
      .reset =
          [&] {
            writeVersion(site, 1, kPages, kImages);
            auto run = build(0, {});
            ASSERT_EQ(run.exitCode, 0) << run.err;
            // The output is a deploy checkout: its .git stays through everything.
            if (!stdfs::exists(out / ".git")) {
              ASSERT_TRUE(fs::WriteFile(out / ".git/HEAD", "ref: refs/heads/deploy\n"));
            }
            // Each long run makes new pictures.
            writeVersion(site, ++version, kPages, kImages);
          },
      .run = build,
      .state = [&]() -> std::string {
        if (readFile(out / ".git/HEAD") != "ref: refs/heads/deploy\n")
          return "the output lost its .git";
        std::string built = builtVersion(out, kPages);
        if (built == "v1") return "old";
        if (built == "v" + std::to_string(version)) return "new";
        return built;
      },
      .besideOk =
          [&] {
            EXPECT_EQ(entries(site.root()), (std::vector<std::string>{"site", "www"}));
          },
  });
}

}  // namespace
}  // namespace ozt::testing
