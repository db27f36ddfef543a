// The Linux-only calls and their POSIX ways, run both ways: CTest registers these tests a
// second time with OZT_POSIX_FALLBACKS=1. The first test proves that the setting switches
// (so the two runs cannot test the same code twice); the others hold either way.
#include "platform/posix_fallbacks.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/dir_changes.h"
#include "platform/dir_entries.h"
#include "platform/dir_ops.h"
#include "platform/fs.h"
#include "platform/open_beneath.h"
#include "platform/pipes.h"
#include "platform/readiness.h"

namespace ozt {
namespace {

using platform::OsFacility;

bool forcedByEnvironment() {
  const char* value = std::getenv("OZT_POSIX_FALLBACKS");
  return value != nullptr && std::string_view(value) == "1";
}

TEST(PosixFallbacks, TheSettingSwitchesEveryFacility) {
  const bool posix = forcedByEnvironment();
  ASSERT_EQ(platform::UsePosixFallbacks(), posix);
  struct Case {
    OsFacility facility;
    std::string_view onLinux, fallback;
  };
  const Case cases[] = {
      {OsFacility::OpenBeneath, "openat2", "walk"},
      {OsFacility::OpenDirNoLinks, "openat2", "walk"},
      {OsFacility::RenameNoReplace, "renameat2", "link"},
      {OsFacility::Exchange, "renameat2", "renames"},
      {OsFacility::MountRoot, "statx", "device"},
      {OsFacility::PinnedPath, "proc", "none"},
      {OsFacility::DirEntries, "getdents64", "readdir"},
      {OsFacility::Pipes, "pipe2", "pipe+fcntl"},
      {OsFacility::SpawnCloseFrom, "closefrom", "close-loop"},
      {OsFacility::Readiness, "epoll", "poll"},
      {OsFacility::DirChanges, "inotify", "polling"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ActiveImplementation(c.facility), posix ? c.fallback : c.onLinux)
        << c.onLinux;
  }

  // What the two ways can be told apart by from outside.
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  fs::UniqueFd fd(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string pinned = fs::PinnedPath(fd.get(), dir->path().string());
  EXPECT_EQ(pinned, posix ? dir->path().string() : "/proc/self/fd/" + std::to_string(fd.get()));
  EXPECT_EQ(platform::NewDirChangeQueue() == nullptr, posix);
}

// Both ends of a pipe are close-on-exec either way.
TEST(PosixFallbacks, PipesAreCloseOnExec) {
  int fds[2];
  ASSERT_EQ(fs::OpenPipe(fds), 0);
  for (int fd : fds) {
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(fd);
  }
}

TEST(DirEntries, ListsEveryEntryWithItsTypeAndLeavesTheDescriptorOpen) {
  auto dir = fs::TempDir::Create();
  ASSERT_TRUE(dir);
  // Enough long names to need several reads of the entries.
  std::map<std::string, char> want;
  for (int i = 0; i < 600; ++i) {
    std::string name = "file-" + std::string(40, 'x') + "-" + std::to_string(i);
    ASSERT_TRUE(fs::WriteFile(dir->path() / name, ""));
    want[name] = 'f';
  }
  ASSERT_TRUE(fs::MkdirAll(dir->path() / "sub"));
  want["sub"] = 'd';
  fs::stdfs::create_symlink("sub", dir->path() / "link");
  want["link"] = 'l';

  fs::UniqueFd fd(::open(dir->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::map<std::string, char> got;
  int rc = fs::ForEachDirEntry(fd.get(), [&](std::string_view name, unsigned char type) {
    char kind = type == DT_DIR ? 'd' : type == DT_LNK ? 'l' : type == DT_REG ? 'f' : '?';
    if (type == DT_UNKNOWN) kind = want[std::string(name)];  // the file system did not say
    got[std::string(name)] = kind;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(got, want);
  EXPECT_GE(::fcntl(fd.get(), F_GETFD), 0) << "the caller's descriptor was closed";

  fs::UniqueFd empty(::open((dir->path() / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int none = 0;
  EXPECT_EQ(fs::ForEachDirEntry(empty.get(), [&](std::string_view, unsigned char) { ++none; }), 0);
  EXPECT_EQ(none, 0) << "an empty folder has no entries but . and ..";
  std::string aFile = (dir->path() / ("file-" + std::string(40, 'x') + "-1")).string();
  fs::UniqueFd notDir(::open(aFile.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(fs::ForEachDirEntry(notDir.get(), [](std::string_view, unsigned char) {}), ENOTDIR);
}

// A connected pair of sockets: [0] is watched, [1] is the peer.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(ReadinessSet, ReportsDataAndEndsAndEndsWaitingWhenWoken) {
  auto set = platform::NewReadinessSet();
  ASSERT_TRUE(set) << set.error().text();
  SocketPair quiet, talking, ending;
  for (auto* p : {&quiet, &talking, &ending}) ASSERT_TRUE((*set)->add(p->fds[0]));
  ASSERT_EQ(::write(talking.fds[1], "x", 1), 1);
  ::close(ending.fds[1]);
  ending.fds[1] = -1;

  std::vector<int> ready;
  std::vector<int> seen;
  while (seen.size() < 2) {
    ASSERT_TRUE((*set)->wait(ready));
    seen.insert(seen.end(), ready.begin(), ready.end());
    std::sort(seen.begin(), seen.end());
    seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  }
  std::vector<int> want = {talking.fds[0], ending.fds[0]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);

  // Removed descriptors are no longer reported (both still are ready); a wait blocked
  // elsewhere is ended by wake.
  (*set)->remove(talking.fds[0]);
  (*set)->remove(ending.fds[0]);
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*set)->wake();
  });
  EXPECT_FALSE((*set)->wait(ready));
  waker.join();
  EXPECT_FALSE((*set)->wait(ready)) << "woken is for good";
}

// A descriptor added while another thread waits is watched by that wait.
TEST(ReadinessSet, ADescriptorAddedDuringAWaitIsWatchedByIt) {
  auto set = platform::NewReadinessSet();
  ASSERT_TRUE(set) << set.error().text();
  SocketPair late;
  std::vector<int> ready;
  bool waited = false;
  std::thread waiter([&] { waited = (*set)->wait(ready); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE((*set)->add(late.fds[0]));
  ASSERT_EQ(::write(late.fds[1], "x", 1), 1);
  waiter.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(ready, std::vector<int>{late.fds[0]});
}

}  // namespace
}  // namespace ozt
