// The SHA-256 of stored DAM files: what the resolver puts into a demand, when it refuses a
// file, and how the asset cache spares a warm build from reading unchanged masters.
#include "dam/source_digests.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "dam/dam_tree.h"
#include "dam/local_resolver.h"
#include "storage/fs_store.h"

namespace ozt::dam {
namespace {

using testing::DamTree;
namespace stdfs = std::filesystem;

const std::string kApproved = R"({"versions":{"r1":{"status":"approved"}}})";

// A version r1 of asset "hero" whose blob is dam/blobs/r1.webp, recording `sha` (none when
// empty).
void heroWithBlob(DamTree& tree, const std::string& sha) {
  tree.asset("a", "hero", R"("alt")", kApproved);
  std::string recorded = sha.empty() ? "" : R"("sha256":")" + sha + R"(",)";
  tree.write("dam/folders/a/versions/r1.json",
             R"({"versionId":"r1","blob":{)" + recorded + R"("key":"dam/blobs/r1.webp","mime":"image/webp"}})");
}

Result<compiler::ResolvedAssetDemand> resolveHero(const DamTree& tree, std::shared_ptr<SourceDigests> digests) {
  LocalDAMResolver resolver(tree.root().string());
  resolver.Digests = std::move(digests);
  Context ctx = Context::Background();
  return resolver.Resolve(ctx, {"hero", "", std::nullopt}, {});
}

TEST(SourceDigests, TheResolverTakesTheStoredFilesHashAndRefusesAMismatch) {
  const std::string bytes = "image bytes";
  const std::string hex = storage::sha256Hex(bytes);
  struct Case {
    std::string name;
    std::string recorded;
    bool writeBlob;
    std::string want;  // the demand's SHA-256, or the error text
    bool fails;
  } cases[] = {
      {"no hash recorded", "", true, "sha256:" + hex, false},
      {"matching hash, any case and prefix", "SHA256:" + hex, true, "SHA256:" + hex, false},
      {"matching bare hash", hex, true, hex, false},
      {"a replaced file", "sha256:" + storage::sha256Hex("the old image"), true,
       "asset \"hero\" version \"r1\": stored file dam/blobs/r1.webp does not match its recorded SHA-256: recorded " +
           storage::sha256Hex("the old image") + ", file has " + hex,
       true},
      {"a deleted file", "", false, "asset \"hero\" version \"r1\": stored file dam/blobs/r1.webp is missing from the content root ROOT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DamTree tree;
    heroWithBlob(tree, c.recorded);
    if (c.writeBlob) tree.write("dam/blobs/r1.webp", bytes);
    auto demand = resolveHero(tree, std::make_shared<SourceDigests>(tree.root().string(), ""));
    if (c.fails) {
      ASSERT_FALSE(demand);
      std::string want = c.want;
      if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, tree.root().string());
      EXPECT_EQ(demand.error().text(), want);
    } else {
      ASSERT_TRUE(demand) << demand.error().text();
      EXPECT_EQ(demand->Source.SHA256, c.want);
    }
  }
  // Without digests the record is passed on as written, file or no file.
  DamTree bare;
  heroWithBlob(bare, "");
  auto demand = resolveHero(bare, nullptr);
  ASSERT_TRUE(demand) << demand.error().text();
  EXPECT_EQ(demand->Source.SHA256, "");
}

TEST(SourceDigests, LinksNonRegularFilesAndFilesOutsideTheDAMAreRefusedByKey) {
  DamTree outside;
  outside.write("secret", "secret");
  DamTree tree;
  tree.write("dam/blobs/.keep", "");
  stdfs::create_symlink(outside.root() / "secret", tree.root() / "dam/blobs/link.webp");
  ASSERT_EQ(::mkfifo((tree.root() / "dam/blobs/pipe.webp").c_str(), 0644), 0);
  SourceDigests digests(tree.root().string(), "");
  tree.write(".git/config", "token");
  tree.write("pages/home/_index.json", "{}");
  for (std::string key : {std::string("dam/blobs/link.webp"), std::string("dam/blobs/pipe.webp"),
                          "../" + outside.root().filename().string() + "/secret",
                          std::string(".git/config"), std::string("pages/home/_index.json")}) {
    auto got = digests.Digest(key);
    ASSERT_FALSE(got) << key;
    EXPECT_EQ(got.error().text().rfind("stored file " + key + ": ", 0), 0u) << got.error().text();
  }
}

// A warm build trusts the cache for a file whose size, time and inode are unchanged (shown
// here by changing the bytes behind the cache's back), and hashes again when any differ.
TEST(SourceDigests, TheCacheSparesUnchangedFilesAndNoticesChangedOnes) {
  DamTree tree;
  const stdfs::path blob = tree.root() / "dam/blobs/a.webp";
  const std::string cache = (tree.root() / "out/.corvane-dam/source-digests").string();
  tree.write("dam/blobs/a.webp", "aaaa");
  struct timespec old[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), old, 0), 0);
  {
    SourceDigests first(tree.root().string(), cache);
    ASSERT_EQ(*first.Digest("dam/blobs/a.webp"), storage::sha256Hex("aaaa"));
    ASSERT_TRUE(first.Save());
  }
  // Same size, same time, same inode: not read again.
  {
    std::FILE* f = std::fopen(blob.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    std::fputs("bbbb", f);
    std::fclose(f);
    ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), old, 0), 0);
    SourceDigests warm(tree.root().string(), cache);
    EXPECT_EQ(*warm.Digest("dam/blobs/a.webp"), storage::sha256Hex("aaaa"));
  }
  // A new time stamp: hashed again.
  struct timespec later[2] = {{1700000100, 0}, {1700000100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), later, 0), 0);
  SourceDigests next(tree.root().string(), cache);
  EXPECT_EQ(*next.Digest("dam/blobs/a.webp"), storage::sha256Hex("bbbb"));
  // A file just written is not remembered: its time stamp could repeat.
  tree.write("dam/blobs/b.webp", "fresh");
  ASSERT_TRUE(next.Digest("dam/blobs/b.webp"));
  ASSERT_TRUE(next.Save());
  auto text = fs::ReadFile(cache);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("/dam/blobs/a.webp"), std::string::npos) << *text;
  EXPECT_EQ(text->find("/dam/blobs/b.webp"), std::string::npos) << *text;
}

}  // namespace
}  // namespace ozt::dam
