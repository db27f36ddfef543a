#include <sys/stat.h>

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

}  // namespace
}  // namespace ozt
