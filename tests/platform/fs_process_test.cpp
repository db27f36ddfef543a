#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"

namespace ozt {
namespace {

mode_t modeOf(const fs::stdfs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Fs, AtomicWriteCreatesParentsWithFixedModesWhateverTheUmask) {
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  mode_t old = ::umask(077);
  auto target = dir->path() / "a" / "b" / "file.json";
  auto st = fs::WriteFileAtomic(target, "{}");
  ::umask(old);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(*fs::ReadFile(target), "{}");
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(modeOf(dir->path() / "a" / "b"), 0755u);
  // Replacing leaves no temporary file beside it.
  ASSERT_TRUE(fs::WriteFileAtomic(target, "[1]"));
  EXPECT_EQ(*fs::ReadFile(target), "[1]");
  int count = 0;
  for (auto& e : fs::stdfs::directory_iterator(target.parent_path())) (void)e, ++count;
  EXPECT_EQ(count, 1);
}

TEST(Fs, ReadFileNamesThePath) {
  auto r = fs::ReadFile("/nonexistent/x.json");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open /nonexistent/x.json: No such file or directory");
}

TEST(Fs, TempDirIsRemovedOnEveryExit) {
  fs::stdfs::path kept;
  {
    auto dir = fs::TempDir::Create("ozt-test-");
    ASSERT_TRUE(dir);
    kept = dir->path();
    ASSERT_TRUE(fs::WriteFile(kept / "x" / "y", "data"));
  }
  EXPECT_FALSE(fs::stdfs::exists(kept));
}

TEST(Fs, WalkVisitsInByteOrderAndCanSkip) {
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  for (const char* f : {"b.json", "a/z.json", "a/B.json", "skip/x.json", "A.json"}) {
    ASSERT_TRUE(fs::WriteFile(dir->path() / f, "1"));
  }
  std::vector<std::string> seen;
  auto st = fs::Walk(dir->path(), [&](const fs::WalkEntry& e) -> Result<bool> {
    seen.push_back(e.relative + (e.isDir ? "/" : ""));
    return e.relative != "skip";
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(seen, (std::vector<std::string>{"A.json", "a/", "a/B.json", "a/z.json", "b.json", "skip/"}));
}

TEST(Fs, CleanSlashPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},        {"/", "/"},           {"a//b/./c/", "a/b/c"}, {"/a/../../b", "/b"},
               {"../a", "../a"}, {"a/../..", ".."},    {"/pages/x/", "/pages/x"}};
  for (const auto& c : cases) EXPECT_EQ(fs::CleanSlashPath(c.in), c.want) << c.in;
}

TEST(Process, CapturesOutputFeedsInputAndSetsDirAndEnv) {
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  Context ctx = Context::Background();
  process::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "cat; pwd; echo \"$OZT_X\" >&2; exit 3"};
  cmd.dir = dir->path().string();
  cmd.env = process::Environ({{"OZT_X", "value"}});
  // Larger than a pipe buffer, to show input and output are pumped together.
  cmd.stdinData = std::string(1 << 20, 'x');
  auto r = process::Run(ctx, cmd);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->stdoutData.size(), (1u << 20) + dir->path().string().size() + 1);
  EXPECT_EQ(r->stderrData, "value\n");
}

// A program may stop reading its input and exit (git on a stream it refuses) just as we
// write the next part: that write meets a pipe without a reader, which must end the input,
// not raise a SIGPIPE that ends ozt before it reports how the program ended. Without the
// mend this ends the test binary within a few rounds.
TEST(Process, AProgramThatStopsReadingItsInputEndsOnlyItsInput) {
  Context ctx = Context::Background();
  for (int round = 0; round < 40; ++round) {
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "exec head -c 70000 >/dev/null"};
    cmd.stdinData = std::string(8 << 20, 'x');
    auto r = process::Run(ctx, cmd);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exitCode, 0);
  }
}

TEST(Process, UnknownProgramAndCancellation) {
  Context ctx = Context::Background();
  auto missing = process::Run(ctx, {.program = "ozt-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "exec: \"ozt-no-such-program\": executable file not found in $PATH");

  Context cancel = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = process::Run(cancel, {.program = "sleep", .args = {"30"}});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Whether `pid` is a process that still runs (a zombie nobody reaped counts as gone).
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A child that starts a grandchild and waits for it, the way npm runs a framework's server.
// Cancelling must end both, also when the grandchild shrugs off SIGTERM, and whether the
// child shares our streams or has its output captured.
TEST(Process, CancellationEndsTheChildAndWhateverItStarted) {
  struct Case {
    const char* name;
    bool inherit;
    bool grandchildIgnoresTerm;
  };
  const Case cases[] = {
      {"captured", false, false},
      {"shares our streams", true, false},
      {"grandchild ignores SIGTERM", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fs::TempDir::Create();
    ASSERT_TRUE(dir);
    auto pidFile = dir->path() / "grandchild.pid";
    std::string grandchild = c.grandchildIgnoresTerm ? "sh -c \"trap '' TERM; exec sleep 300\" &"
                                                     : "sleep 300 &";
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", grandchild + " echo $! > " + pidFile.string() + "; wait"};
    if (c.inherit) {
      cmd.inheritStdin = true;
      cmd.out = process::Stream::Inherit;
      cmd.err = process::Stream::Inherit;
    }
    Context cancel = Context::Background().WithCancel();
    pid_t pid = 0;
    std::thread canceller([&] {
      for (int i = 0; i < 500 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(pidFile);
        if (!(in >> pid)) pid = 0;
      }
      cancel.Cancel();
    });
    auto r = process::Run(cancel, cmd);
    canceller.join();
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCanceled()));
    // Killed grandchildren are reaped by whoever adopted them; give that a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Running(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(Running(pid)) << "grandchild " << pid << " survived";
    if (Running(pid)) ::kill(pid, SIGKILL);
  }
}

// A descriptor opened without close-on-exec (as libraries do) never reaches a child.
TEST(Process, ChildrenGetOnlyTheirThreeStreams) {
  int file = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(sock, 0);
  for (bool inherit : {false, true}) {
    process::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "for fd in " + std::to_string(file) + " " + std::to_string(sock) +
                          "; do [ -e /proc/$$/fd/$fd ] && echo \"$fd open\"; done; echo done"};
    cmd.inheritStdin = inherit;
    Context ctx = Context::Background();
    auto r = process::Run(ctx, cmd);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdoutData, "done\n") << "inherit " << inherit;
  }
  ::close(file);
  ::close(sock);
}

}  // namespace
}  // namespace ozt
