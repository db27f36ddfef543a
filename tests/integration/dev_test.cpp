// `ozt dev` run as a process: real npm runs the site's dev script, which reports the
// environment and arguments it got; a real WebSocket client sees the refresh message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>

#include "devserver/dev_test_support.h"
#include "integration/frontend_site.h"
#include "integration/run_ozt.h"
#include "platform/json.h"

namespace ozt::testing {
namespace {

using devserver::testing::Eventually;
using devserver::testing::FreePort;
using devserver::testing::PortHolder;
using devserver::testing::WSClient;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The dev script: writes what it got to dev-run.json; holds while a "hold" file exists until
// a "release" file appears; exits with the status in "exit-code" when there is one; ends
// cleanly on SIGINT and SIGTERM when a "trap" file exists, as some dev servers do.
constexpr const char* kDevScript = R"JS(
import fs from "node:fs";
if (fs.existsSync("trap")) for (const s of ["SIGINT", "SIGTERM"]) process.on(s, () => process.exit(0));
const pick = (n) => process.env[n] ?? null;
fs.writeFileSync("dev-run.json.tmp", JSON.stringify({ argv: process.argv.slice(2), pid: process.pid,
  contentRoot: pick("OZT_CONTENT_ROOT"), wsPort: pick("OZT_DEV_WS_PORT"),
  nextPort: pick("NEXT_PUBLIC_OZT_DEV_WS_PORT") }));
fs.renameSync("dev-run.json.tmp", "dev-run.json");
const code = fs.existsSync("exit-code") ? Number(fs.readFileSync("exit-code", "utf8")) : 0;
if (fs.existsSync("hold")) {
  setInterval(() => { if (fs.existsSync("release")) process.exit(code); }, 20);
} else {
  process.exit(code);
}
)JS";

// Whether the process exists and has not ended; an orphan that ended may stay a zombie
// here, where nothing reaps it.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.substr(paren + 2, 1) != "Z";
}

class DevCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_.manifest("astro");
    site_.registrySources();
    site_.write(".ozt/registry.json", R"({"manifestVersion":"1","components":[]})");
    site_.write("package.json", R"({"name":"dev-site","version":"1.0.0","private":true,
      "scripts":{"dev":"node dev.mjs"}})");
    site_.write("dev.mjs", kDevScript);
  }
  OztRun dev(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    args.insert(args.begin(), {"dev", "--site-dir", site_.site()});
    env["npm_config_update_notifier"] = "false";
    return RunOzt(args, OztOptions{.env = env});
  }
  json::Value devRun() {
    auto text = fs::ReadFile(site_.path("dev-run.json"));
    if (!text) return json::Value();
    auto parsed = json::Parse(*text);
    return parsed ? *parsed : json::Value();
  }
  std::string field(const json::Value& v, const char* name) {
    const json::Value* f = v.find(name);
    return f != nullptr && f->isString() ? f->asString() : "<absent>";
  }
  FrontendSite site_;
};

TEST_F(DevCommandTest, GivesNPMTheContentRootAndTheBoundPort) {
  int port = FreePort();
  auto run = dev({"--port", "5173", "extra-arg"}, {{"OZT_DEV_WS_PORT", std::to_string(port)}});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith(fmt::format("dev refresh websocket listening on port {}\n"
                                              "starting astro dev server in {}\n",
                                              port, site_.site())));
  auto got = devRun();
  EXPECT_EQ(field(got, "contentRoot"), site_.site() + "/.content");
  EXPECT_EQ(field(got, "wsPort"), std::to_string(port));
  EXPECT_EQ(field(got, "nextPort"), std::to_string(port));
  ASSERT_NE(got.find("argv"), nullptr);
  EXPECT_EQ(json::Write(*got.find("argv")), R"(["--port","5173"])");
}

TEST_F(DevCommandTest, PortZeroTurnsRefreshOffButStillTellsTheFramework) {
  // A content tree beside the site is the one the framework is told about.
  ASSERT_TRUE(fs::MkdirAll(site_.root() + "/.content"));
  for (auto [args, env] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{}, {{"OZT_DEV_WS_PORT", " 0 "}}}, {{"--ws-port", "0"}, {}}}) {
    auto run = dev(args, env);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.out, StartsWith("starting astro dev server in " + site_.site() + "\n"));
    EXPECT_THAT(run.out, Not(HasSubstr("listening")));
    auto got = devRun();
    EXPECT_EQ(field(got, "wsPort"), "0");
    EXPECT_EQ(field(got, "nextPort"), "0");
    EXPECT_EQ(field(got, "contentRoot"), site_.root() + "/.content");
    EXPECT_EQ(json::Write(*got.find("argv")), "[]");
  }
}

TEST_F(DevCommandTest, ATakenPortFallsBackOnlyWhenNobodyAskedForIt) {
  PortHolder held(24680);  // if something else holds it already, so much the better
  (void)held;

  auto fallback = dev({});
  ASSERT_EQ(fallback.exitCode, 0) << fallback.err;
  int printed = 0;
  ASSERT_EQ(std::sscanf(fallback.out.c_str(), "dev refresh websocket listening on port %d", &printed), 1)
      << fallback.out;
  EXPECT_GT(printed, 24680);
  EXPECT_LE(printed, 24690);
  EXPECT_EQ(field(devRun(), "wsPort"), std::to_string(printed));

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case strict[] = {
      {"flag", {"--ws-port", "24680"}, {}},
      {"variable that is not a number", {}, {{"OZT_DEV_WS_PORT", "abc"}}},
      {"variable naming the port", {}, {{"OZT_DEV_WS_PORT", "24680"}}},
  };
  for (const auto& c : strict) {
    ASSERT_TRUE(fs::RemoveAll(site_.path("dev-run.json")));
    auto run = dev(c.args, c.env);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_THAT(run.err, HasSubstr("Error: start dev refresh websocket on port 24680: listen tcp 127.0.0.1:24680: "))
        << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_FALSE(fs::stdfs::exists(site_.path("dev-run.json"))) << c.name << ": npm ran";
  }
}

TEST_F(DevCommandTest, ReturnsNPMsFailure) {
  site_.write("exit-code", "3");
  auto run = dev({}, {{"OZT_DEV_WS_PORT", "0"}});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: npm [run dev]: exit status 3\n"));
}

TEST_F(DevCommandTest, ABrowserHearsOfAContentChangeWhileTheDevServerRuns) {
  site_.write(".content/pages/home.json", R"({"title":"Home"})");
  site_.write("hold", "");
  int port = FreePort();
  OztRun run;
  std::thread ozt([&] { run = dev({"--ws-port", std::to_string(port)}); });
  ASSERT_TRUE(Eventually([&] { return fs::stdfs::exists(site_.path("dev-run.json")); },
                         std::chrono::seconds(60)));
  std::string ready = site_.root() + "/client-ready";
  WSClient browser(fmt::format("ws://127.0.0.1:{}/ozt-dev", port), 1, std::chrono::seconds(30), ready);
  bool opened = Eventually([&] { return fs::stdfs::exists(ready); }, std::chrono::seconds(30));
  EXPECT_TRUE(opened);
  if (opened) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    site_.write(".content/pages/home.json", R"({"title":"Home, edited"})");
  }
  std::string seen = browser.wait();
  site_.write("release", "");
  ozt.join();
  EXPECT_EQ(seen, "open\nmessage text {\"type\":\"content-updated\"}\n");
  EXPECT_EQ(run.exitCode, 0) << run.err;
  // The server went down with the command.
  EXPECT_EQ(devserver::testing::Dial(port), -1);
}

TEST_F(DevCommandTest, InterruptEndsNPMAndTheCommandQuietly) {
  // A shell's status for a command that the signal ended; nothing on standard error. The
  // same when the dev server traps the signal and ends cleanly.
  struct Case {
    std::string signal;
    int status;
    bool trap;
  };
  for (auto [signal, status, trap] : {Case{"INT", 130, false}, Case{"TERM", 143, false},
                                      Case{"INT", 130, true}}) {
    ASSERT_TRUE(fs::RemoveAll(site_.path("dev-run.json")));
    if (trap) site_.write("trap", "");
    site_.write("hold", "");
    int port = FreePort();
    std::string script = fmt::format(
        // setsid gives ozt a process group of its own, which then gets the signal the way a
        // terminal's Ctrl-C reaches the foreground group: ozt, npm and the script.
        "setsid \"$OZT\" dev --site-dir \"$SITE\" --ws-port {} >/dev/null 2>err.txt & pid=$!; "
        "while [ ! -f \"$SITE/dev-run.json\" ]; do sleep 0.05; done; "
        "kill -{} -$pid; wait $pid; echo \"rc=$?\"",
        port, signal);
    process::Command sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    sh.dir = site_.root();
    sh.env = process::Environ({{"OZT", OZT_BINARY}, {"SITE", site_.site()},
                               {"npm_config_update_notifier", "false"}});
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(90));
    auto r = process::Run(ctx, sh);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdoutData, "rc=" + std::to_string(status) + "\n") << signal << (trap ? " trapped" : "");
    auto err = fs::ReadFile(site_.root() + "/err.txt");
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "") << signal << (trap ? " trapped" : "");
    // The dev script is gone, and so is the refresh server.
    json::Value got = devRun();
    const json::Value* pid = got.find("pid");
    ASSERT_NE(pid, nullptr);
    EXPECT_TRUE(Eventually([&] { return !Running(static_cast<pid_t>(pid->asDouble())); }));
    EXPECT_EQ(devserver::testing::Dial(port), -1);
  }
}

// Ending ozt alone, as a service manager or a closed terminal does, ends what npm started
// too, and nothing keeps the refresh port bound afterwards.
TEST_F(DevCommandTest, TerminationEndsTheFrameworksServerAndFreesThePort) {
  struct Case {
    const char* signal;
    const char* rc;  // 128 + the signal
  };
  for (const Case& c : {Case{"TERM", "rc=143\n"}, Case{"HUP", "rc=129\n"}}) {
    const char* signal = c.signal;
    SCOPED_TRACE(signal);
    site_.write("hold", "");
    site_.remove("dev-run.json");
    int port = FreePort();
    std::string script = fmt::format(
        "\"$OZT\" dev --site-dir \"$SITE\" --ws-port {} >/dev/null 2>err.txt & pid=$!; "
        "while [ ! -f \"$SITE/dev-run.json\" ]; do sleep 0.05; done; "
        "kill -{} $pid; wait $pid; echo \"rc=$?\"",
        port, signal);
    process::Command sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    sh.dir = site_.root();
    sh.env = process::Environ({{"OZT", OZT_BINARY}, {"SITE", site_.site()},
                               {"npm_config_update_notifier", "false"}});
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(90));
    auto r = process::Run(ctx, sh);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdoutData, c.rc);
    json::Value got = devRun();
    const json::Value* pid = got.find("pid");
    ASSERT_NE(pid, nullptr);
    pid_t script_pid = static_cast<pid_t>(pid->asDouble());
    EXPECT_TRUE(Eventually([&] { return !Running(script_pid); })) << "dev script survived";
    if (Running(script_pid)) ::kill(script_pid, SIGKILL);
    EXPECT_EQ(devserver::testing::Dial(port), -1);
  }
}

// Under a descriptor limit far below the browsers that try to connect, ozt dev keeps
// running and serving: the excess waits or is turned away, and once browsers leave, new
// ones get in.
TEST_F(DevCommandTest, RunsOnWhenBrowsersExceedTheDescriptorLimit) {
  site_.write("hold", "");
  int port = FreePort();
  std::string script = fmt::format(
      "ulimit -n 64; exec \"$OZT\" dev --site-dir \"$SITE\" --ws-port {} >/dev/null 2>err.txt",
      port);
  std::thread ozt([&] {
    process::Command sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    sh.dir = site_.root();
    sh.env = process::Environ({{"OZT", OZT_BINARY}, {"SITE", site_.site()},
                               {"npm_config_update_notifier", "false"}});
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(90));
    (void)process::Run(ctx, sh);
  });
  ASSERT_TRUE(Eventually([&] { return devRun().find("pid") != nullptr; }, std::chrono::seconds(30)));
  std::vector<int> browsers;
  for (int i = 0; i < 120; ++i) {
    int fd = devserver::testing::Dial(port);
    if (fd < 0) continue;
    devserver::testing::SendAll(fd, devserver::testing::HandshakeRequest());
    browsers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int fd : browsers) ::close(fd);
  // Still there, and serving a new browser.
  int fresh = -1;
  EXPECT_TRUE(Eventually([&] {
    fresh = devserver::testing::OpenWebSocket(port);
    return fresh >= 0;
  }));
  if (fresh >= 0) ::close(fresh);
  site_.write("release", "");
  ozt.join();
  auto err = fs::ReadFile(site_.root() + "/err.txt");
  ASSERT_TRUE(err);
#if defined(__SANITIZE_ADDRESS__)
  // UBSan reads an object through a pipe before checking its type; out of descriptors, as
  // ozt is here on purpose, the read fails and UBSan reports an object it could not read.
  // Those reports are about the probe, not about ozt.
  static const std::regex unreadable(
      "[^\n]*runtime error: member (call on|access within) address [^\n]*\n"
      "[^\n]*note: object has invalid vptr\n<memory cannot be printed>\n");
  *err = std::regex_replace(*err, unreadable, "");
#endif
  EXPECT_EQ(*err, "");
}

// At a terminal the framework's server reads the keyboard (its group holds the terminal
// while it runs, so it is not stopped for reading it), and Ctrl-C there ends it and ozt.
TEST_F(DevCommandTest, AtATerminalTheFrameworkReadsKeysAndCtrlCEndsEverything) {
  if (process::LookPath("script").has_value() == false) GTEST_SKIP() << "no script(1)";
  site_.write("package.json", R"({"name":"dev-site","version":"1.0.0","private":true,
    "scripts":{"dev":"node keys.mjs"}})");
  site_.write("keys.mjs", R"JS(
import fs from "node:fs";
fs.writeFileSync("keys-pid", String(process.pid));
process.stdin.on("data", (d) => fs.appendFileSync("keys.txt", d));
setInterval(() => {}, 1000);
)JS");
  std::string script =
      // Waits are bounded: whatever happens, the Ctrl-C is typed.
      "(i=0; while [ ! -f \"$SITE/keys-pid\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; "
      "sleep 0.5; printf 'hello\\r'; "
      "i=0; while [ ! -f \"$SITE/keys.txt\" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i+1)); done; "
      "printf '\\003'; sleep 3) | "
      "script -qec '\"$OZT\" dev --site-dir \"$SITE\" --ws-port 0' /dev/null >/dev/null; "
      "echo done";
  process::Command sh;
  sh.program = "sh";
  sh.args = {"-c", script};
  sh.dir = site_.root();
  sh.env = process::Environ({{"OZT", OZT_BINARY}, {"SITE", site_.site()},
                             {"npm_config_update_notifier", "false"}});
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto r = process::Run(ctx, sh);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdoutData, "done\n");
  auto keys = fs::ReadFile(site_.path("keys.txt"));
  ASSERT_TRUE(keys);
  EXPECT_THAT(*keys, HasSubstr("hello"));
  auto pidText = fs::ReadFile(site_.path("keys-pid"));
  ASSERT_TRUE(pidText);
  pid_t pid = static_cast<pid_t>(std::stol(*pidText));
  EXPECT_TRUE(Eventually([&] { return !Running(pid); })) << "the framework's server survived";
  if (Running(pid)) ::kill(pid, SIGKILL);
}

}  // namespace
}  // namespace ozt::testing
