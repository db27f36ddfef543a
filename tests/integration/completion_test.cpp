// Shell completion as users meet it: the script printed by `ozt completion <shell>` is loaded
// into the real shell, and the shell's own completion machinery is asked what it offers for
// a partial command line (bash through the function it registered with `complete`, zsh
// through compinit on a pseudo-terminal with TAB typed, fish through `complete -C`). Every
// shell must give the same answer: sub-command words at any depth, the flags of the command
// reached (inherited ones included), nothing but file names once a positional argument, a
// flag's value or "--" is being typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "integration/run_ozt.h"
#include "platform/fs.h"

namespace ozt::testing {
namespace {

struct Case {
  std::string line;  // typed before TAB
  std::vector<std::string> want;
};

// The working directory holds one file, notes.txt: a file-name answer offers it.
const Case kCases[] = {
    // Top-level words.
    {"ozt d", {"dam", "dev", "doctor"}},
    {"ozt doc", {"doctor"}},
    // Nested sub-commands.
    {"ozt branch ", {"changes", "create", "delete", "get", "land", "link-code", "list", "patch", "rebase"}},
    {"ozt branch l", {"land", "link-code", "list"}},
    {"ozt dam u", {"upload", "upload-version"}},
    {"ozt completion ", {"bash", "fish", "zsh"}},
    // Flags of the command reached: its own, its group's persistent ones, the root's.
    {"ozt --", {"--domain", "--help", "--site-dir", "--verbose", "--version"}},
    {"ozt branch list --", {"--api-url", "--domain", "--help", "--site-dir", "--token", "--verbose"}},
    {"ozt dev --", {"--domain", "--help", "--port", "--site-dir", "--verbose", "--ws-port"}},
    {"ozt branch list --t", {"--token"}},
    // After a leaf command or a positional argument: no sub-command words, only files.
    {"ozt branch list ", {"notes.txt"}},
    {"ozt branch list l", {}},
    {"ozt branch get main ", {"notes.txt"}},
    {"ozt branch get land l", {}},
    {"ozt nosuch ", {"notes.txt"}},
    // Flags and their values between the words.
    {"ozt -s site branch l", {"land", "link-code", "list"}},
    {"ozt --site-dir=site branch l", {"land", "link-code", "list"}},
    {"ozt -v branch l", {"land", "link-code", "list"}},
    {"ozt -s branch d", {"dam", "dev", "doctor"}},  // "branch" is the value of -s
    {"ozt --site-dir ", {"notes.txt"}},
    {"ozt branch --token ", {"notes.txt"}},
    {"ozt branch -- l", {}},
    {"ozt branch -- ", {"notes.txt"}},
};

class Completion : public ::testing::TestWithParam<std::string> {};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The shell's answer for `line`, one candidate each, sorted.
std::vector<std::string> Ask(const std::string& shell, const std::string& script,
                             const std::string& line, const std::string& home, const std::string& dir,
                             std::string& err) {
  const std::string harness = std::string(OZT_SOURCE_DIR) + "/tests/integration/shell/";
  process::Command cmd;
  cmd.program = shell;
  if (shell == "bash") {
    cmd.args = {"--norc", "--noprofile", harness + "bash_complete.bash", script, line};
  } else if (shell == "zsh") {
    cmd.args = {"-f", harness + "zsh_complete.zsh", script, line};
  } else {
    cmd.args = {"--no-config", "-c", "source $argv[1]; and complete -C $argv[2]", script, line};
  }
  cmd.dir = dir;
  cmd.env = process::Environ({{"HOME", home}, {"XDG_CONFIG_HOME", home}, {"XDG_DATA_HOME", home}});
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  auto r = process::Run(ctx, cmd);
  if (!r) {
    err = r.error().text();
    return {};
  }
  err = r->stderrData;
  if (r->exitCode != 0) err += " (exit " + std::to_string(r->exitCode) + ")";
  std::vector<std::string> out;
  for (std::string candidate : Lines(r->stdoutData)) {
    if (shell == "fish") {
      candidate = candidate.substr(0, candidate.find('\t'));  // the description
      // fish answers a "--flag=" token with the whole token.
      auto eq = candidate.find('=');
      if (candidate.rfind("--", 0) == 0 && eq != std::string::npos) candidate.erase(0, eq + 1);
    }
    out.push_back(candidate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_P(Completion, OffersWhatTheCommandLineAllows) {
  const std::string shell = GetParam();
  auto script = RunOzt({"completion", shell});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  auto home = fs::TempDir::Create("ozt-completion-");
  ASSERT_TRUE(home);
  const std::string scriptPath = (home->path() / ("ozt." + shell)).string();
  ASSERT_TRUE(fs::WriteFile(scriptPath, script.out));
  const std::string cwd = (home->path() / "cwd").string();
  std::filesystem::create_directory(cwd);
  ASSERT_TRUE(fs::WriteFile(cwd + "/notes.txt", "notes"));

  for (const Case& c : kCases) {
    std::string err;
    auto got = Ask(shell, scriptPath, c.line, home->path().string(), cwd, err);
    EXPECT_EQ(got, c.want) << shell << " completing \"" << c.line << "\": " << err;
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, Completion, ::testing::Values("bash", "zsh", "fish"),
                         [](const auto& param) { return param.param; });

// Installed in a directory of zsh's fpath, the script is the autoloaded completion function's
// body: the first TAB already completes.
TEST(CompletionZsh, AutoloadedFromFpath) {
  auto script = RunOzt({"completion", "zsh"});
  ASSERT_EQ(script.exitCode, 0) << script.err;
  auto home = fs::TempDir::Create("ozt-completion-");
  ASSERT_TRUE(home);
  std::filesystem::create_directory(home->path() / "functions");
  ASSERT_TRUE(fs::WriteFile(home->path() / "functions" / "_ozt", script.out));
  // A "script" for the harness that only puts the directory on fpath and reloads compinit.
  const std::string setup = (home->path() / "setup.zsh").string();
  ASSERT_TRUE(fs::WriteFile(setup, "fpath=(" + (home->path() / "functions").string() +
                                       " $fpath)\ncompinit -u -D\n"));
  std::string err;
  auto got = Ask("zsh", setup, "ozt branch l", home->path().string(), home->path().string(), err);
  EXPECT_EQ(got, (std::vector<std::string>{"land", "link-code", "list"})) << err;
}

}  // namespace
}  // namespace ozt::testing
