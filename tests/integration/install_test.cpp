// The Debian package as a user gets it: CPack builds it from this build folder, dpkg unpacks
// it into a scratch root, and the installed binary, completions and man pages must run and lie
// where bash, zsh, fish and man look for them (as each of those tools reports its own search
// path, mapped into the scratch root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/process.h"

namespace ozt::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

Ran Exec(const std::vector<std::string>& argv, std::map<std::string, std::string> env = {}) {
  process::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env = process::Environ(env);
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  auto r = process::Run(ctx, cmd);
  if (!r) return Ran{-1, "", r.error().text()};
  return Ran{r->exitCode, r->stdoutData, r->stderrData};
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  for (char c : text) {
    if (c == sep || c == '\n') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) out.push_back(item);
  return out;
}

class InstallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = fs::TempDir::Create("ozt-install-");
    ASSERT_TRUE(dir);
    scratch_ = new fs::TempDir(std::move(*dir));
    const std::string s = scratch_->path().string();
    const std::string build = std::filesystem::path(OZT_BINARY).parent_path().string();
    Ran pack = Exec({"cpack", "--config", build + "/CPackConfig.cmake", "-B", s + "/pkg"});
    ASSERT_EQ(pack.status, 0) << pack.out << pack.err;
    for (const auto& entry : std::filesystem::directory_iterator(s + "/pkg")) {
      if (entry.path().extension() == ".deb") deb_ = entry.path().string();
    }
    ASSERT_FALSE(deb_.empty()) << pack.out;
    root_ = s + "/root";
    Ran unpack = Exec({"dpkg", "-x", deb_, root_});
    ASSERT_EQ(unpack.status, 0) << unpack.err;
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override {
    if (root_.empty()) GTEST_SKIP() << "the package was not built";
  }

  // The file a tool would open at `dir` (a path on the installed system), in the scratch root.
  static std::string Installed(const std::string& dir, const std::string& name) {
    return root_ + dir + "/" + name;
  }

  static inline fs::TempDir* scratch_ = nullptr;
  static inline std::string deb_;
  static inline std::string root_;
};

TEST_F(InstallTest, ThePackageNamesItselfAndItsBinaryRuns) {
  Ran fields = Exec({"dpkg-deb", "-f", deb_, "Package", "Version"});
  EXPECT_EQ(fields.out, "Package: ozt\nVersion: " OZT_VERSION_FOR_TESTS "\n");
  Ran version = Exec({root_ + "/usr/bin/ozt", "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, "ozt version " OZT_VERSION_FOR_TESTS "\n");
}

TEST_F(InstallTest, CompletionsLieWhereEachShellLooksAndLoad) {
  // bash-completion loads /usr/share/bash-completion/completions/<command> on first use.
  Ran bashDir = Exec({"pkg-config", "--variable=completionsdir", "bash-completion"});
  ASSERT_EQ(bashDir.status, 0) << bashDir.err;
  std::string bashFile = Installed(Split(bashDir.out, '\n').at(0), "ozt");
  ASSERT_TRUE(std::filesystem::is_regular_file(bashFile)) << bashFile;
  Ran bash = Exec({"bash", "--norc", "-c", "source \"$1\" && complete -p ozt", "_", bashFile});
  EXPECT_EQ(bash.status, 0) << bash.err;
  EXPECT_THAT(bash.out, HasSubstr(" ozt\n"));

  // zsh autoloads _ozt from a folder of its $fpath.
  Ran zsh = Exec({"zsh", "-fc", "print -l $fpath"});
  ASSERT_EQ(zsh.status, 0) << zsh.err;
  EXPECT_THAT(Split(zsh.out, '\n'), Contains("/usr/share/zsh/vendor-completions"));
  std::string zshFile = Installed("/usr/share/zsh/vendor-completions", "_ozt");
  auto zshText = fs::ReadFile(zshFile);
  ASSERT_TRUE(zshText) << zshFile;
  EXPECT_THAT(*zshText, ::testing::StartsWith("#compdef ozt"));

  // fish reads <command>.fish from a folder of $fish_complete_path when a command on the
  // search path is completed.
  Ran fishPath = Exec({"fish", "-c", "string join \\n $fish_complete_path"});
  ASSERT_EQ(fishPath.status, 0) << fishPath.err;
  EXPECT_THAT(Split(fishPath.out, '\n'), Contains("/usr/share/fish/vendor_completions.d"));
  std::string fishFile = Installed("/usr/share/fish/vendor_completions.d", "ozt.fish");
  const char* path = std::getenv("PATH");
  Ran fish = Exec({"fish", "--no-config", "-c",
                   "set fish_complete_path " + root_ + "/usr/share/fish/vendor_completions.d; "
                   "complete -C 'ozt doc'"},
                  {{"PATH", root_ + "/usr/bin:" + (path ? path : "")}});
  EXPECT_EQ(fish.status, 0) << fish.err;
  EXPECT_THAT(fish.out, HasSubstr("doctor")) << fishFile;
}

TEST_F(InstallTest, EveryCommandHasAManPageThatManFinds) {
  Ran manpath = Exec({"manpath", "-g"});
  EXPECT_THAT(Split(manpath.out, ':'), Contains("/usr/share/man")) << manpath.out << manpath.err;
  const std::string mandir = root_ + "/usr/share/man";
  struct Page {
    std::string name;
    std::string says;  // the command's short help, which the page names
  };
  for (const Page& page : std::vector<Page>{
           {"ozt", "Corvane OZT site development CLI"},
           {"ozt-build", "Compile content and build the configured site"},
           {"ozt-content-pull", "Pull content from the hosted API or directly from S3"},
           {"ozt-branch-land", "land"},
           {"ozt-completion-fish", "fish"}}) {
    SCOPED_TRACE(page.name);
    Ran where = Exec({"man", "-M", mandir, "-w", page.name});
    EXPECT_EQ(where.out, mandir + "/man1/" + page.name + ".1\n") << where.err;
    Ran shown = Exec({"man", "-M", mandir, page.name}, {{"MANPAGER", "cat"}, {"MANWIDTH", "200"}});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr(page.says));
  }
  // A page lists its flags with their help.
  Ran build = Exec({"man", "-M", mandir, "ozt-build"}, {{"MANPAGER", "cat"}, {"MANWIDTH", "200"}});
  EXPECT_THAT(build.out, HasSubstr("--skip-content"));
  EXPECT_THAT(build.out, HasSubstr("skip content compilation"));
  EXPECT_THAT(build.out, HasSubstr("--site-dir"));
}

}  // namespace
}  // namespace ozt::testing
