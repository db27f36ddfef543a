// The DAM's stored files as `ozt build` reads them: a replaced, broken or deleted image never
// ships its old derivatives, a file that is not what its record says fails the build by key
// and hash, and links, FIFOs and escapes are refused by name without the build hanging.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "storage/fs_store.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

const std::string kFixtures = std::string(OZT_SOURCE_DIR) + "/tests/fixtures/images/";

std::string fixture(const std::string& name) { return *fs::ReadFile(kFixtures + name); }

// The key of the hill image's stored file, as BuildSite::image writes it.
std::string hillKey() { return "dam/blobs/" + storage::sha256Hex(fixture("rgb.jpg")) + ".jpg"; }

// Drops blob.sha256 from the hill's version record.
void forgetRecordedHash(BuildSite& site) {
  std::string record = site.read(".content/dam/folders/hill/versions/v1.json");
  auto at = record.find(R"("sha256":")");
  ASSERT_NE(at, std::string::npos);
  record.erase(at, record.find(',', at) + 1 - at);
  site.writeContent("dam/folders/hill/versions/v1.json", record);
}

OztRun build(BuildSite& site) { return RunOzt({"build", "--site-dir", site.dir(), "--skip-code"}); }

std::string digestOf(const OztRun& run) {
  auto at = run.out.find("build digest: ");
  return at == std::string::npos ? "" : run.out.substr(at, run.out.find('\n', at) - at);
}

// Without a recorded SHA-256 the stored file's own hash keys the derivatives: replacing the
// image changes them and the build digest; replacing it with something that is no image, or
// deleting it, fails the build instead of shipping the old derivatives.
TEST(DamSources, AReplacedImageWithoutRecordedHashIsNeverShippedStale) {
  BuildSite site;
  forgetRecordedHash(site);
  auto first = build(site);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  auto warm = build(site);
  ASSERT_EQ(warm.exitCode, 0) << warm.err;
  EXPECT_EQ(digestOf(warm), digestOf(first));

  site.writeContent(hillKey(), fixture("grey.jpg"));
  auto replaced = build(site);
  ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_NE(digestOf(replaced), digestOf(first));

  site.writeContent(hillKey(), "plain text, no image");
  auto broken = build(site);
  EXPECT_EQ(broken.exitCode, 1);
  EXPECT_THAT(broken.err, HasSubstr("decode " + hillKey()));

  ASSERT_TRUE(fs::RemoveAll(site.in(".content/" + hillKey())));
  auto deleted = build(site);
  EXPECT_EQ(deleted.exitCode, 1);
  EXPECT_THAT(deleted.err, HasSubstr("stored file " + hillKey() + " is missing from the content root"));
}

TEST(DamSources, StoredFilesThatAreNotWhatTheRecordSaysFailByKey) {
  struct Case {
    std::string name;
    std::function<void(BuildSite&)> damage;
    std::string error;
  } cases[] = {
      {"replaced after its record was written",
       [](BuildSite& s) { s.writeContent(hillKey(), fixture("grey.jpg")); },
       "stored file " + hillKey() + " does not match its recorded SHA-256: recorded " +
           storage::sha256Hex(fixture("rgb.jpg")) + ", file has " + storage::sha256Hex(fixture("grey.jpg"))},
      {"a link to a file outside the content tree",
       [](BuildSite& s) {
         s.write("../secret.jpg", fixture("rgb.jpg"));
         ASSERT_TRUE(fs::RemoveAll(s.in(".content/" + hillKey())));
         ASSERT_EQ(::symlink((s.root() + "/secret.jpg").c_str(), s.in(".content/" + hillKey()).c_str()), 0);
       },
       "stored file " + hillKey() + ": path goes through a symbolic link"},
      {"a FIFO",
       [](BuildSite& s) {
         ASSERT_TRUE(fs::RemoveAll(s.in(".content/" + hillKey())));
         ASSERT_EQ(::mkfifo(s.in(".content/" + hillKey()).c_str(), 0644), 0);
       },
       "stored file " + hillKey() + ": not a regular file"},
      {"a content page that is a FIFO",
       [](BuildSite& s) {
         ASSERT_TRUE(fs::RemoveAll(s.in(".content/pages/about/_index.json")));
         ASSERT_EQ(::mkfifo(s.in(".content/pages/about/_index.json").c_str(), 0644), 0);
       },
       "/pages/about/_index.json: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildSite site;
    c.damage(site);
    auto run = build(site);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_THAT(run.err, HasSubstr(c.error));
    EXPECT_FALSE(stdfs::exists(site.in(".ozt/compiled/manifest.json")));
  }
}

}  // namespace
}  // namespace ozt::testing
