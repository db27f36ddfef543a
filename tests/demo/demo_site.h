// The demo site (examples/demo-site with the SDK stand-in beside it) copied for one test,
// with its npm packages installed from the committed lock file, and the headless Chromium
// checks of tests/demo/browser run over it. Nothing is written into the checkout.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/context.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/process.h"

namespace ozt::testing {

namespace stdfs = std::filesystem;

// Installs and caches npm packages under the build tree, out of the checkout.
inline stdfs::path TestNodeDir() { return stdfs::path(OZT_BINARY).parent_path() / "test-node"; }

// The environment of every npm and node run: no telemetry, update checks or browser downloads.
inline std::map<std::string, std::string> QuietNodeEnv() {
  return {{"ASTRO_TELEMETRY_DISABLED", "1"},
          {"npm_config_update_notifier", "false"},
          {"npm_config_fund", "false"},
          {"PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD", "1"}};
}

struct NodeRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

inline NodeRun RunCommand(const std::string& program, const std::vector<std::string>& args,
                          const std::string& dir, std::chrono::seconds timeout) {
  process::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.dir = dir;
  cmd.env = process::Environ(QuietNodeEnv());
  Context ctx = Context::Background().WithTimeout(timeout);
  auto r = process::Run(ctx, cmd);
  if (!r) return NodeRun{-1, "", "run failed: " + r.error().text()};
  return NodeRun{r->exitCode, r->stdoutData, r->stderrData};
}

// The browser checks with playwright-core, installed once per build tree under a lock
// (the test cases run as parallel processes).
inline std::string BrowserChecksDir() {
  stdfs::path dir = TestNodeDir() / "demo-browser";
  stdfs::path src = stdfs::path(OZT_SOURCE_DIR) / "tests" / "demo" / "browser";
  stdfs::create_directories(dir);
  // Copied under a temporary name and renamed, so a check starting meanwhile in another test
  // process never reads a half-written script.
  for (const auto& entry : stdfs::directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    stdfs::path tmp = dir / (entry.path().filename().string() + "." + std::to_string(::getpid()) + ".tmp");
    stdfs::copy_file(entry.path(), tmp, stdfs::copy_options::overwrite_existing);
    stdfs::rename(tmp, dir / entry.path().filename());
  }
  auto install = RunCommand(
      "flock",
      {(dir / ".install.lock").string(), "sh", "-c",
       "[ -f node_modules/playwright-core/package.json ] && cmp -s package-lock.json .installed-lock || "
       "{ npm ci --no-audit --no-fund --loglevel=error && cp package-lock.json .installed-lock; }"},
      dir.string(), std::chrono::seconds(300));
  EXPECT_EQ(install.exitCode, 0) << install.out << install.err;
  return dir.string();
}

// A private copy of the demo site in a temporary directory, removed afterwards.
class DemoCopy {
 public:
  DemoCopy() {
    auto dir = fs::TempDir::Create("ozt-demo-");
    EXPECT_TRUE(dir);
    root_ = stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
    auto copy = RunCommand("bash",
                           {std::string(OZT_SOURCE_DIR) + "/tests/demo/prepare-demo.sh", OZT_SOURCE_DIR,
                            (TestNodeDir() / "demo-site-cache").string(), root_},
                           root_, std::chrono::seconds(600));
    EXPECT_EQ(copy.exitCode, 0) << copy.out << copy.err;
  }
  const std::string& root() const { return root_; }
  std::string site() const { return root_ + "/examples/demo-site"; }
  std::string path(const std::string& relative) const { return site() + "/" + relative; }

 private:
  std::string root_;
  std::optional<fs::TempDir> dir_;
};

// Runs a browser check script and returns its JSON answer (null when it printed none).
inline json::Value RunBrowserCheck(const std::string& script, const std::vector<std::string>& args,
                                   std::string* log = nullptr) {
  std::string dir = BrowserChecksDir();
  std::vector<std::string> all = {dir + "/" + script};
  all.insert(all.end(), args.begin(), args.end());
  auto run = RunCommand("node", all, dir, std::chrono::seconds(300));
  if (log != nullptr) *log = "exit " + std::to_string(run.exitCode) + "\n" + run.out + run.err;
  auto parsed = json::Parse(run.out);
  return parsed ? *parsed : json::Value();
}

// Small readers of the checks' JSON answers.
inline const json::Value& Member(const json::Value& v, std::string_view name) {
  static const json::Value null;
  const json::Value* m = v.isObject() ? v.find(name) : nullptr;
  return m != nullptr ? *m : null;
}
inline std::string Text(const json::Value& v, std::string_view name) {
  const json::Value& m = Member(v, name);
  return m.isString() ? m.asString() : "<" + std::string(name) + " absent>";
}
inline double Number(const json::Value& v, std::string_view name) {
  const json::Value& m = Member(v, name);
  return m.isNumber() ? m.asDouble() : -1;
}
inline const json::Array& List(const json::Value& v, std::string_view name) {
  static const json::Array empty;
  const json::Value& m = Member(v, name);
  return m.isArray() ? m.asArray() : empty;
}

}  // namespace ozt::testing
