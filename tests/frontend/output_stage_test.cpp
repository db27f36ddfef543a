// The build output's stage and its mark: a build is written beside the output and replaces
// it whole, keeping its .git and starting from its asset cache; an unpublished stage leaves
// the output as it was; only a folder with the full mark of a build (or empty) is replaced.
#include "frontend/output_stage.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "contentbuild/build.h"
#include "frontend/output_mark.h"
#include "frontend/sdk_site.h"
#include "platform/fs.h"
#include "platform/posix_fallbacks.h"

namespace ozt::frontend {
namespace {

using ::testing::HasSubstr;
namespace stdfs = fs::stdfs;

// Writes what a build of these routes writes (payloads and a whole compiled manifest) into
// `dir`; returns the build digest.
std::string writeBuild(const std::string& dir, const std::vector<std::string>& slugs) {
  contentbuild::CompiledManifest manifest;
  manifest.ManifestVersion = "1";
  manifest.SiteConfigRef = "config/site.json";
  EXPECT_TRUE(fs::WriteFile(dir + "/config/site.json", "{}"));
  for (const std::string& slug : slugs) {
    std::string payload = R"({"slug":")" + slug + R"("})";
    EXPECT_TRUE(fs::WriteFile(dir + "/routes/" + slug + ".json", payload));
    manifest.Routes[slug] = {
        slug, "/" + slug, "routes/" + slug + ".json", contentbuild::digest(payload), {}};
  }
  manifest.BuildDigest = *contentbuild::manifestDigest(manifest);
  EXPECT_TRUE(fs::WriteFile(dir + "/manifest.json", contentbuild::encodeManifest(manifest, 2)));
  return manifest.BuildDigest;
}

// Every entry below `root` (links not followed): relative path -> bytes, "dir" or "link".
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root);
       it != stdfs::recursive_directory_iterator(); ++it) {
    std::string rel = stdfs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "link";
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = *fs::ReadFile(it->path());
    }
  }
  return out;
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class OutputStageTest : public sdktest::SDKSiteTest {
 protected:
  std::vector<std::string> besideOut() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root_))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string content() const { return site_ + "/.content"; }
};

TEST_F(OutputStageTest, ABuildReplacesTheOutputWholeKeepingItsGitAndStartingFromItsCache) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> setUp;
  };
  const std::vector<Case> cases = {
      {"a new folder", [](const std::string&) {}},
      {"an empty folder", [](const std::string& out) { ASSERT_TRUE(fs::MkdirAll(out)); }},
      {"an earlier output under version control",
       [](const std::string& out) {
         std::string digest = writeBuild(out, {"stale"});
         ASSERT_TRUE(fs::WriteFile(out + "/.ozt-compiled", outputMarkText({digest})));
         ASSERT_TRUE(fs::WriteFile(out + "/.git/HEAD", "ref: refs/heads/main\n"));
         ASSERT_TRUE(fs::WriteFile(out + "/.corvane-dam/derivatives/ab/x.webp", "webp"));
       }},
      {"an output of an older ozt",
       [](const std::string& out) {
         writeBuild(out, {"stale"});
         ASSERT_TRUE(fs::WriteFile(
             out + "/.ozt-compiled",
             "This folder is written by ozt build, which empties it on every build.\n"));
         ASSERT_TRUE(fs::WriteFile(out + "/.corvane-dam", "a cache that is a file"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = root_ + "/out";
    stdfs::remove_all(out);
    c.setUp(out);
    const auto before = snapshot(out);
    auto stage = OutputStage::Open(Context::Background(), out, content(), site_);
    ASSERT_TRUE(stage) << stage.error().text();
    EXPECT_FALSE((*stage)->InPlace());
    // The build writes beside the output, and adds its derivatives to the cache of the output
    // in use (or of the stage, for a new output); the previous output keeps everything it had.
    const std::string staged = (*stage)->Dir();
    const std::string cache = (*stage)->CacheDir() + "/.corvane-dam";
    EXPECT_EQ(stdfs::canonical(staged).parent_path(), root_);
    EXPECT_EQ(stdfs::canonical((*stage)->CacheDir()),
              stdfs::exists(out) ? stdfs::path(out) : stdfs::canonical(staged));
    std::string digest = writeBuild(staged, {"home"});
    const bool cacheIsAFile = stdfs::is_regular_file(cache);
    if (!cacheIsAFile) {
      ASSERT_TRUE(fs::WriteFile(cache + "/derivatives/cd/y.webp", "new"));
    }
    auto during = snapshot(out);
    for (const auto& [path, bytes] : before) EXPECT_EQ(during[path], bytes) << path;
    ASSERT_TRUE((*stage)->Publish(Context::Background(), digest));
    stage->reset();

    auto after = snapshot(out);
    EXPECT_EQ(after.at(".ozt-compiled"), outputMarkText({digest}));
    EXPECT_EQ(after.count("routes/stale.json"), 0u);
    EXPECT_EQ(after.at("routes/home.json"), R"({"slug":"home"})");
    if (!cacheIsAFile) {
      EXPECT_EQ(after.at(".corvane-dam/derivatives/cd/y.webp"), "new");
    }
    for (const auto& [path, bytes] : before) {
      if (path.starts_with(".git") || path.starts_with(".corvane-dam")) {
        EXPECT_EQ(after[path], bytes) << path;
      }
    }
    EXPECT_EQ(besideOut(), (std::vector<std::string>{"out", "site"}));
    fs::UniqueFd opened(::open(out.c_str(), O_RDONLY | O_DIRECTORY));
    EXPECT_TRUE(holdsBuildOutput(opened.get()));
  }
}

TEST_F(OutputStageTest, AStageNeverPublishedLeavesTheOutputAsItWas) {
  const std::string out = root_ + "/out";
  std::string digest = writeBuild(out, {"old"});
  ASSERT_TRUE(fs::WriteFile(out + "/.ozt-compiled", outputMarkText({digest})));
  const auto before = snapshot(out);
  {
    auto stage = OutputStage::Open(Context::Background(), out, content(), site_);
    ASSERT_TRUE(stage) << stage.error().text();
    writeBuild((*stage)->Dir(), {"half"});
  }
  EXPECT_EQ(snapshot(out), before);
  EXPECT_EQ(besideOut(), (std::vector<std::string>{"out", "site"}));
}

// An output that is a mount point (or whose parent is not writable) is built in place: the
// folder itself stays, the previous manifest until the new one is in. A bind mount of the
// output onto itself is a mount of the same file system, which only statx tells from a
// folder; with the POSIX ways forced the output is a tmpfs instead.
TEST_F(OutputStageTest, AnOutputThatIsAMountPointIsReplacedInPlace) {
  const std::string out = root_ + "/out";
  ASSERT_TRUE(fs::MkdirAll(out));
  const bool tmpfs = platform::UsePosixFallbacks();
  if ((tmpfs ? ::mount("tmpfs", out.c_str(), "tmpfs", 0, nullptr)
             : ::mount(out.c_str(), out.c_str(), nullptr, MS_BIND, nullptr)) != 0)
    GTEST_SKIP() << "no mounts here";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{out};
  std::string digest = writeBuild(out, {"stale"});
  ASSERT_TRUE(fs::WriteFile(out + "/.ozt-compiled", outputMarkText({digest})));
  ASSERT_TRUE(fs::WriteFile(out + "/.git/HEAD", "ref: refs/heads/main\n"));
  ASSERT_TRUE(fs::WriteFile(out + "/.corvane-dam/derivatives/ab/x.webp", "webp"));
  const ino_t inode = inodeOf(out);
  const auto before = snapshot(out);
  auto stage = OutputStage::Open(Context::Background(), out, content(), site_);
  ASSERT_TRUE(stage) << stage.error().text();
  EXPECT_TRUE((*stage)->InPlace());
  EXPECT_EQ(stdfs::canonical((*stage)->Dir()).parent_path(), out);
  std::string next = writeBuild((*stage)->Dir(), {"home"});
  auto during = snapshot(out);
  for (const auto& [path, bytes] : before) EXPECT_EQ(during[path], bytes) << path;
  ASSERT_TRUE((*stage)->Publish(Context::Background(), next));
  stage->reset();
  EXPECT_EQ(inodeOf(out), inode);
  auto after = snapshot(out);
  EXPECT_EQ(after.at(".ozt-compiled"), outputMarkText({next}));
  EXPECT_EQ(after.at(".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_EQ(after.at(".corvane-dam/derivatives/ab/x.webp"), "webp");
  EXPECT_EQ(after.count("routes/stale.json"), 0u);
  EXPECT_EQ(after.at("routes/home.json"), R"({"slug":"home"})");
  for (const auto& [path, _] : after)
    EXPECT_FALSE(path.starts_with(".ozt-compiled.build-")) << path;
}

// Only the full mark lets a build replace a folder, and a refusal touches nothing.
TEST_F(OutputStageTest, FoldersWithoutTheFullMarkAreRefused) {
  write("site/.content/config/site.json", "{}");
  write("site/public/manifest.json", R"({"name":"A web app manifest"})");
  write("site/notes.txt", "mine");
  write("cache-only/.corvane-dam/x.webp", "webp");
  writeBuild(root_ + "/manifest-only", {"a"});
  write("older-interrupted/.ozt-compiled",
        "This folder is written by ozt build, which empties it on every build.\n");
  write("older-interrupted/routes/a.json", "{}");
  std::string digest = writeBuild(root_ + "/tampered", {"a"});
  write("tampered/.ozt-compiled", outputMarkText({digest}));
  write("tampered/manifest.json", R"({"buildDigest":")" + digest + R"(","routes":{}})");
  write("planted/.ozt-compiled", "This folder is written by ozt build.\n");
  write("planted/thesis.tex", "mine");
  ASSERT_TRUE(fs::MkdirAll(root_ + "/theirs"));
  write("theirs/.ozt-compiled", outputMarkText({}));
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((root_ + "/theirs").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string out;
    std::string why;
  } cases[] = {
      {site_, "it is the site directory"},
      {content(), "it is the content directory"},
      {content() + "/pages", "it is inside the content directory"},
      {site_ + "/notes.txt", "it is not a directory"},
      {site_ + "/public", "it is not empty and was not written by ozt"},
      {root_ + "/cache-only", "it is not empty and was not written by ozt"},
      {root_ + "/manifest-only", "it is not empty and was not written by ozt"},
      {root_ + "/older-interrupted", "remove it yourself once"},
      {root_ + "/tampered", "it is not empty and was not written by ozt"},
      {root_ + "/planted", "it is not empty and was not written by ozt"},
      {root_ + "/theirs", root ? "it belongs to another user (uid 65534)" : "it is not empty"},
  };
  const auto before = snapshot(root_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    auto stage = OutputStage::Open(Context::Background(), c.out, content(), site_);
    ASSERT_FALSE(stage);
    EXPECT_THAT(stage.error().text(), HasSubstr("refusing to clear build output " + c.out));
    EXPECT_THAT(stage.error().text(), HasSubstr(c.why));
  }
  EXPECT_EQ(snapshot(root_), before);
}

// A link named as the output is written through: the folder it names is replaced and the
// link stays.
TEST_F(OutputStageTest, ALinkToTheOutputIsWrittenThrough) {
  std::string digest = writeBuild(root_ + "/real-out", {"old"});
  write("real-out/.ozt-compiled", outputMarkText({digest}));
  ASSERT_EQ(::symlink((root_ + "/real-out").c_str(), (root_ + "/out-link").c_str()), 0);
  auto stage = OutputStage::Open(Context::Background(), root_ + "/out-link/", content(), site_);
  ASSERT_TRUE(stage) << stage.error().text();
  ASSERT_TRUE((*stage)->Publish(Context::Background(), writeBuild((*stage)->Dir(), {"new"})));
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/out-link"));
  EXPECT_TRUE(stdfs::exists(root_ + "/real-out/routes/new.json"));
  EXPECT_FALSE(stdfs::exists(root_ + "/real-out/routes/old.json"));
}

}  // namespace
}  // namespace ozt::frontend
