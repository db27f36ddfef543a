// Opening outside-named files below a root: the same answers from openat2 and from the
// element-by-element walk, for every way a path could be redirected.
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "platform/safe_dir.h"

namespace ozt::fs {
namespace {

// Each case fixes both the failure kind and the exact text, so the two methods must agree on
// wording as well as on refusal.
TEST(OpenBeneath, RefusesLinksEscapesAndNonRegularFilesWithEitherMethod) {
  auto outside = TempDir::Create("ozt-outside-");
  auto root = TempDir::Create("ozt-beneath-");
  ASSERT_TRUE(outside && root);
  const stdfs::path r = root->path();
  ASSERT_TRUE(WriteFile(outside->path() / "secret", "secret"));
  ASSERT_TRUE(WriteFile(r / "dam/blobs/a.jpg", "bytes"));
  ASSERT_TRUE(WriteFile(r / "dam/real/b.jpg", "inside"));
  stdfs::create_symlink(outside->path() / "secret", r / "dam/blobs/file-link.jpg");
  stdfs::create_symlink(r / "dam/real", r / "dam/dir-link");  // even a link that stays inside
  // The FIFO needs dam/blobs to exist already, which the WriteFile calls above see to.
  ASSERT_EQ(::mkfifo((r / "dam/blobs/pipe.jpg").c_str(), 0644), 0);
  // Cases cover harmless spellings too: "dam/./blobs//a.jpg" opens the same file as the plain key.
  // "dam/../../x" goes one level down and two up, so it ends above the root and is refused
  // although it starts inside.
  struct Case {
    std::string key;
    BeneathFailure failure;
    std::string error;  // after "KEY: "
  } cases[] = {
      {"dam/blobs/a.jpg", BeneathFailure::None, ""},
      {"dam/./blobs//a.jpg", BeneathFailure::None, ""},
      {"dam/blobs/missing.jpg", BeneathFailure::Missing, "no such file"},
      {"dam/blobs/file-link.jpg", BeneathFailure::Refused, "path goes through a symbolic link"},
      {"dam/dir-link/b.jpg", BeneathFailure::Refused, "path goes through a symbolic link"},
      {"dam/blobs/pipe.jpg", BeneathFailure::Refused, "not a regular file"},
      {"dam/blobs", BeneathFailure::Refused, "is a directory"},
      {"../" + outside->path().filename().string() + "/secret", BeneathFailure::Refused, "path leaves " + r.string()},
      {"dam/../../x", BeneathFailure::Refused, "path leaves " + r.string()},
      {(outside->path() / "secret").string(), BeneathFailure::Refused, "path leaves " + r.string()},
  };
  for (bool walk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + (walk ? " (walk)" : " (openat2 when the kernel has it)"));
      // Fresh for every case, so a result left by the previous one cannot satisfy the check.
      BeneathFailure failure{};
      auto opened = walk ? OpenRegularBeneathByWalk(r.string(), c.key, &failure)
                         : OpenRegularBeneath(r.string(), c.key, &failure);
      EXPECT_EQ(failure, c.failure);
      if (c.failure == BeneathFailure::None) {
        ASSERT_TRUE(opened) << opened.error().text();
        // Both successful keys name a.jpg, hence the one expected content.
        EXPECT_EQ(*ReadAllFrom(opened->fd.get(), c.key), "bytes");
      } else {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), c.key + ": " + c.error);
      }
    }
  }
}

// A blocking open of a FIFO for reading waits until a writer appears. None ever does here, so a
// reader that opened it that way would hang this test instead of failing it.
TEST(ReadRegularFile, RefusesAFIFOWithoutWaitingForAWriter) {
  auto root = TempDir::Create("ozt-fifo-");
  ASSERT_TRUE(root);
  const stdfs::path pipe = root->path() / "page.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto got = ReadRegularFile(pipe);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "read " + pipe.string() + ": not a regular file");
}

// The kept names are matched at the top of the folder, and their contents are not looked at here;
// "a" must go together with the file inside it.
TEST(EmptyDirectoryAt, RemovesEntriesButKeepsTheFolderTheNamedEntriesAndLinkedFolders) {
  auto root = TempDir::Create("ozt-empty-");
  auto elsewhere = TempDir::Create("ozt-elsewhere-");
  ASSERT_TRUE(root && elsewhere);
  const stdfs::path dir = root->path() / "out";
  ASSERT_TRUE(WriteFile(dir / "a/b.json", "{}"));
  ASSERT_TRUE(WriteFile(dir / ".git/HEAD", "ref"));
  ASSERT_TRUE(WriteFile(dir / ".corvane-dam/x", "x"));
  ASSERT_TRUE(WriteFile(elsewhere->path() / "keep.txt", "keep"));
  stdfs::create_symlink(elsewhere->path(), dir / "linked");
  struct stat before {};
  // The inode is noted before clearing, to be compared at the end.
  ASSERT_EQ(::stat(dir.c_str(), &before), 0);
  UniqueFd opened(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(EmptyDirectoryAt(opened.get(), {".git", ".corvane-dam"}, dir.string()));
  std::vector<std::string> left;
  for (const auto& e : stdfs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".corvane-dam", ".git"}));
  EXPECT_TRUE(stdfs::exists(elsewhere->path() / "keep.txt"));  // the link went, not its folder
  struct stat after {};
  ASSERT_EQ(::stat(dir.c_str(), &after), 0);
  // The same inode shows that the folder was emptied in place, not deleted and made anew, so
  // descriptors opened on it earlier still refer to the folder at this path.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

}  // namespace
}  // namespace ozt::fs
