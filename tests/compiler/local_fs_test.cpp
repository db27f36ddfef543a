/*
 * Checks how content is read from a directory on disk: which paths are accepted, what a single
 * read and a tree listing return, and how failures are told apart. Tests fill a temporary
 * ContentTree, call its source with a context, and compare the value or the error. The line that
 * matters most is between ErrContentNotFound and other errors, since the overlay step skips a
 * missing file but must stop on a real failure. Cancellation is expected to win over both path and
 * disk errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "compiler/content_tree.h"
#include "compiler/source/local_fs.h"

namespace ozt {
namespace {

using testing::ContentTree;

// A tree prefix may end in one slash, which is dropped: "/pages/" and "/pages" both give "pages".
// File paths must end in .json. The cleaned form has no leading slash, so "/" comes back as an
// empty string.
TEST(ContentPathTest, CanonicalisationRules) {
  struct Case {
    std::string path;
    bool file;
    std::string want;  // the relative path, or the error text
    // When true, want is the cleaned path; when false, it is the complete error text, so rewording
    // a message breaks its row.
    bool ok;
  };
  // Errors quote the path with escapes. In the backslash row the input holds one backslash, as it
  // is an ordinary literal, while the raw literal beside it holds two, which is how the message
  // prints it.
  const Case cases[] = {
      {"/pages/home/_index.json", true, "pages/home/_index.json", true},
      {"pages/home/_index.json", true, R"(content path "pages/home/_index.json" must start with /)", false},
      {"", false, R"(content path "" must start with /)", false},
      {"/pages//home/_index.json", true, R"(content path "/pages//home/_index.json" is not canonical)", false},
      {"/pages/./home/_index.json", true, R"(content path "/pages/./home/_index.json" is not canonical)", false},
      {"/pages/../config/site.json", true, R"(content path "/pages/../config/site.json" is not canonical)", false},
      // The backslash check comes before the canonical check.
      {"/pages\\home//_index.json", true, R"(content path "/pages\\home//_index.json" must use slash separators)", false},
      {"/config/site.JSON", true, R"(content path "/config/site.JSON" must end with .json)", false},
      {"/", false, "", true},
      {"/pages/", false, "pages", true},
      {"/pages", false, "pages", true},
      {"/pages//", false, R"(content path "/pages//" is not canonical)", false},
      {"//", false, R"(content path "//" has invalid segment "")", false},
  };
  for (const auto& c : cases) {
    auto got = c.file ? source::cleanContentFilePath(c.path) : source::cleanContentTreePrefix(c.path);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.path;
    } else {
      ASSERT_FALSE(got.has_value()) << c.path;
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(LocalFSTest, ReadFileReadsUnderRootAndReportsMissingAsNotFound) {
  ContentTree tree;
  tree.file("pages/home/_index.json", R"({"title":"Home"})");
  auto ctx = Context::Background();

  auto got = tree.source().ReadFile(ctx, "/pages/home/_index.json");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, R"({"title":"Home"})");

  auto missing = tree.source().ReadFile(ctx, "/pages/nope/_index.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), compiler::ErrContentNotFound()));
  EXPECT_EQ(missing.error().text(), "/pages/nope/_index.json: content source file not found");

  // A parent that is a file is "not found" too, not a confusing system error.
  auto underFile = tree.source().ReadFile(ctx, "/pages/home/_index.json/x.json");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_TRUE(Is(underFile.error(), compiler::ErrContentNotFound()));

  // Sizes around the read buffer's growth: empty, small, large.
  for (size_t size : {size_t(0), size_t(1), size_t(4096), size_t(300000)}) {
    std::string text(size, 'x');
    // Every seventh byte gets a letter: index 0 is a, 7 is h, 14 is o, 28 is c (28 % 26 = 2). The
    // pattern repeats only after 182 bytes, so 4096-byte chunks joined in the wrong order would
    // not compare equal.
    for (size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
    tree.file("data/blob/_index.json", text);
    auto blob = tree.source().ReadFile(ctx, "/data/blob/_index.json");
    ASSERT_TRUE(blob.has_value());
    EXPECT_EQ(*blob, text) << size;
  }

  // A malformed path must not look like an absent file, or a caller that skips absent files would
  // pass over the mistake.
  auto bad = tree.source().ReadFile(ctx, "/pages/../x.json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(Is(bad.error(), compiler::ErrContentNotFound()));
}

TEST(LocalFSTest, ReadFileOfDirectoryIsAnErrorButNotNotFound) {
  ContentTree tree;
  // The directory is named dir.json so that its path passes the .json check and the failure has to
  // come from the read itself.
  tree.file("pages/dir.json/_index.json", "{}");
  auto ctx = Context::Background();
  auto got = tree.source().ReadFile(ctx, "/pages/dir.json");
  ASSERT_FALSE(got.has_value());
  EXPECT_FALSE(Is(got.error(), compiler::ErrContentNotFound()));
}

TEST(LocalFSTest, ReadTreeListsJSONFilesByPathFromRoot) {
  ContentTree tree;
  // Only the .json ending decides what is listed: notes.json and the bare name .json count,
  // hero.png and README.md do not. Picking out _index.json is left to the compiler's listings.
  tree.file("config/site.json", "{}")
      .file("pages/home/_index.json", "{}")
      .file("pages/home/notes.json", "{}")
      .file("pages/home/hero.png", "PNG")
      .file("pages/README.md", "# pages")
      .file("pages/blog/post-1/_index.json", "{}")
      .file("pages/blog/.json", "{}");
  auto ctx = Context::Background();

  auto pages = tree.source().ReadTree(ctx, "/pages/");
  ASSERT_TRUE(pages.has_value()) << pages.error().text();
  std::vector<std::string> keys;
  for (const auto& [key, value] : *pages) {
    keys.push_back(key);
    // The listing maps each path to itself; it does not return contents, which need ReadFile.
    EXPECT_EQ(key, value);
  }
  // A std::map iterates in key order, so no sort is needed; the dot in .json sorts before the p of
  // post-1.
  EXPECT_EQ(keys, (std::vector<std::string>{"/pages/blog/.json", "/pages/blog/post-1/_index.json",
                                            "/pages/home/_index.json", "/pages/home/notes.json"}));

  auto noSlash = tree.source().ReadTree(ctx, "/pages");
  ASSERT_TRUE(noSlash.has_value());
  EXPECT_EQ(*noSlash, *pages);

  auto deeper = tree.source().ReadTree(ctx, "/pages/blog");
  ASSERT_TRUE(deeper.has_value());
  EXPECT_EQ(deeper->size(), 2u);
  EXPECT_TRUE(deeper->contains("/pages/blog/post-1/_index.json"));

  auto all = tree.source().ReadTree(ctx, "/");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 5u);
  EXPECT_TRUE(all->contains("/config/site.json"));
}

TEST(LocalFSTest, ReadTreeMissingDirectoryIsNotFound) {
  ContentTree tree;
  tree.file("pages/home/_index.json", "{}");
  auto ctx = Context::Background();
  auto got = tree.source().ReadTree(ctx, "/fragments/");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), compiler::ErrContentNotFound()));
  EXPECT_EQ(got.error().text(), "/fragments/: content source file not found");

  // An existing directory without JSON files is an empty listing, not an error.
  tree.file("fragments/README.md", "none yet");
  auto empty = tree.source().ReadTree(ctx, "/fragments/");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // Also a missing root.
  source::LocalFS nowhere(tree.root() + "/does-not-exist");
  auto gone = nowhere.ReadTree(ctx, "/");
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), compiler::ErrContentNotFound()));
}

TEST(LocalFSTest, ReadTreeDoesNotFollowDirectoryLinks) {
  ContentTree tree;
  tree.file("pages/home/_index.json", "{}").file("elsewhere/secret/_index.json", "{}");
  // Following this link would add a second key, /pages/linked/secret/_index.json, and a walk that
  // follows links could loop if one pointed back up the tree.
  std::filesystem::create_directory_symlink(tree.root() + "/elsewhere",
                                            tree.root() + "/pages/linked");
  auto ctx = Context::Background();
  auto got = tree.source().ReadTree(ctx, "/pages/");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("/pages/home/_index.json"));

  // A prefix that is itself a link is listed through it.
  std::filesystem::create_directory_symlink(tree.root() + "/elsewhere", tree.root() + "/shared");
  auto shared = tree.source().ReadTree(ctx, "/shared");
  ASSERT_TRUE(shared.has_value()) << shared.error().text();
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_TRUE(shared->contains("/shared/secret/_index.json"));
}

// A listing may deny a file only when ReadFile would not find it either.
TEST(LocalFSTest, ListFilesDeniesOnlyWhatIsNotThere) {
  ContentTree tree;
  tree.file("overlays/locale/fr/pages/home/_index.json", "{}")
      .file("overlays/audience/members/data/x/_index.json", "{}")
      .file("overlays/notes.txt", "not JSON");
  auto ctx = Context::Background();
  auto listing = tree.source().ListFiles(ctx, "/overlays/");
  ASSERT_NE(listing, nullptr);
  struct Case {
    std::string path;
    // True means ReadFile has to be asked, not that the file exists; false lets a caller skip the
    // read, so a wrong false would lose content.
    bool mayHold;
  };
  const Case cases[] = {
      {"/overlays/locale/fr/pages/home/_index.json", true},
      {"/overlays/audience/members/data/x/_index.json", true},
      {"/overlays/locale/fr/pages/about/_index.json", false},
      {"/overlays/locale/de/pages/home/_index.json", false},
      // What the listing cannot judge is left to ReadFile.
      {"/overlays/locale/FR/pages/home/_index.json", true},  // case-blind file systems
      {"/overlays/locale/../fr/pages/home/_index.json", true},
      {"/overlays/locale/fr\\x/_index.json", true},
      {"/overlays/locale/fé/pages/home/_index.json", true},
      {"/pages/home/_index.json", true},
  };
  for (const auto& c : cases) EXPECT_EQ(listing->MayHold(c.path), c.mayHold) << c.path;

  // No overlay folder lists nothing; a link on the way may lead anywhere, since ReadFile
  // follows links.
  ContentTree bare;
  auto none = bare.source().ListFiles(ctx, "/overlays/");
  ASSERT_NE(none, nullptr);
  EXPECT_FALSE(none->MayHold("/overlays/locale/fr/pages/home/_index.json"));
  ContentTree linked;
  linked.file("elsewhere/pages/home/_index.json", "{}").file("overlays/locale/de/x/_index.json", "{}");
  std::filesystem::create_directory_symlink(linked.root() + "/elsewhere",
                                            linked.root() + "/overlays/locale/fr-ca");
  auto throughLink = linked.source().ListFiles(ctx, "/overlays/");
  ASSERT_NE(throughLink, nullptr);
  EXPECT_TRUE(throughLink->MayHold("/overlays/locale/fr-ca/pages/home/_index.json"));
  // Segments are compared whole: the link fr-ca opens only what lies below it, and fr, though a
  // prefix of its name, is still denied.
  EXPECT_FALSE(throughLink->MayHold("/overlays/locale/fr/pages/home/_index.json"));
}

TEST(LocalFSTest, UnreadableDirectoryStopsTheWalk) {
  ContentTree tree;
  tree.file("pages/home/_index.json", "{}").file("pages/locked/_index.json", "{}");
  std::string locked = tree.root() + "/pages/locked";
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  // Root reads every directory, so as root the walk runs in a child that drops to nobody.
  auto walk = [&]() -> std::string {
    auto ctx = Context::Background();
    auto got = tree.source().ReadTree(ctx, "/pages/");
    // The walk answers with text, empty on success, because an assertion failing in a forked child
    // would not reach the parent's results.
    if (got.has_value()) return "the walk read past an unreadable directory";
    if (Is(got.error(), compiler::ErrContentNotFound())) return "reported as not found: " + got.error().text();
    return "";
  };
  // The outcome is kept here and checked at the end, so the directory gets its mode back first and
  // the temporary tree can be removed.
  std::string problem;
  if (::geteuid() != 0) {
    problem = walk();
  } else {
    for (std::string dir = tree.root(); dir != "/"; dir = std::filesystem::path(dir).parent_path()) {
      ::chmod(dir.c_str(), 0755);  // nobody must reach the tree itself
      if (dir == "/tmp" || dir.size() <= 5) break;
    }
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit in each branch, which runs no destructors or exit handlers;
    // otherwise it could tidy away the parent's tree or carry on with the remaining tests.
    if (child == 0) {
      // The group goes first: once the user is no longer root, the process may not change its
      // group. Exit status 2 marks a failed drop, 1 a failed walk.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(walk().empty() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      problem = "child walk failed with status " + std::to_string(WEXITSTATUS(status));
    }
  }
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(problem, "");
}

TEST(LocalFSTest, CancelledContextFailsBeforeTouchingDisk) {
  // The root does not exist: a disk access would report not-found instead.
  source::LocalFS fs("/nonexistent-ozt-root");
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto file = fs.ReadFile(ctx, "/pages/home/_index.json");
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(Is(file.error(), ErrCanceled()));
  auto tree = fs.ReadTree(ctx, "/pages/");
  ASSERT_FALSE(tree.has_value());
  EXPECT_TRUE(Is(tree.error(), ErrCanceled()));
  // Also before the path check.
  auto bad = fs.ReadFile(ctx, "relative.json");
  // This path lacks its leading slash and would give a path error if that were checked first.
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrCanceled()));
}

}  // namespace
}  // namespace ozt
