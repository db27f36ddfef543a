// The safe-folder rule and the staged swap, on real folders: protected folders are known by
// device and inode whatever the spelling, a folder of another user is refused, and once a
// folder is checked, swapping its path for a link to someone else's folder gains nothing:
// the clearing and the swap act on the folder that was checked.
#include "platform/safe_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "platform/dir_ops.h"
#include "platform/fs.h"
#include "platform/posix_fallbacks.h"
#include "platform/staged_swap.h"
#include "platform/tree_link.h"

namespace ozt::fs {
namespace {

// Every entry below `root` (links not followed): relative path -> bytes, "dir" or "link".
std::map<std::string, std::string> snapshot(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link -> " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = *ReadFile(it->path());
    }
  }
  return out;
}

// A bind mount of `from` at `at` (or, without `from`, a new tmpfs there) for the test's
// life, when this sandbox allows one.
class BindMount {
 public:
  BindMount(const stdfs::path& from, const stdfs::path& at) : at_(at) {
    stdfs::create_directories(at);
    mounted_ = from.empty() ? ::mount("tmpfs", at.c_str(), "tmpfs", 0, nullptr) == 0
                            : ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~BindMount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
};

class SafeDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::Create("ozt-safe-dir-");
    ASSERT_TRUE(dir);
    root_ = stdfs::canonical(dir->path());
    dir_.emplace(std::move(*dir));
    ASSERT_TRUE(WriteFile(root_ / "site/.content/pages/home.json", "{}"));
    ASSERT_TRUE(WriteFile(root_ / "victim/precious.txt", "mine"));
    ASSERT_TRUE(WriteFile(root_ / "out/.mark", "ours"));
    ASSERT_TRUE(WriteFile(root_ / "out/routes/a.json", "{}"));
  }

  ClearRule rule() const {
    ClearRule r;
    r.what = "output";
    r.recognised = [](int fd) { return static_cast<bool>(ReadSmallFileAt(fd, ".mark", 64)); };
    r.markers = "no .mark";
    r.protectedDirs = {{"site directory", (root_ / "site").string()}};
    r.protectedTrees = {{"content directory", (root_ / "site/.content").string()}};
    return r;
  }

  stdfs::path root_;
  std::optional<TempDir> dir_;
};

TEST_F(SafeDirTest, ProtectedFoldersAreKnownByDeviceAndInodeWhateverTheSpelling) {
  stdfs::create_directory_symlink(root_ / "site/.content", root_ / "content-link");
  stdfs::create_directory_symlink(root_ / "site", root_ / "site-link");
  BindMount bound(root_ / "site/.content", root_ / "bound-content");
  BindMount boundParent(root_, root_ / "victim/bound-root");
  struct Case {
    std::string target;
    std::string why;
    bool needsMount = false;
  } cases[] = {
      {(root_ / "site").string(), "it is the site directory"},
      {(root_ / "site-link/.").string(), "it is the site directory"},
      {(root_ / "content-link").string(), "it is the content directory"},
      {(root_ / "content-link/pages").string(), "it is inside the content directory"},
      {(root_ / "content-link/pages/new").string(), "it is inside the content directory"},
      {root_.string(), "it holds the site directory"},
      {(root_ / "bound-content").string(), "it is the content directory", true},
      {(root_ / "bound-content/pages").string(), "it is inside the content directory", true},
      {(root_ / "victim/bound-root").string(), "it holds the site directory", true},
      {"/", "it is the root directory"},
  };
  const auto before = snapshot(root_ / "site");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.needsMount && !bound.mounted()) continue;  // no mounts in this sandbox
    auto checked = OpenClearable(c.target, rule());
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().text().find(c.why), std::string::npos) << checked.error().text();
  }
  EXPECT_EQ(snapshot(root_ / "site"), before);
  if (!bound.mounted())
    GTEST_SKIP() << "bind mounts are not allowed here; their cases were skipped";
}

TEST_F(SafeDirTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  ASSERT_EQ(::chown((root_ / "out").c_str(), 65534, 65534), 0);
  auto checked = OpenClearable((root_ / "out").string(), rule());
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().text().find("it belongs to another user (uid 65534)"),
            std::string::npos)
      << checked.error().text();
}

// The folder is checked, then its path is swapped for a link to the victim's folder (what
// another user with a writable parent could do between the check and the clearing): the
// clearing empties the folder that was checked, wherever it now is, and the swap notices
// that the entry it replaced is no longer that folder and puts everything back.
TEST_F(SafeDirTest, SwappingTheCheckedPathForALinkGainsNothing) {
  const auto victim = snapshot(root_ / "victim");
  for (bool exchangeByRenames : {false, true}) {
    SCOPED_TRACE(exchangeByRenames ? "renames" : "exchange");
    ASSERT_TRUE(WriteFile(root_ / "out/routes/a.json", "{}"));
    auto checked = OpenClearable((root_ / "out").string(), rule());
    ASSERT_TRUE(checked) << checked.error().text();
    stdfs::rename(root_ / "out", root_ / "moved");
    stdfs::create_directory_symlink(root_ / "victim", root_ / "out");

    auto staged = MakeStagingDir(checked->parent.get(), root_.string(), "out", "test", ".mark");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(WriteFile(stdfs::path(staged->path) / "new.txt", "new"));
    auto swapped = SwapInStaged(*checked, *staged, {".git"}, Context::Background());
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().text().find("was replaced by something else"), std::string::npos)
        << swapped.error().text();
    EXPECT_TRUE(stdfs::is_symlink(root_ / "out"));
    DiscardStagingDir(checked->parent.get(), *staged);

    ASSERT_TRUE(EmptyDirectoryAt(checked->dir.get(), {}, "out"));
    EXPECT_TRUE(stdfs::is_empty(root_ / "moved"));
    EXPECT_EQ(snapshot(root_ / "victim"), victim);
    stdfs::remove(root_ / "out");
    stdfs::rename(root_ / "moved", root_ / "out");
    ASSERT_TRUE(WriteFile(root_ / "out/.mark", "ours"));
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(root_))
      left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"out", "site", "victim"}));
  }
}

TEST_F(SafeDirTest, SwapInReplacesTheFolderWholeAndCarriesItsGit) {
  ASSERT_TRUE(WriteFile(root_ / "out/.git/HEAD", "ref: refs/heads/main\n"));
  ASSERT_EQ(::chmod((root_ / "out").c_str(), 0750), 0);
  auto checked = OpenClearable((root_ / "out").string(), rule());
  ASSERT_TRUE(checked) << checked.error().text();
  auto staged = MakeStagingDir(checked->parent.get(), root_.string(), "out", "test", ".mark");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(IsStagingName(staged->name, "out", "test"));
  ASSERT_TRUE(WriteFile(stdfs::path(staged->path) / "new.txt", "new"));
  ASSERT_TRUE(SwapInStaged(*checked, *staged, {".git"}, Context::Background()));
  EXPECT_EQ(snapshot(root_ / "out"),
            (std::map<std::string, std::string>{
                {".git", "dir"}, {".git/HEAD", "ref: refs/heads/main\n"}, {"new.txt", "new"}}));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(root_))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out", "site", "victim"}));
}

// What a killed run leaves beside the target: its own staging folders go (a .git in one goes
// back into the target that lacks it), anything else with a similar name stays.
TEST_F(SafeDirTest, StaleStagingFoldersOfTheCommandAreRemovedAndNothingElse) {
  auto recognised = [](int fd) { return static_cast<bool>(ReadSmallFileAt(fd, ".mark", 64)); };
  ASSERT_TRUE(WriteFile(root_ / ".out.test-AAAAAA/.mark", "ours"));
  ASSERT_TRUE(WriteFile(root_ / ".out.test-AAAAAA/routes/x.json", "{}"));
  ASSERT_TRUE(MkdirAll(root_ / ".out.test-BBBBBB"));
  ASSERT_TRUE(WriteFile(root_ / ".out.test-CCCCCC/.mark", "ours"));
  ASSERT_TRUE(WriteFile(root_ / ".out.test-CCCCCC/.git/HEAD", "ref: refs/heads/kept\n"));
  ASSERT_TRUE(WriteFile(root_ / ".out.test-DDDDDD/thesis.tex", "mine"));
  ASSERT_TRUE(WriteFile(root_ / ".out.test-toolong1/.mark", "ours"));
  ASSERT_TRUE(WriteFile(root_ / ".out.other-EEEEEE/.mark", "ours"));
  stdfs::create_directory_symlink(root_ / "victim", root_ / ".out.test-FFFFFF");
  UniqueFd parent(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd target(::open((root_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
  RemoveStaleStaging(parent.get(), "out", "test", ".mark", recognised, target.get(), {".git"},
                     Context::Background());
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(root_))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{".out.other-EEEEEE", ".out.test-DDDDDD", ".out.test-FFFFFF",
                                      ".out.test-toolong1", "out", "site", "victim"}));
  EXPECT_EQ(*ReadFile(root_ / "out/.git/HEAD"), "ref: refs/heads/kept\n");
  EXPECT_EQ(*ReadFile(root_ / "victim/precious.txt"), "mine");
}

TEST_F(SafeDirTest, ExchangeAndNoReplaceRenameWithEitherMethod) {
  UniqueFd dir(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  for (bool fallback : {false, true}) {
    SCOPED_TRACE(fallback ? "POSIX renames" : "one system call where the kernel has it");
    ASSERT_TRUE(WriteFile(root_ / "a/file", "a"));
    ASSERT_TRUE(WriteFile(root_ / "b/file", "b"));
    int rc = fallback ? ExchangeAtByRenames(dir.get(), "a", dir.get(), "b")
                      : ExchangeAt(dir.get(), "a", dir.get(), "b");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(*ReadFile(root_ / "a/file"), "b");
    EXPECT_EQ(*ReadFile(root_ / "b/file"), "a");
    EXPECT_EQ(fallback ? ExchangeAtByRenames(dir.get(), "a", dir.get(), "missing")
                       : ExchangeAt(dir.get(), "a", dir.get(), "missing"),
              ENOENT);
    EXPECT_EQ(*ReadFile(root_ / "a/file"), "b");

    ASSERT_TRUE(MkdirAll(root_ / "empty"));
    int noReplace = fallback ? RenameNoReplaceAtPosix(dir.get(), "a", dir.get(), "empty")
                             : RenameNoReplaceAt(dir.get(), "a", dir.get(), "empty");
    EXPECT_EQ(noReplace, EEXIST);  // rename would have replaced the empty folder
    EXPECT_TRUE(stdfs::exists(root_ / "a/file"));
    ASSERT_EQ(fallback ? RenameNoReplaceAtPosix(dir.get(), "a", dir.get(), "c")
                       : RenameNoReplaceAt(dir.get(), "a", dir.get(), "c"),
              0);
    EXPECT_EQ(*ReadFile(root_ / "c/file"), "b");

    // Files: neither an existing file nor a dangling link is replaced, a free name is taken
    // and the old name goes.
    auto noReplace2 = [&](const char* from, const char* to) {
      return fallback ? RenameNoReplaceAtPosix(dir.get(), from, dir.get(), to)
                      : RenameNoReplaceAt(dir.get(), from, dir.get(), to);
    };
    ASSERT_TRUE(WriteFile(root_ / "f1", "one"));
    ASSERT_TRUE(WriteFile(root_ / "f2", "two"));
    stdfs::create_symlink("nowhere", root_ / "dangling");
    EXPECT_EQ(noReplace2("f1", "f2"), EEXIST);
    EXPECT_EQ(noReplace2("f1", "dangling"), EEXIST);
    EXPECT_EQ(*ReadFile(root_ / "f2"), "two");
    EXPECT_EQ(noReplace2("f1", "f3"), 0);
    EXPECT_EQ(*ReadFile(root_ / "f3"), "one");
    EXPECT_FALSE(stdfs::exists(root_ / "f1"));
    EXPECT_EQ(noReplace2("f1", "f4"), ENOENT);
    for (const char* name : {"a", "b", "c", "empty", "f2", "f3", "dangling"}) {
      stdfs::remove_all(root_ / name);
    }
  }
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(root_))
    left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out", "site", "victim"}));
}

TEST_F(SafeDirTest, OpeningByAPathRefusesALinkInAnyElement) {
  stdfs::create_directory_symlink(root_ / "site", root_ / "site-link");
  for (bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walk" : "openat2 where the kernel has it");
    auto open = [&](const stdfs::path& p, UniqueFd& fd) {
      return walk ? OpenDirNoLinksByWalk(p.string(), fd) : OpenDirNoLinks(p.string(), fd);
    };
    UniqueFd fd;
    EXPECT_EQ(open(root_ / "site/.content", fd), 0);
    EXPECT_EQ(open(root_ / "site-link/.content", fd), ELOOP);
    EXPECT_EQ(open(root_ / "site-link", fd), ELOOP);
    EXPECT_EQ(open(root_ / "victim/precious.txt", fd), ENOTDIR);
    EXPECT_EQ(open(root_ / "nowhere", fd), ENOENT);
  }
}

// A bind mount of a folder of the same file system only statx tells from a folder; the
// POSIX way (comparing devices) cannot, so with the POSIX ways forced only the mount of
// another file system is tried.
TEST_F(SafeDirTest, AMountPointIsKnownAndNeverEnteredWhenClearing) {
  struct Case {
    const char* name;
    bool sameFileSystem;
  } cases[] = {{"bind mount", true}, {"tmpfs", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sameFileSystem && platform::UsePosixFallbacks()) continue;
    BindMount bound(c.sameFileSystem ? root_ / "victim" : stdfs::path(), root_ / "out/mounted");
    if (!bound.mounted()) GTEST_SKIP() << "mounts are not allowed here";
    if (!c.sameFileSystem) {
      ASSERT_TRUE(WriteFile(root_ / "out/mounted/precious.txt", "mine"));
    }
    UniqueFd mounted(::open((root_ / "out/mounted").c_str(), O_RDONLY | O_DIRECTORY));
    UniqueFd plain(::open((root_ / "out/routes").c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(IsMountRoot(mounted.get()));
    EXPECT_FALSE(IsMountRoot(plain.get()));
    // The fallback alone cannot tell a bind mount of the same file system.
    EXPECT_EQ(IsMountRootByDevice(mounted.get()), !c.sameFileSystem);
    UniqueFd out(::open((root_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
    auto cleared = EmptyDirectoryAt(out.get(), {}, "out");
    ASSERT_FALSE(cleared);
    EXPECT_NE(cleared.error().text().find("it is a mount point"), std::string::npos)
        << cleared.error().text();
    EXPECT_EQ(*ReadFile(root_ / "out/mounted/precious.txt"), "mine");
  }
}

TEST_F(SafeDirTest, LinkTreeLinksWhatMayBeLinkedAndCopiesTheRest) {
  ASSERT_TRUE(WriteFile(root_ / "out/.git/objects/ab/cdef", "object"));
  ASSERT_TRUE(WriteFile(root_ / "out/.git/logs/HEAD", "log"));
  stdfs::create_symlink("objects/ab/cdef", root_ / "out/.git/link");
  ASSERT_EQ(::mkfifo((root_ / "out/.git/fifo").c_str(), 0600), 0);
  ASSERT_TRUE(MkdirAll(root_ / "copy"));
  UniqueFd from(::open((root_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd to(::open((root_ / "copy").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(LinkTreeAt(
      from.get(), to.get(), ".git",
      [](std::string_view relative) { return relative.starts_with("objects/"); }, "out/.git"));
  struct stat object {};
  struct stat log {};
  ASSERT_EQ(::stat((root_ / "copy/.git/objects/ab/cdef").c_str(), &object), 0);
  ASSERT_EQ(::stat((root_ / "copy/.git/logs/HEAD").c_str(), &log), 0);
  EXPECT_EQ(object.st_nlink, 2u);
  EXPECT_EQ(log.st_nlink, 1u);
  EXPECT_EQ(stdfs::read_symlink(root_ / "copy/.git/link"), "objects/ab/cdef");
  EXPECT_FALSE(stdfs::exists(root_ / "copy/.git/fifo"));
  EXPECT_EQ(*ReadFile(root_ / "copy/.git/logs/HEAD"), "log");
}

// Removing a big previous folder takes seconds on a real disk, so an interrupt stops it: the
// new folder is in place, and what is left of the old one, under the staging name, keeps the
// mark (which sorts first here), so the next run knows it and removes it.
TEST_F(SafeDirTest, AnInterruptedRemovalLeavesTheRestMarkedForTheNextRun) {
  auto recognised = [](int fd) { return static_cast<bool>(ReadSmallFileAt(fd, ".mark", 64)); };
  ASSERT_TRUE(WriteFile(root_ / "out/.mark", "ours"));
  ASSERT_TRUE(WriteFile(root_ / "out/routes/a.json", "{}"));
  auto checked = OpenClearable((root_ / "out").string(), rule());
  ASSERT_TRUE(checked) << checked.error().text();
  auto staged = MakeStagingDir(checked->parent.get(), root_.string(), "out", "test", ".mark");
  ASSERT_TRUE(staged);
  const std::string left = staged->name;
  ASSERT_TRUE(WriteFile(stdfs::path(staged->path) / "new.txt", "new"));

  Context interrupted = Context::Background().WithCancel();
  interrupted.Cancel();
  ASSERT_TRUE(SwapInStaged(*checked, *staged, {".git"}, interrupted));
  EXPECT_EQ(snapshot(root_ / "out"), (std::map<std::string, std::string>{{"new.txt", "new"}}));
  EXPECT_EQ(snapshot(root_ / left),
            (std::map<std::string, std::string>{
                {".mark", "ours"}, {"routes", "dir"}, {"routes/a.json", "{}"}}));

  UniqueFd parent(::open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  UniqueFd target(::open((root_ / "out").c_str(), O_RDONLY | O_DIRECTORY));
  RemoveStaleStaging(parent.get(), "out", "test", ".mark", recognised, target.get(), {".git"},
                     interrupted);
  EXPECT_TRUE(stdfs::exists(root_ / left / ".mark")) << "an interrupted clean-up leaves it too";
  RemoveStaleStaging(parent.get(), "out", "test", ".mark", recognised, target.get(), {".git"},
                     Context::Background());
  EXPECT_FALSE(stdfs::exists(root_ / left));
  EXPECT_EQ(snapshot(root_ / "out"), (std::map<std::string, std::string>{{"new.txt", "new"}}));
}

}  // namespace
}  // namespace ozt::fs
