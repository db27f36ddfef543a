#include "derivative/local_transformer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <filesystem>

#include "dam/dam_tree.h"
#include "derivative/local_store.h"
#include "platform/imaging/image.h"
#include "storage/errors.h"

namespace ozt::derivative {
namespace {

namespace stdfs = std::filesystem;
using testing::DamTree;

std::string webpSource(int w, int h) {
  imaging::Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.pixels.assign(static_cast<size_t>(w) * h * 4, 200);
  return *imaging::EncodeWebP(img, 80);
}

std::string payload(const std::string& key = "dam/blobs/r1.webp", const std::string& sha = "aa") {
  return R"({"hero":{"$type":"corvane.assetDemand","assetId":"hero","versionId":"r1","alt":"x",)"
         R"("source":{"key":")" +
         key + R"(","sha256":"sha256:)" + sha +
         R"(","byteSize":1,"mime":"image/webp",)"
         R"("originalFilename":"h.webp","width":64,"height":36},)"
         R"("slot":{"outputs":[{"aspectRatio":"16:9","widths":[32,16]}],"sizes":""}}})";
}

// Environment variables for one test, restored afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {"OZT_DERIVATIVE_PUBLIC_BASE_URL",
                                           "OZT_DAM_PUBLIC_BASE_URL"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

ino_t inodeOf(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(LocalDerivativeTransformer, WritesUnderContentRootAndReusesOnRebuild) {
  EnvGuard env;
  DamTree tree;
  tree.write("dam/blobs/r1.webp", webpSource(64, 36));
  auto collector = std::make_shared<derivative::PinCollector>("local-build");
  auto t = NewLocalDerivativeTransformer(tree.root().string(), "", "", "local-build", collector);
  ASSERT_TRUE(t) << t.error().text();
  Context ctx = Context::Background();
  auto out = (*t)->TransformCompiledPayload(ctx, "home", payload());
  ASSERT_TRUE(out) << out.error().text();

  auto m = collector->Manifest();
  EXPECT_EQ(m.ReleaseID, "local-build");
  ASSERT_EQ(m.Pins.size(), 1u);
  ASSERT_EQ(m.Pins[0].Derivatives.size(), 2u);
  std::vector<stdfs::path> files;
  for (const auto& d : m.Pins[0].Derivatives) {
    EXPECT_EQ(d.URL, "/" + d.Key);
    files.push_back(tree.root() / d.Key);
    EXPECT_TRUE(stdfs::is_regular_file(files.back())) << files.back();
  }

  // A rebuild reuses both; after deleting one, only that one is written again. Every write
  // renames a new file into place, so an unchanged inode means "not written".
  ino_t keep = inodeOf(files[1]);
  ino_t before = inodeOf(files[0]);
  auto again = (*t)->TransformCompiledPayload(ctx, "home", payload());
  ASSERT_TRUE(again);
  EXPECT_EQ(inodeOf(files[0]), before);
  stdfs::remove(files[0]);
  auto third = (*t)->TransformCompiledPayload(ctx, "home", payload());
  ASSERT_TRUE(third);
  EXPECT_TRUE(stdfs::exists(files[0]));
  EXPECT_EQ(inodeOf(files[1]), keep);
  // A record of an existing derivative has no SHA-256: the file store keeps no metadata.
  EXPECT_EQ(collector->Manifest().Pins[0].Derivatives.size(), 2u);
}

TEST(LocalDerivativeTransformer, PublicBaseFromEnvironment) {
  EnvGuard env;
  ::setenv("OZT_DERIVATIVE_PUBLIC_BASE_URL", " https://cdn.example/img/ ", 1);
  ::setenv("OZT_DAM_PUBLIC_BASE_URL", "https://dam.example", 1);
  EXPECT_EQ(localDerivativePublicBaseURL(""), "https://cdn.example/img");
  EXPECT_EQ(localDerivativePublicBaseURL("https://own.example//"), "https://own.example");
  ::unsetenv("OZT_DERIVATIVE_PUBLIC_BASE_URL");
  EXPECT_EQ(localDerivativePublicBaseURL(" "), "https://dam.example");
  ::unsetenv("OZT_DAM_PUBLIC_BASE_URL");
  EXPECT_EQ(localDerivativePublicBaseURL(""), "");

  ::setenv("OZT_DERIVATIVE_PUBLIC_BASE_URL", "https://cdn.example/", 1);
  DamTree tree;
  tree.write("dam/blobs/r1.webp", webpSource(64, 36));
  auto t = NewLocalDerivativeTransformer(tree.root().string(), (tree.root() / "out").string(), "",
                                         "", nullptr);
  ASSERT_TRUE(t);
  Context ctx = Context::Background();
  ASSERT_TRUE((*t)->TransformCompiledPayload(ctx, "home", payload()));
  auto m = (*t)->Collector->Manifest();
  EXPECT_EQ(m.ReleaseID, "local-preview");
  for (const auto& d : m.Pins.at(0).Derivatives) {
    EXPECT_EQ(d.URL, "https://cdn.example/" + d.Key);
    EXPECT_TRUE(stdfs::exists(tree.root() / "out" / d.Key));
  }
}

TEST(LocalDerivativeTransformer, FailingPayloadLeavesCollectorUnchanged) {
  EnvGuard env;
  DamTree tree;
  tree.write("dam/blobs/r1.webp", webpSource(64, 36));
  tree.write("dam/blobs/bad.webp", "RIFF0000WEBPVP8 broken");
  auto t = NewLocalDerivativeTransformer(tree.root().string(), "", "", "", nullptr);
  ASSERT_TRUE(t);
  Context ctx = Context::Background();
  ASSERT_TRUE((*t)->TransformCompiledPayload(ctx, "home", payload()));
  auto before = (*t)->Collector->Manifest();
  auto bad = (*t)->TransformCompiledPayload(ctx, "other", payload("dam/blobs/bad.webp", "bb"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with(
      "load source for asset hero: decode dam/blobs/bad.webp: webp: "))
      << bad.error().text();
  EXPECT_EQ((*t)->Collector->Manifest(), before);
}

TEST(LocalDerivativeStore, SourcesNeverLeaveTheContentRoot) {
  DamTree outside;
  outside.write("secret.webp", webpSource(8, 8));
  DamTree tree;
  stdfs::create_directories(tree.root() / "dam");
  stdfs::create_symlink(outside.root(), tree.root() / "dam/link");
  auto store = NewLocalDerivativeStore(tree.root().string(), "");
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  for (std::string key : {std::string("dam/link/secret.webp"),
                          "../" + outside.root().filename().string() + "/secret.webp",
                          outside.root().string() + "/secret.webp"}) {
    auto got = (*store)->GetObject(ctx, key, {});
    ASSERT_FALSE(got) << key;
    EXPECT_TRUE(errors::IsKind(got.error(), errors::KindValidation)) << got.error().text();
  }
}

// A writer swaps the stored file for a link to a file outside the content root and back,
// over and over, while the store reads it: no read may ever return the outside file.
TEST(LocalDerivativeStore, ASwapForALinkDuringTheBuildNeverLeaksTheLinkedFile) {
  DamTree outside;
  outside.write("secret.webp", "SECRET");
  DamTree tree;
  tree.write("dam/blobs/x.webp", "public");
  const stdfs::path blob = tree.root() / "dam/blobs/x.webp";
  const stdfs::path asFile = tree.root() / "dam/blobs/.x-file";
  const stdfs::path asLink = tree.root() / "dam/blobs/.x-link";
  auto store = NewLocalDerivativeStore(tree.root().string(), (tree.root() / "out").string());
  ASSERT_TRUE(store);
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::ofstream(asFile) << "public";
      stdfs::rename(asFile, blob);
      stdfs::create_symlink(outside.root() / "secret.webp", asLink);
      stdfs::rename(asLink, blob);
    }
    done = true;
  });
  Context ctx = Context::Background();
  int reads = 0, served = 0, leaks = 0;
  while (!done || reads < 2 * kRounds) {
    ++reads;
    auto got = (*store)->GetObject(ctx, "dam/blobs/x.webp", {});
    if (!got) continue;
    ++served;
    if (*storage::ReadAll(*got->Body) != "public") ++leaks;
  }
  writer.join();
  EXPECT_EQ(leaks, 0) << "of " << served << " reads served";
  EXPECT_GT(served, 0);
}

// A FIFO or a directory where a stored file should be fails at once, naming the key, and
// never blocks; a stored file changed after the build took its SHA-256 fails its read.
TEST(LocalDerivativeStore, OnlyRegularUnchangedFilesAreRead) {
  DamTree tree;
  tree.write("dam/blobs/dir/.keep", "");
  tree.write("dam/blobs/a.webp", "first");
  ASSERT_EQ(::mkfifo((tree.root() / "dam/blobs/pipe.webp").c_str(), 0644), 0);
  auto digests = std::make_shared<dam::SourceDigests>(tree.root().string(), "");
  auto store = NewLocalDerivativeStore(tree.root().string(), (tree.root() / "out").string(), digests);
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  for (std::string key : {"dam/blobs/pipe.webp", "dam/blobs/dir"}) {
    auto got = (*store)->GetObject(ctx, key, {});
    ASSERT_FALSE(got) << key;
    EXPECT_NE(got.error().text().find(key), std::string::npos) << got.error().text();
    EXPECT_TRUE(errors::IsKind(got.error(), errors::KindValidation)) << got.error().text();
  }
  ASSERT_TRUE(digests->Digest("dam/blobs/a.webp"));
  ASSERT_TRUE((*store)->GetObject(ctx, "dam/blobs/a.webp", {}));
  tree.write("dam/blobs/a.webp", "second");
  auto changed = (*store)->GetObject(ctx, "dam/blobs/a.webp", {});
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().text(),
            "stored file dam/blobs/a.webp changed during the build: SHA-256 was " + storage::sha256Hex("first") +
                ", is now " + storage::sha256Hex("second"));
}

TEST(LocalDerivativeStore, LookupRules) {
  DamTree content;
  content.write(".corvane-dam/derivatives/sha256/aa/bb/x.webp", "stale");
  content.write(".corvane-dam/originals/sha256/aa/bb/x.svg", "<svg/>");
  content.write("dam/a.webp", "content");
  DamTree out;
  out.write("dam/a.webp", "shadow");
  auto store = NewLocalDerivativeStore(content.root().string(), out.root().string());
  ASSERT_TRUE(store);
  Context ctx = Context::Background();
  auto derivative = (*store)->HeadObject(ctx, ".corvane-dam/derivatives/sha256/aa/bb/x.webp");
  ASSERT_FALSE(derivative);
  EXPECT_TRUE(Is(derivative.error(), errors::ErrNotFound()));
  EXPECT_TRUE((*store)->HeadObject(ctx, ".corvane-dam/originals/sha256/aa/bb/x.svg"));
  auto shadowed = (*store)->GetObject(ctx, "dam/a.webp", {});
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(*storage::ReadAll(*shadowed->Body), "shadow");

  auto empty = NewLocalDerivativeStore("", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "content root is required for local derivative store");
}

TEST(LocalDerivativeStore, RelativeRootsResolveAgainstWorkingDirectory) {
  DamTree tree;
  tree.write("site/dam/a.webp", "bytes");
  auto cwd = stdfs::current_path();
  stdfs::current_path(tree.root());
  auto store = NewLocalDerivativeStore("site", "");
  stdfs::current_path(cwd);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->source.Root(), (tree.root() / "site").string());
  EXPECT_EQ((*store)->output.Root(), (tree.root() / "site").string());
  Context ctx = Context::Background();
  auto got = (*store)->GetObject(ctx, "dam/a.webp", {});
  ASSERT_TRUE(got);
}

}  // namespace
}  // namespace ozt::derivative
