// scripts/demo.sh then scripts/test.sh, the two commands of a fresh clone, run on a copy of
// the scripts with cmake, ninja, ctest and npm replaced by recorders: the project must be
// configured once, in one build directory with one optimised build type, so that the second
// script compiles nothing that the first one did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace ozt::testing {
namespace {

using ::testing::ElementsAre;

// Each recorder appends its command line to calls.log. The cmake one writes build.ninja,
// the ninja one an `ozt` that answers `build` the way the demo expects.
constexpr const char* kCMake = R"SH(#!/bin/sh
echo "cmake $*" >>"$CALLS"
while [ $# -gt 0 ]; do
  if [ "$1" = -B ]; then mkdir -p "$2" && : >"$2/build.ninja"; fi
  shift
done
)SH";
constexpr const char* kNinja = R"SH(#!/bin/sh
echo "ninja $*" >>"$CALLS"
printf '#!/bin/sh\necho "ozt $*" >>"$CALLS"\n' >"$2/ozt"
chmod +x "$2/ozt"
)SH";
constexpr const char* kRecorder = R"SH(#!/bin/sh
echo "$(basename "$0") $*" >>"$CALLS"
)SH";
// npm ci, as far as the demo script looks: it makes node_modules.
constexpr const char* kNPM = R"SH(#!/bin/sh
echo "npm $*" >>"$CALLS"
mkdir -p node_modules
)SH";

void WriteExecutable(const std::string& path, const std::string& text) {
  ASSERT_TRUE(fs::WriteFile(path, text)) << path;
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0) << path;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(Scripts, DemoThenTestsConfigureOneOptimisedBuildOnce) {
  auto scratch = fs::TempDir::Create("ozt-scripts-");
  ASSERT_TRUE(scratch);
  const std::string root = scratch->path().string() + "/clone", bin = scratch->path().string() + "/bin";
  ASSERT_TRUE(fs::MkdirAll(root + "/scripts"));
  ASSERT_TRUE(fs::MkdirAll(bin));
  for (const char* script : {"build.sh", "demo.sh", "test.sh"}) {
    auto text = fs::ReadFile(std::string(OZT_SOURCE_DIR) + "/scripts/" + script);
    ASSERT_TRUE(text) << script;
    WriteExecutable(root + "/scripts/" + script, *text);
  }
  // The Debian packages are not this test's business.
  WriteExecutable(root + "/scripts/install-deps.sh", "#!/bin/sh\n");
  for (const char* file : {"examples/demo-site/package.json", "examples/demo-site/package-lock.json",
                           "examples/corvane-ozt/package.json"}) {
    ASSERT_TRUE(fs::WriteFile(root + "/" + file, "{}"));
  }
  WriteExecutable(bin + "/cmake", kCMake);
  WriteExecutable(bin + "/ninja", kNinja);
  WriteExecutable(bin + "/ctest", kRecorder);
  WriteExecutable(bin + "/npm", kNPM);

  const std::string calls = scratch->path().string() + "/calls.log";
  process::Command sh;
  sh.program = "bash";
  sh.args = {"-c", "bash scripts/demo.sh >/dev/null && bash scripts/test.sh >/dev/null"};
  sh.dir = root;
  const char* path = std::getenv("PATH");
  sh.env = process::Environ({{"PATH", bin + ":" + (path ? path : "")},
                             {"CALLS", calls},
                             // Not the machine's build lock, which a real build may hold.
                             {"OZT_BUILD_LOCK", scratch->path().string() + "/build.lock"},
                             {"OZT_BUILD_DIR", ""},
                             {"OZT_BUILD_TYPE", ""},
                             {"OZT_CMAKE_ARGS", ""}});
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto r = process::Run(ctx, sh);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->exitCode, 0) << r->stderrData;

  auto log = fs::ReadFile(calls);
  ASSERT_TRUE(log);
  std::vector<std::string> lines = Lines(*log);
  std::vector<std::string> configures;
  for (const std::string& line : lines) {
    if (line.rfind("cmake ", 0) == 0) configures.push_back(line);
  }
  ASSERT_EQ(configures.size(), 1u) << *log;
  EXPECT_THAT(configures[0], ::testing::HasSubstr("-B build -G Ninja -DCMAKE_BUILD_TYPE=Release"));
  std::vector<std::string> builds;
  for (const std::string& line : lines) {
    if (line.rfind("ninja ", 0) == 0) builds.push_back(line);
  }
  // The demo builds the tool, the tests everything, both in the one directory.
  EXPECT_THAT(builds, ElementsAre("ninja -C build -j2 ozt", "ninja -C build -j2")) << *log;
  EXPECT_THAT(*log, ::testing::HasSubstr("ozt build --site-dir " + root + "/examples/demo-site\n"));
  EXPECT_THAT(*log, ::testing::HasSubstr("ctest --output-on-failure"));
}

}  // namespace
}  // namespace ozt::testing
