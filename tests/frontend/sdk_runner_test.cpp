#include "frontend/sdk_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "frontend/sdk_site.h"
#include "platform/json.h"

namespace ozt::frontend {
namespace {

using sdktest::SDKSiteTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A compile script that records how it was called and answers with success.
constexpr const char* kRecordingCompile = R"JS(
import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--output") + 1];
fs.mkdirSync(out, { recursive: true });
fs.writeFileSync(out + "/registry.json", "{}");
fs.writeFileSync(out + "/call.json", JSON.stringify({
  args: process.argv.slice(2), cwd: process.cwd(),
  resolveRoot: process.env.OZT_NODE_RESOLVE_ROOT ?? null }));
console.log(JSON.stringify({ success: true, registry: out + "/registry.json",
  schemas: [out + "/schemas/Hero.json", out + "/schemas/Card.json"], extra: 1 }));
)JS";

class SDKRunnerTest : public SDKSiteTest {};

TEST_F(SDKRunnerTest, PathChecksFollowLinksAndTellFilesFromDirectories) {
  write("file", "x");
  ASSERT_TRUE(fs::MkdirAll(root_ + "/dir"));
  ASSERT_EQ(::symlink((root_ + "/file").c_str(), (root_ + "/link-file").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/dir").c_str(), (root_ + "/link-dir").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/gone").c_str(), (root_ + "/dangling").c_str()), 0);
  // Links are followed, so a link answers as its target does and a dangling one is neither file
  // nor directory. "file/below" goes through a regular file; that too must give a plain no from
  // both checks.
  struct Case {
    std::string name;
    bool file, dir;
  } cases[] = {{"file", true, false},       {"dir", false, true},       {"link-file", true, false},
               {"link-dir", false, true},   {"dangling", false, false}, {"missing", false, false},
               {"file/below", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(pathIsFile(root_ + "/" + c.name), c.file) << c.name;
    EXPECT_EQ(pathIsDir(root_ + "/" + c.name), c.dir) << c.name;
  }
}

TEST_F(SDKRunnerTest, RuntimeScriptPrefersSourceOverDist) {
  // With nothing installed the advice is npm install; with other packages, the SDK.
  EXPECT_EQ(findRuntimeScript(site_, "compile-registry.mjs").error().text(),
            "compile-registry.mjs script not found; install @corvane/ozt in the site (there is no " +
                site_ + "/node_modules: run npm install)");
  // Any folder below node_modules will do here. Once node_modules exists, the hint to run npm
  // install must go, because only the SDK is missing.
  ASSERT_TRUE(fs::MkdirAll(site_ + "/node_modules/tsx"));
  EXPECT_EQ(findRuntimeScript(site_, "compile-registry.mjs").error().text(),
            "compile-registry.mjs script not found; install @corvane/ozt in the site");
  writeSDKScript("compile-registry.mjs", "", "dist/cli");
  EXPECT_EQ(*findRuntimeScript(site_, "compile-registry.mjs"),
            site_ + "/node_modules/@corvane/ozt/dist/cli/compile-registry.mjs");
  // The dist copy from the step above stays in place, so this passes only if src/cli is preferred
  // when both exist.
  writeSDKScript("compile-registry.mjs", "", "src/cli");
  EXPECT_EQ(*findRuntimeScript(site_, "compile-registry.mjs"),
            site_ + "/node_modules/@corvane/ozt/src/cli/compile-registry.mjs");
  // A directory of that name is no script.
  ASSERT_TRUE(fs::MkdirAll(site_ + "/node_modules/@corvane/ozt/src/cli/verify-renderer.mjs"));
  EXPECT_FALSE(findRuntimeScript(site_, "verify-renderer.mjs"));
}

TEST_F(SDKRunnerTest, SiteTSXIsRunWithTheResolveRoot) {
  installTSXStandIn();
  Context ctx = Context::Background();
  auto command = newTSXCommand(ctx, site_, "/x/script.mjs", {"--a", "b"});
  ASSERT_TRUE(command) << command.error().text();
  // The site's own tsx is started directly, so the script path is the first argument and the
  // caller's arguments follow it. Compare the npx form in the next test, which needs two more
  // arguments in front.
  EXPECT_EQ(command->program, site_ + "/node_modules/.bin/tsx");
  EXPECT_EQ(command->args, (std::vector<std::string>{"/x/script.mjs", "--a", "b"}));
  EXPECT_EQ(command->dir, site_);
  ASSERT_TRUE(command->env);
  // The check looks at the last entry only, so the resolve root has to stay at the end of the
  // environment list.
  EXPECT_EQ(command->env->back(), "OZT_NODE_RESOLVE_ROOT=" + site_);
}

TEST_F(SDKRunnerTest, WithoutSiteTSXOnlyAnInstalledTSXIsRunThroughNPX) {
  Context ctx = Context::Background();
  // npx finds no tsx anywhere above the site: it must refuse rather than download one.
  auto missing = newTSXCommand(ctx, site_, "/x/script.mjs", {});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(),
              StartsWith("tsx is required; install tsx in the site or make npx available: "
                         "npx --no-install tsx: exit status 1"));

  // A tsx installed in a parent project is what npx --no-install resolves.
  writeExecutable("node_modules/.bin/tsx", "#!/bin/sh\nexec node \"$@\"\n");
  // The site still has no tsx of its own; the one just written sits one level up, in root_. The
  // command therefore goes through npx, and --no-install must stay in front of "tsx" to keep npx
  // from downloading a package.
  auto found = newTSXCommand(ctx, site_, "/x/script.mjs", {"--a"});
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_THAT(found->program, ::testing::EndsWith("/npx"));
  EXPECT_EQ(found->args, (std::vector<std::string>{"--no-install", "tsx", "/x/script.mjs", "--a"}));

  // And the whole compile works that way.
  writeSDKScript("compile-registry.mjs", kRecordingCompile);
  auto result = runCompile(ctx, config_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->Success);
}

TEST_F(SDKRunnerTest, WithoutTSXOrNPXTheMessageSaysWhatToInstall) {
  ::setenv("PATH", (root_ + "/empty-bin").c_str(), 1);
  Context ctx = Context::Background();
  // PATH now names a folder this test never creates, and the site has no tsx, so both ways of
  // finding one fail. The error comes from building the command, before any script is started.
  auto command = newTSXCommand(ctx, site_, "/x/script.mjs", {});
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().text(),
            "tsx is required; install tsx in the site or make npx available: "
            "exec: \"npx\": executable file not found in $PATH");
}

TEST_F(SDKRunnerTest, CompileHandsTheRegistryPathsAndDropsTheResolveRoot) {
  installTSXStandIn();
  writeSDKScript("compile-registry.mjs", kRecordingCompile);
  Context ctx = Context::Background();
  // The recorded answer also holds a member "extra" that the result has no use for; it must not
  // make the parse fail.
  auto result = runCompile(ctx, config_);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->Success);
  EXPECT_EQ(result->Registry, site_ + "/.ozt/registry.json");
  EXPECT_EQ(result->Schemas.size(), 2u);
  // The script wrote call.json into the folder it was given as --output, so finding it here
  // already shows that this path arrived.
  auto call = json::Parse(read("site/.ozt/call.json"));
  ASSERT_TRUE(call);
  // The arguments are compared as one array, so the order of the flags counts as well as the
  // absolute paths.
  json::Array args{"--components", site_ + "/src/ozt/components.ts",
                   "--layouts",    site_ + "/src/ozt/layouts.ts",
                   "--output",     site_ + "/.ozt"};
  EXPECT_EQ(*call->find("args"), json::Value(args));
  EXPECT_EQ(call->find("cwd")->asString(), site_);
  // The script writes null when the variable is not set. newTSXCommand adds the resolve root, so
  // runCompile has to take it out again before the script starts.
  EXPECT_TRUE(call->find("resolveRoot")->isNull());
}

TEST_F(SDKRunnerTest, CompileFailuresCarryTheScriptsOutput) {
  installTSXStandIn();
  // The JSON parser's own wording is its business: where it sits, only the start and the
  // carried output are checked.
  struct Case {
    std::string name, script, starts, contains;
  } cases[] = {
      {"log line before the answer",
       R"(console.log("compiling..."); console.log(JSON.stringify({success: true}));
          console.error("warn");)",
       "parse compile output: ", "\nstdout:\ncompiling...\n{\"success\":true}\n\nstderr:\nwarn\n"},
      {"success without a registry", R"(console.log('{"success": true}'))",
       "compile did not create " + site_ + "/.ozt/registry.json", ""},
      {"reported failure", R"(console.log('{"success": false, "errors": ["a", "b"]}'))",
       "compile registries failed: [a b]", ""},
      {"non-zero exit",
       R"(console.log('{"success": true}'); console.error("boom"); process.exit(3))",
       "compile registries: exit status 3\nstdout:\n{\"success\": true}\n\nstderr:\nboom\n", ""},
      {"wrong member type", R"(console.log('{"success": "yes"}'))",
       "parse compile output: ", "\"success\""},
  };
  Context ctx = Context::Background();
  // The rows together pin the order of the checks. Exit status 3 is reported although stdout
  // claims success, so the status comes before the answer. A reported failure gives its own errors
  // although no registry exists either, so the success flag comes before the look for the file. No
  // script here writes a registry, so no row can help a later one.
  for (const Case& c : cases) {
    writeSDKScript("compile-registry.mjs", c.script);
    auto result = runCompile(ctx, config_);
    ASSERT_FALSE(result) << c.name;
    EXPECT_THAT(result.error().text(), StartsWith(c.starts)) << c.name;
    EXPECT_THAT(result.error().text(), HasSubstr(c.contains)) << c.name;
  }
}

TEST_F(SDKRunnerTest, CompileNeedsNodeAndTheScript) {
  installTSXStandIn();
  Context ctx = Context::Background();
  EXPECT_EQ(runCompile(ctx, config_).error().text(),
            "compile-registry.mjs script not found; install @corvane/ozt in the site");
  writeSDKScript("compile-registry.mjs", kRecordingCompile);
  ::setenv("PATH", (root_ + "/empty-bin").c_str(), 1);
  EXPECT_EQ(runCompile(ctx, config_).error().text(),
            "node is required for ozt compile: exec: \"node\": executable file not found in $PATH");
}

TEST_F(SDKRunnerTest, EnsureCompiledKeepsAnExistingRegistry) {
  installTSXStandIn();
  writeSDKScript("compile-registry.mjs",
                 R"(import fs from "node:fs"; fs.writeFileSync(process.cwd() + "/ran", "");
                    console.log('{"success": false, "errors": ["broken"]}'))");
  Context ctx = Context::Background();
  // With no registry yet the script does run, and its failure comes back behind the "auto-compile
  // failed: " prefix. The file "ran" is the proof of the run, and is removed so that the second
  // half can look for it again.
  EXPECT_EQ(ensureCompiled(ctx, config_).error().text(),
            "auto-compile failed: compile registries failed: [broken]");
  ASSERT_TRUE(exists("site/ran"));
  ASSERT_TRUE(fs::RemoveAll(site_ + "/ran"));

  write("site/.ozt/registry.json", "{}");
  // The script would still report a failure, so success can only mean that it was not run. A
  // registry holding just "{}" is enough to skip the compile.
  EXPECT_TRUE(ensureCompiled(ctx, config_));
  EXPECT_FALSE(exists("site/ran"));
}

TEST_F(SDKRunnerTest, VerifyRendererKeepsTheResolveRootAndReportsFailures) {
  installTSXStandIn();
  Context ctx = Context::Background();
  EXPECT_EQ(runVerifyRenderer(ctx, config_).error().text(),
            "verify-renderer.mjs script not found; install @corvane/ozt in the site");

  // This script succeeds only if --renderer equals the resolve root from its environment plus the
  // renderer's path. If the variable were dropped, as it is for compile, the comparison would fail
  // and the error would list the path received.
  writeSDKScript("verify-renderer.mjs", R"(
    const renderer = process.argv[process.argv.indexOf("--renderer") + 1];
    const ok = renderer === process.env.OZT_NODE_RESOLVE_ROOT + "/src/render/RenderPage.astro";
    console.log(JSON.stringify(ok ? {success: true} : {success: false, errors: [renderer]}));
  )");
  EXPECT_TRUE(runVerifyRenderer(ctx, config_));

  // Verification tells the same kinds of failure apart as compile does: a reported failure with
  // its errors joined by spaces in brackets, a bad exit status with both output streams, and an
  // answer that is not JSON.
  struct Case {
    std::string script, error;
  } cases[] = {
      {R"(console.log('{"success": false, "errors": ["no default export", "bad"]}'))",
       "renderer verification failed: [no default export bad]"},
      {R"(console.error("cannot load"); process.exit(1))",
       "verify renderer: exit status 1\nstdout:\n\nstderr:\ncannot load\n"},
      {R"(console.log("ok"))", "parse renderer verification output: "},
  };
  for (const Case& c : cases) {
    writeSDKScript("verify-renderer.mjs", c.script);
    auto st = runVerifyRenderer(ctx, config_);
    ASSERT_FALSE(st) << c.script;
    EXPECT_THAT(st.error().text(), StartsWith(c.error));
  }
}

TEST_F(SDKRunnerTest, CancellingTheContextKillsTheScript) {
  installTSXStandIn();
  // The script leaves its process id first and then stays alive for 60 seconds, so it can only end
  // early by being killed.
  writeSDKScript("compile-registry.mjs", R"(
    import fs from "node:fs";
    fs.writeFileSync(process.cwd() + "/pid", String(process.pid));
    setTimeout(() => console.log('{"success": true}'), 60000);
  )");
  Context ctx = Context::Background().WithCancel();
  // Waiting for the pid file makes the cancel hit a running script and not one still starting. The
  // wait ends after 500 steps of 20 ms, about 10 seconds, and cancels anyway, so the join below
  // cannot hang on a script that never started.
  std::thread canceller([&] {
    for (int i = 0; i < 500 && !exists("site/pid"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto result = runCompile(ctx, config_);
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().text(), StartsWith("compile registries: context canceled"));
  // The limit lies between the 10 seconds the canceller may wait and the 60 seconds of the
  // script's timer. A runner that let the script finish by itself would go over it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  pid_t pid = std::stoi(read("site/pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for still exists, so the runner must also have reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "script still running";
}

TEST_F(SDKRunnerTest, NPMGetsTheExtraEnvironmentAndReportsItsExit) {
  ::setenv("OZT_CONTENT_ROOT", "inherited", 1);
  write("site/package.json", R"({"name": "s", "private": true, "scripts": {
    "build": "node -e \"require('fs').writeFileSync('env.txt', process.env.OZT_CONTENT_ROOT + ' ' + process.env.OZT_STATIC_BUILD)\"",
    "fail": "exit 2"}})");
  Context ctx = Context::Background();
  // OZT_CONTENT_ROOT is already set to "inherited" in this process, so "/out 1" in env.txt shows
  // that the extra entry replaces the inherited value. The script writes to a relative path, so
  // the file also shows that npm ran in the site.
  auto ok = runFrontendNPM(ctx, site_, {"OZT_STATIC_BUILD=1", "OZT_CONTENT_ROOT=/out"},
                           {"run", "--silent", "build"});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(read("site/env.txt"), "/out 1");

  // npm passes on the script's own status 2, and the message puts the arguments in brackets so
  // that the failing run can be told.
  auto failed = runFrontendNPM(ctx, site_, {}, {"run", "fail"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "npm [run fail]: exit status 2");
}

}  // namespace
}  // namespace ozt::frontend
