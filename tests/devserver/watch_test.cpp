// The content watcher: snapshots of a real directory tree, the change rule, and refresh
// messages reaching a real WebSocket client when files are touched, added and deleted.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "devserver/dev_test_support.h"
#include "devserver/refresh.h"
#include "platform/fs.h"
#include "platform/posix_fallbacks.h"

namespace ozt::devserver::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::Key;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

const std::string kFrame = std::string("\x81\x1a", 2) + std::string(kContentUpdatedMessage);

class ContentTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-dev-watch-");
    ASSERT_TRUE(dir);
    dir_.emplace(std::move(*dir));
    root_ = (dir_->path() / ".content").string();
  }
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/" + relative, text));
  }
  // Gives the file this modification time (seconds and nanoseconds since the epoch).
  void setTime(const std::string& relative, time_t seconds, long nanos) {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ + "/" + relative).c_str(), times, 0), 0);
  }
  std::optional<fs::TempDir> dir_;
  std::string root_;
};

TEST_F(ContentTreeTest, SnapshotRecordsEveryNonDirectoryByRelativePath) {
  write("config/site.json", "{}");
  write("pages/en/home.json", "12345");
  write("top.json", "");
  stdfs::create_directories(root_ + "/empty/dir");
  stdfs::create_symlink("/nonexistent/target", root_ + "/pages/dangling");
  setTime("pages/en/home.json", 1700000000, 123456789);

  auto snap = snapshotDevContent(root_);
  ASSERT_FALSE(snap.error) << snap.error->text();
  EXPECT_THAT(snap.files, UnorderedElementsAre(Key("config/site.json"), Key("pages/en/home.json"),
                                               Key("top.json"), Key("pages/dangling")));
  EXPECT_EQ(snap.files["pages/en/home.json"],
            (devContentFile{5, int64_t{1700000000} * 1'000'000'000 + 123456789}));
  // A link is recorded as itself, not followed.
  EXPECT_EQ(snap.files["pages/dangling"].size,
            static_cast<int64_t>(std::string("/nonexistent/target").size()));
}

TEST_F(ContentTreeTest, MissingRootIsEmptyAndAFileRootFails) {
  auto missing = snapshotDevContent(root_);
  EXPECT_FALSE(missing.error);
  EXPECT_TRUE(missing.files.empty());

  ASSERT_TRUE(fs::WriteFile(root_, "not a directory"));
  auto file = snapshotDevContent(root_);
  ASSERT_TRUE(file.error);
  EXPECT_EQ(file.error->text(), "open " + root_ + ": Not a directory");
}

TEST_F(ContentTreeTest, RootMayBeALinkToTheTree) {
  write("a.json", "{}");
  std::string link = (dir_->path() / "linked").string();
  stdfs::create_directory_symlink(root_, link);
  auto snap = snapshotDevContent(link);
  ASSERT_FALSE(snap.error);
  EXPECT_THAT(snap.files, UnorderedElementsAre(Key("a.json")));
}

TEST(DevContentChanged, ComparesPathsSizesAndTimes) {
  const devContentSnapshot base = {{"a", {1, 10}}, {"b", {2, 20}}};
  struct Case {
    std::string name;
    devContentSnapshot after;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"same", base, false},
      {"touched", {{"a", {1, 11}}, {"b", {2, 20}}}, true},
      {"resized", {{"a", {1, 10}}, {"b", {3, 20}}}, true},
      {"added", {{"a", {1, 10}}, {"b", {2, 20}}, {"c", {0, 0}}}, true},
      {"deleted", {{"a", {1, 10}}}, true},
      {"renamed", {{"a", {1, 10}}, {"c", {2, 20}}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(devContentChanged(base, c.after), c.changed) << c.name;
    EXPECT_EQ(devContentChanged(c.after, base), c.changed) << c.name << " (reversed)";
  }
}

// A tick compares the tree with the last snapshot as it walks: it must come to the same
// answer as a whole new snapshot would, and keep that snapshot exactly when it changed.
TEST_F(ContentTreeTest, TickSeesWhatANewSnapshotWouldSee) {
  struct Case {
    std::string name;
    std::function<void()> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"nothing", [] {}, false},
      {"touched", [&] { setTime("pages/en/home.json", 1700000001, 0); }, true},
      {"touched by a nanosecond", [&] { setTime("pages/en/home.json", 1700000000, 1); }, true},
      {"resized, same time",
       [&] {
         write("pages/en/home.json", "{\"x\":1}");
         setTime("pages/en/home.json", 1700000000, 0);
       },
       true},
      {"added deep", [&] { write("pages/de/new/page.json", "{}"); }, true},
      {"deleted", [&] { stdfs::remove(root_ + "/config/site.json"); }, true},
      {"renamed", [&] { stdfs::rename(root_ + "/config/site.json", root_ + "/config/site2.json"); },
       true},
      {"empty directory added", [&] { stdfs::create_directories(root_ + "/pages/fr"); }, false},
      {"root removed", [&] { stdfs::remove_all(root_); }, true},
  };
  for (const auto& c : cases) {
    stdfs::remove_all(root_);
    write("config/site.json", "{}");
    write("pages/en/home.json", "12345");
    write("top.json", "");
    for (const char* f : {"config/site.json", "pages/en/home.json", "top.json"})
      setTime(f, 1700000000, 0);
    devContentSnapshot last = snapshotDevContent(root_).files;
    const devContentSnapshot before = last;
    c.change();
    EXPECT_EQ(devContentTick(root_, last), c.changed) << c.name;
    EXPECT_EQ(last, c.changed ? snapshotDevContent(root_).files : before) << c.name;
  }
  // A look that fails is no change and keeps the baseline for the next one.
  stdfs::remove_all(root_);
  write("top.json", "");
  devContentSnapshot last = snapshotDevContent(root_).files;
  const devContentSnapshot before = last;
  stdfs::remove_all(root_);
  ASSERT_TRUE(fs::WriteFile(root_, "not a directory"));
  EXPECT_FALSE(devContentTick(root_, last));
  EXPECT_EQ(last, before);
}

// The watcher tick by tick on a real tree with real inotify: which ticks walk, and that a
// change the kernel reports is seen at once.
class HintedWatcherTest : public ContentTreeTest {
 protected:
  void SetUp() override {
    ContentTreeTest::SetUp();
    if (platform::UsePosixFallbacks()) GTEST_SKIP() << "no change queue: the polling hint";
  }
  // A small site whose files all carry an old time, so a rewrite now is a new time.
  void makeSite() {
    stdfs::remove_all(root_);
    write("config/site.json", "{}");
    write("pages/en/home.json", "12345");
    write("pages/en/about.json", "abc");
    for (const char* f : {"config/site.json", "pages/en/home.json", "pages/en/about.json"}) {
      setTime(f, 1700000000, 0);
    }
  }
  // Ticks until one sees a change, at most `ticks` times; how many it took, or 0.
  static int ticksToSee(devContentWatcher& watcher, int ticks) {
    for (int i = 1; i <= ticks; ++i) {
      if (watcher.tick()) return i;
    }
    return 0;
  }
  // Ticks `ticks` times and returns how many of them walked; none may see a change.
  static uint64_t walksOver(devContentWatcher& watcher, int ticks) {
    uint64_t before = watcher.walks();
    for (int i = 0; i < ticks; ++i) EXPECT_FALSE(watcher.tick()) << "tick " << i;
    return watcher.walks() - before;
  }
  static constexpr int kSafetyNet = devWatchOptions{}.safetyNetTicks;
};

TEST_F(HintedWatcherTest, AQuietTreeWalksOnlyForTheSafetyNet) {
  makeSite();
  devContentWatcher watcher(root_);
  EXPECT_EQ(watcher.walks(), 1u);  // the first snapshot
  EXPECT_EQ(walksOver(watcher, kSafetyNet - 1), 0u);
  EXPECT_EQ(walksOver(watcher, 1), 1u);
  EXPECT_EQ(walksOver(watcher, 3 * kSafetyNet), 3u);
}

TEST_F(HintedWatcherTest, ReportedChangesAreSeenAtTheNextTick) {
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  const std::vector<Case> cases = {
      {"edit in place", [&] { write("pages/en/home.json", "{\"edited\":true}"); }},
      {"same-size rewrite", [&] { write("pages/en/home.json", "54321"); }},
      {"touch only", [&] { setTime("pages/en/about.json", 1700000001, 0); }},
      {"atomic rename over a file",
       [&] { ASSERT_TRUE(fs::WriteFileAtomic(root_ + "/config/site.json", "{\"a\":1}")); }},
      {"new file in new nested folders", [&] { write("pages/de/blog/2024/post.json", "{}"); }},
      {"folder deleted", [&] { stdfs::remove_all(root_ + "/pages/en"); }},
      {"folder renamed", [&] { stdfs::rename(root_ + "/pages/en", root_ + "/pages/fr"); }},
  };
  for (const auto& c : cases) {
    makeSite();
    devContentWatcher watcher(root_);
    EXPECT_EQ(walksOver(watcher, 2), 0u) << c.name;
    c.change();
    EXPECT_EQ(ticksToSee(watcher, 1), 1) << c.name;
    EXPECT_EQ(walksOver(watcher, 1), 0u) << c.name << ": quiet again";
  }
}

// Directories that appear, move or are replaced after the start are watched from the walk
// that meets them on.
TEST_F(HintedWatcherTest, FoldersMadeOrMovedAfterTheStartAreWatched) {
  makeSite();
  devContentWatcher watcher(root_);
  stdfs::create_directories(root_ + "/pages/de/blog");
  EXPECT_EQ(walksOver(watcher, 1), 1u);  // reported, walked, no file changed
  write("pages/de/blog/post.json", "{}");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "file in a new folder";
  write("pages/de/blog/post.json", "{\"x\":1}");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "edit in a new folder";

  stdfs::rename(root_ + "/pages/de", root_ + "/pages/fr");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "folder renamed";
  write("pages/fr/blog/post.json", "{}");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "edit in a renamed folder";

  // A folder moved out of the tree is no longer part of it: its changes wake nobody.
  std::string outside = (dir_->path() / "moved-out").string();
  stdfs::rename(root_ + "/pages/fr", outside);
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "folder moved out";
  ASSERT_TRUE(fs::WriteFile(outside + "/blog/post.json", "{\"y\":2}"));
  EXPECT_EQ(walksOver(watcher, 2), 0u);

  stdfs::remove_all(root_ + "/pages/en");
  write("pages/en/home.json", "new");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "folder replaced";
  write("pages/en/home.json", "newer");
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "edit in a replaced folder";
}

// A file of the tree written through a hard link from outside it raises no event in the
// tree's folders; the safety-net walk still finds it.
TEST_F(HintedWatcherTest, TheSafetyNetWalkFindsWhatNoEventReports) {
  makeSite();
  std::string outside = (dir_->path() / "outside.json").string();
  ASSERT_TRUE(fs::WriteFile(outside, "{}"));
  ASSERT_EQ(::link(outside.c_str(), (root_ + "/pages/en/linked.json").c_str()), 0);
  devWatchOptions options;
  options.safetyNetTicks = 3;
  devContentWatcher watcher(root_, options);
  ASSERT_TRUE(fs::WriteFile(outside, "{\"changed\":true}"));
  EXPECT_NE(ticksToSee(watcher, options.safetyNetTicks), 0);
}

// Where the hint cannot be trusted, every tick walks as plain polling does.
TEST_F(HintedWatcherTest, UntrustedFileSystemsArePolledEveryTick) {
  makeSite();
  devWatchOptions options;
  options.trustedFileSystems = std::vector<int64_t>{};
  devContentWatcher watcher(root_, options);
  EXPECT_EQ(walksOver(watcher, 5), 5u);
  write("pages/en/home.json", "54321");
  EXPECT_EQ(ticksToSee(watcher, 1), 1);
}

TEST_F(HintedWatcherTest, AMissingRootIsPolledUntilItAppears) {
  devContentWatcher watcher(root_);
  EXPECT_EQ(walksOver(watcher, 3), 3u);
  makeSite();
  EXPECT_EQ(ticksToSee(watcher, 1), 1);
  EXPECT_EQ(walksOver(watcher, 3), 0u);  // the walk that found it set the hint up
  write("pages/en/home.json", "54321");
  EXPECT_EQ(ticksToSee(watcher, 1), 1);
  stdfs::remove_all(root_);
  EXPECT_EQ(ticksToSee(watcher, 1), 1) << "root deleted";
  EXPECT_EQ(walksOver(watcher, 2), 2u);
}

// The hint's kind follows the POSIX setting; the polling hint walks at every tick and sees
// every change there, and never claims a report between ticks.
TEST_F(ContentTreeTest, WithoutAChangeQueueEveryTickWalks) {
  const char* forced = std::getenv("OZT_POSIX_FALLBACKS");
  const bool polling = forced != nullptr && std::string_view(forced) == "1";
  write("pages/en/home.json", "12345");
  setTime("pages/en/home.json", 1700000000, 0);
  devContentWatcher watcher(root_);
  EXPECT_EQ(watcher.hintKind(), polling ? "polling" : "kernel");
  if (!polling) return;  // the kernel's hint: HintedWatcherTest
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(watcher.tick());
  EXPECT_EQ(watcher.walks(), 4u);
  write("pages/en/home.json", "54321");
  EXPECT_FALSE(watcher.changeReported());
  EXPECT_TRUE(watcher.tick());
  stdfs::rename(root_ + "/pages/en", root_ + "/pages/fr");
  EXPECT_TRUE(watcher.tick());
  EXPECT_FALSE(watcher.tick());
}

TEST(DevContentRoot, PrefersTheSiblingContentDirectory) {
  auto dir = fs::TempDir::Create("ozt-dev-root-");
  ASSERT_TRUE(dir);
  std::string base = dir->path().string();
  stdfs::create_directories(base + "/site");
  EXPECT_EQ(devContentRoot(base + "/site"), base + "/site/.content");
  stdfs::create_directories(base + "/site/.content");
  EXPECT_EQ(devContentRoot(base + "/site"), base + "/site/.content");
  stdfs::create_directories(base + "/.content");
  EXPECT_EQ(devContentRoot(base + "/site"), base + "/.content");
  EXPECT_EQ(devContentRoot(base + "/site/"), base + "/.content");
  // A file named .content beside the site is not a content root.
  auto other = fs::TempDir::Create("ozt-dev-root-");
  ASSERT_TRUE(other);
  std::string obase = other->path().string();
  stdfs::create_directories(obase + "/site");
  ASSERT_TRUE(fs::WriteFile(obase + "/.content", "x"));
  EXPECT_EQ(devContentRoot(obase + "/site"), obase + "/site/.content");
}

// A hub member on a socket pair, so the test sees every frame the watcher causes.
struct Observer {
  std::shared_ptr<devConn> conn;
  int peer = -1;
  explicit Observer(devRefreshHub& hub) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    conn = std::make_shared<devConn>(fds[0]);
    peer = fds[1];
    hub.add(conn);
  }
  ~Observer() { ::close(peer); }
  // The frames that arrive within `wait`.
  int framesWithin(std::chrono::milliseconds wait) {
    std::string got = ReadUntil(
        peer, [](const std::string&) { return false; }, wait);
    return static_cast<int>(got.size() / kFrame.size());
  }
  bool nextFrame() {
    return ReadUntil(peer, [](const std::string& d) { return d.size() >= kFrame.size(); }) ==
           kFrame;
  }
};

class WatcherTest : public ContentTreeTest {
 protected:
  static constexpr auto kTick = std::chrono::milliseconds(100);
  void startWatcher(devRefreshHub& hub) {
    watcher_ = std::thread([this, &hub] { watchDevContent(ctx_, root_, &hub, kTick); });
  }
  void TearDown() override {
    ctx_.Cancel();
    if (watcher_.joinable()) watcher_.join();
  }
  Context ctx_ = Context::Background().WithCancel();
  std::thread watcher_;
};

TEST_F(WatcherTest, TouchAddAndDeleteEachReachAWebSocketClient) {
  write("pages/home.json", "{\"a\":1}");
  setTime("pages/home.json", 1700000000, 0);
  devRefreshHub hub;
  auto server = startDevRefreshServer(ctx_, FreePort(), false, hub);
  ASSERT_TRUE(server) << server.error().text();
  Observer observer(hub);
  WSClient browser("ws://127.0.0.1:" + std::to_string(server->port) + "/ozt-dev", 3,
                   std::chrono::seconds(30));
  ASSERT_TRUE(Eventually([&] { return hub.size() == 2; }, std::chrono::seconds(30)));
  startWatcher(hub);
  std::this_thread::sleep_for(kTick * 2);  // the first snapshot is taken

  setTime("pages/home.json", 1700000001, 0);  // same size, new time
  EXPECT_TRUE(observer.nextFrame()) << "touch";
  write("pages/new.json", "{}");
  EXPECT_TRUE(observer.nextFrame()) << "add";
  ASSERT_TRUE(fs::RemoveAll(root_ + "/pages/home.json"));
  EXPECT_TRUE(observer.nextFrame()) << "delete";
  // Passes without a change send nothing.
  EXPECT_EQ(observer.framesWithin(kTick * 5), 0);

  std::string seen = browser.wait();
  EXPECT_EQ(seen,
            "open\nmessage text {\"type\":\"content-updated\"}\n"
            "message text {\"type\":\"content-updated\"}\n"
            "message text {\"type\":\"content-updated\"}\n");
  server->stop();
}

TEST_F(WatcherTest, ARootCreatedLaterIsWatched) {
  devRefreshHub hub;
  Observer observer(hub);
  startWatcher(hub);
  std::this_thread::sleep_for(kTick * 2);
  EXPECT_EQ(observer.framesWithin(kTick * 2), 0);
  write("config/site.json", "{}");
  EXPECT_TRUE(observer.nextFrame());
}

TEST_F(WatcherTest, OnlyExactlyOneTurnsTheWatcherOff) {
  struct Case {
    const char* value;
    bool watching;
  };
  const Case cases[] = {{" 1 ", false}, {"1", false}, {"0", true}, {"true", true}, {"11", true}};
  for (const auto& c : cases) {
    ::setenv("OZT_DISABLE_CONTENT_WATCH", c.value, 1);
    devRefreshHub hub;
    Observer observer(hub);
    Context ctx = Context::Background().WithCancel();
    std::atomic<bool> returned{false};
    std::thread watcher([&] {
      watchDevContent(ctx, root_, &hub, kTick);
      returned = true;
    });
    std::this_thread::sleep_for(kTick * 2);
    write("f" + std::to_string(&c - cases) + ".json", "{}");
    EXPECT_EQ(observer.framesWithin(kTick * 4) > 0, c.watching) << c.value;
    EXPECT_EQ(returned.load(), !c.watching) << c.value;  // off: returned at once
    ctx.Cancel();
    watcher.join();
  }
  ::unsetenv("OZT_DISABLE_CONTENT_WATCH");
}

TEST_F(WatcherTest, NothingToWatchReturnsAtOnce) {
  devRefreshHub hub;
  watchDevContent(Context::Background(), "", &hub, kTick);
  watchDevContent(Context::Background(), root_, nullptr, kTick);
}

}  // namespace
}  // namespace ozt::devserver::testing
