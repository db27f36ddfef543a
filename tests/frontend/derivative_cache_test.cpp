// The content build with a shared derivative cache in S3 (moto, started for this suite on a
// free port): the cache never changes a result, a fresh output folder takes every derivative
// from it without image work, an object that is not the planned derivative is not used,
// read-only mode uploads nothing, and an unreachable or stalled cache only warns.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>

#include "fakes/moto_server.h"
#include "frontend/content_build.h"
#include "platform/fs.h"
#include "platform/imaging/image.h"
#include "storage/client.h"
#include "storage/fs_store.h"
#include "support/stalling_server.h"

namespace ozt::frontend {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kRegistry = R"J({"manifestVersion":"1","components":[
  {"name":"Hero","schemaFile":"hero.json","renderModes":{"static":true},
   "imageSlots":{"image":{"outputs":[{"aspectRatio":"16:9","widths":[96,48]},
                                     {"aspectRatio":"1:1","widths":[40],"media":"(max-width: 600px)"}],
                          "formats":["webp"],"sizes":"100vw"}}}],
  "layouts":[{"name":"Page","slots":[{"name":"main","required":true}]}]})J";

std::string photo(int w, int h, int seed) {
  imaging::Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 4;
      p[0] = static_cast<uint8_t>((x * 7 + seed * 40) % 256);
      p[1] = static_cast<uint8_t>((y * 5 + seed * 90) % 256);
      p[2] = static_cast<uint8_t>((x * y + seed) % 256);
      p[3] = 255;
    }
  }
  return *imaging::EncodeWebP(img, 90);
}

// Every file under `dir`, by path relative to it.
// The build's output, without the memo of source digests: it records the masters this build
// happened to read (a build served by the cache reads none) and leaves out masters changed
// in the last seconds, so it differs between equal builds by design.
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string relative = stdfs::relative(entry.path(), dir).string();
    if (relative == ".corvane-dam/source-digests") continue;
    out[relative] = *fs::ReadFile(entry.path().string());
  }
  return out;
}

class DerivativeCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_.start();
    if (moto_.running()) bucketError_ = moto_->createBucket("derivatives");
  }
  static void TearDownTestSuite() { moto_.stop(); }

  void SetUp() override {
    ASSERT_TRUE(moto_.running()) << moto_.error();
    ASSERT_EQ(bucketError_, "");
    auto dir = fs::TempDir::Create("ozt-cache-");
    ASSERT_TRUE(dir);
    root_ = dir->path().string();
    dir_.emplace(std::move(*dir));
    site_ = root_ + "/site";
    content_ = site_ + "/.content";
    writeSite();
    static std::atomic<int> counter{0};
    prefix_ = "t" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  }

  void write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(path, text)) << path;
  }

  // Six pages over three images, plus an SVG logo that is passed through.
  void writeSite() {
    write(site_ + "/.ozt/registry.json", kRegistry);
    write(content_ + "/config/site.json", R"({"domain":"cache.test","defaultLocale":"en-us"})");
    for (int i = 0; i < 4; ++i) {
      std::string bytes = i == 3 ? std::string("<svg xmlns='http://www.w3.org/2000/svg'/>")
                                 : photo(160, 100, i);
      std::string ext = i == 3 ? "svg" : "webp";
      std::string mime = i == 3 ? "image/svg+xml" : "image/webp";
      std::string hex = storage::sha256Hex(bytes);
      std::string folder = content_ + "/dam/folders/img-" + std::to_string(i) + "/";
      write(content_ + "/dam/blobs/" + hex + "." + ext, bytes);
      write(folder + "asset.json", R"({"assetId":"img-)" + std::to_string(i) +
                                       R"(","createdAt":"2024-01-01T00:00:00Z"})");
      write(folder + "editorial.json", R"({"altText":"Picture"})");
      write(folder + "governance.json", R"({"asset":{"status":"active"},"versions":{"v1":{"status":"approved"}}})");
      write(folder + "versions/v1.json",
            R"({"versionId":"v1","blob":{"sha256":"sha256:)" + hex + R"(","key":"dam/blobs/)" + hex + "." +
                ext + R"(","byteSize":)" + std::to_string(bytes.size()) + R"(,"mime":")" + mime +
                R"(","originalFilename":"img.)" + ext +
                R"("},"technical":{"dimensions":{"width":160,"height":100}}})");
    }
    for (int p = 0; p < 6; ++p) {
      write(content_ + "/pages/page-" + std::to_string(p) + "/_index.json",
            R"({"title":"Page","status":"published","layout":"Page","regions":{"main":[)"
            R"({"id":"hero","component":"Hero","props":{"image":{"$type":"dam.assetRef","assetId":"img-)" +
                std::to_string(p % 4) + R"("}}}]}})");
    }
  }

  derivative::RemoteCacheSettings cache(bool readOnly = false) const {
    derivative::RemoteCacheSettings s;
    s.Bucket = "derivatives";
    s.Prefix = prefix_;
    s.Endpoint = moto_->endpoint();
    s.Region = "us-east-1";
    s.AccessKey = "AKIAIOSFODNN7EXAMPLE";
    s.SecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    s.ReadOnly = readOnly;
    return s;
  }

  struct Run {
    bool ok = false;
    std::string error;
    localImageReport report;
    std::map<std::string, std::string> files;
  };

  Run build(const std::string& out, localImageOptions images) {
    Run run;
    manifest::KeelstoneConfig config;
    config.SiteDir = site_;
    // Only so that a cache the build waits on forever fails the test instead of hanging it.
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto built = buildCompiledContent(ctx, config, content_, out, nullptr, images, &run.report);
    run.ok = static_cast<bool>(built);
    if (!built) run.error = built.error().text();
    if (run.ok) run.files = treeOf(out);
    return run;
  }

  std::unique_ptr<storage::Client> client() const {
    storage::ClientConfig c;
    c.Backend = storage::kBackendMinio;
    c.Endpoint = moto_->endpoint();
    c.Region = "us-east-1";
    c.Bucket = "derivatives";
    c.AccessKeyID = "AKIAIOSFODNN7EXAMPLE";
    c.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
    Context ctx = Context::Background();
    return std::move(*storage::NewClient(ctx, c));
  }

  std::vector<std::string> remoteKeys() const {
    Context ctx = Context::Background();
    storage::ListOptions options;
    options.Prefix = prefix_ + "/";
    auto listed = client()->ListObjects(ctx, options);
    std::vector<std::string> keys;
    if (listed) {
      for (const auto& o : listed->Objects) keys.push_back(o.Key);
    }
    return keys;
  }

  static inline fakes::SuiteMoto moto_;
  static inline std::string bucketError_;
  std::optional<fs::TempDir> dir_;
  std::string root_, site_, content_, prefix_;
};

TEST_F(DerivativeCacheTest, OutputIsTheSameWithAndWithoutTheCacheAndAFreshFolderDoesNoImageWork) {
  for (int jobs : {1, 2, 5}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    prefix_ += "-j" + std::to_string(jobs);
    localImageOptions plain;
    plain.Threads = jobs;
    Run without = build(root_ + "/out-plain-" + std::to_string(jobs), plain);
    ASSERT_TRUE(without.ok) << without.error;
    // 3 images x 3 derivatives, and one pass-through copy.
    EXPECT_EQ(without.report.Made, 10);
    EXPECT_EQ(without.report.Decoded, 3);

    localImageOptions cached = plain;
    cached.Remote = cache();
    Run first = build(root_ + "/out-first-" + std::to_string(jobs), cached);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(first.files, without.files);
    EXPECT_EQ(first.report.Made, 10);
    // The derivatives; the original is the stored file itself, never shared.
    EXPECT_EQ(first.report.Uploaded, 9);
    EXPECT_TRUE(first.report.Warnings.empty()) << first.report.Warnings[0];
    EXPECT_EQ(remoteKeys().size(), 9u);

    // A second machine: a fresh output folder, the same cache: no decoding, no encoding.
    Run second = build(root_ + "/out-second-" + std::to_string(jobs), cached);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(second.files, without.files);
    EXPECT_EQ(second.report.Decoded, 0);
    EXPECT_EQ(second.report.Made, 1);  // the original, copied
    EXPECT_EQ(second.report.Downloaded, 9);
    EXPECT_EQ(second.report.Uploaded, 0);

    // Its own rebuild finds everything locally and asks the cache nothing.
    Run again = build(root_ + "/out-second-" + std::to_string(jobs), cached);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(again.report.Downloaded, 0);
    EXPECT_EQ(again.report.Made, 0);
  }
}

TEST_F(DerivativeCacheTest, AnObjectThatDoesNotMatchItsDigestIsMadeLocallyAndReported) {
  localImageOptions cached;
  cached.Remote = cache();
  Run first = build(root_ + "/out-first", cached);
  ASSERT_TRUE(first.ok) << first.error;
  auto keys = remoteKeys();
  ASSERT_EQ(keys.size(), 9u);

  // Replace one object's bytes, keeping the digest it carries; drop another's digest.
  Context ctx = Context::Background();
  auto c = client();
  struct Tamper {
    std::string key;
    bool keepDigest;
    std::string want;
  } tampers[] = {{keys[0], true, "does not match its SHA-256"}, {keys[1], false, "carries no SHA-256"}};
  for (const Tamper& t : tampers) {
    auto got = c->GetObject(ctx, t.key, {});
    ASSERT_TRUE(got);
    storage::PutOptions options;
    if (t.keepDigest) options.Metadata = got->Metadata;
    (void)got->Body->Close();
    std::string forged = "RIFF\x10\0\0\0WEBPVP8 not the derivative";
    storage::ViewReader body(forged);
    ASSERT_TRUE(c->PutObject(ctx, t.key, &body, options));
  }

  Run second = build(root_ + "/out-second", cached);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.files, first.files);
  EXPECT_EQ(second.report.Downloaded, 7);
  EXPECT_EQ(second.report.Made, 3);
  std::string warnings;
  for (const auto& w : second.report.Warnings) warnings += w + "\n";
  for (const Tamper& t : tampers) {
    EXPECT_NE(warnings.find(t.key), std::string::npos) << warnings;
    EXPECT_NE(warnings.find(t.want), std::string::npos) << warnings;
  }
}

// Whoever can write to the bucket can put any bytes under a key, with a digest to match:
// a download is used only when it is a still WebP of the planned size, no larger than such
// an image can be, and an original is never taken from the cache at all. Everything else is
// made locally and reported, and the output is exactly what a build without the cache makes.
TEST_F(DerivativeCacheTest, ObjectsThatAreNotThePlannedDerivativeAreNeverPublished) {
  Run plain = build(root_ + "/out-plain", {});
  ASSERT_TRUE(plain.ok) << plain.error;
  // The plain build's derivatives by their size, and its one original.
  std::map<std::pair<int, int>, std::vector<std::string>> bySize;
  std::string original;
  for (const auto& [path, bytes] : plain.files) {
    if (path.starts_with(".corvane-dam/originals/")) original = path;
    if (!path.starts_with(".corvane-dam/derivatives/")) continue;
    auto info = imaging::Probe(bytes);
    ASSERT_TRUE(info) << path;
    bySize[{info->width, info->height}].push_back(path);
  }
  ASSERT_EQ(bySize.size(), 3u);
  ASSERT_FALSE(original.empty());
  const std::string& wide = bySize.at({96, 54}).at(0);
  const std::string& wide2 = bySize.at({96, 54}).at(1);
  const std::string& square = bySize.at({40, 40}).at(0);
  const std::string& small = bySize.at({48, 27}).at(0);

  struct Plant {
    std::string key;
    std::string bytes;
    std::string warning;  // empty: never looked up
  } plants[] = {
      {wide, "<html><script>alert(document.cookie)</script></html>", "is not a WebP image"},
      {wide2, photo(40, 40, 7), "is a WebP image of 40x40, not the 96x54 planned"},
      {square, std::string(20000, 'x'),
       "is larger than 10496 bytes, more than a 40x40 derivative can be"},
      {small, plain.files.at(small) + "junk", "is not a WebP image: its RIFF header gives"},
      {original, "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>", ""},
  };
  Context ctx = Context::Background();
  auto c = client();
  for (const Plant& p : plants) {
    storage::PutOptions options;
    options.ContentType = "image/webp";
    options.Metadata["output-sha256"] = storage::sha256Hex(p.bytes);
    storage::ViewReader body(p.bytes);
    ASSERT_TRUE(c->PutObject(ctx, prefix_ + "/" + p.key, &body, options));
  }

  localImageOptions cached;
  cached.Remote = cache(true);
  Run run = build(root_ + "/out-cached", cached);
  ASSERT_TRUE(run.ok) << run.error;
  EXPECT_EQ(run.files, plain.files);
  EXPECT_EQ(run.report.Downloaded, 0);
  std::string warnings;
  for (const auto& w : run.report.Warnings) warnings += w + "\n";
  EXPECT_EQ(run.report.Warnings.size(), 4u) << warnings;
  for (const Plant& p : plants) {
    if (p.warning.empty()) {
      EXPECT_EQ(warnings.find(p.key), std::string::npos) << warnings;
      continue;
    }
    EXPECT_NE(warnings.find(prefix_ + "/" + p.key + " " + p.warning), std::string::npos)
        << p.warning << "\n"
        << warnings;
  }
}

// A cache that accepts and never answers, or answers a byte a second, costs one idle time:
// it is turned off with one warning and every derivative is made locally.
TEST_F(DerivativeCacheTest, AStalledCacheIsTurnedOffWithOneWarning) {
  Run plain = build(root_ + "/out-plain", {});
  ASSERT_TRUE(plain.ok) << plain.error;
  const char* old = std::getenv("OZT_HTTP_IDLE_TIMEOUT");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("OZT_HTTP_IDLE_TIMEOUT", "1", 1);
  for (std::chrono::milliseconds gap :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(gap.count() == 0 ? "never answers" : "a byte a second");
    support::StallingServer stalled(
        gap.count() == 0 ? "" : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", gap);
    ASSERT_TRUE(stalled.ok());
    localImageOptions cached;
    cached.Threads = 2;
    cached.Remote = cache();
    cached.Remote->Endpoint = stalled.url();
    Run run = build(root_ + "/out-stalled-" + std::to_string(gap.count()), cached);
    ASSERT_TRUE(run.ok) << run.error;
    EXPECT_EQ(run.files, plain.files);
    EXPECT_EQ(run.report.Made, 10);
    ASSERT_EQ(run.report.Warnings.size(), 1u) << ::testing::PrintToString(run.report.Warnings);
    EXPECT_NE(run.report.Warnings[0].find("cannot be used, building without it"), std::string::npos)
        << run.report.Warnings[0];
    EXPECT_NE(run.report.Warnings[0].find("stalled: less than 32 bytes a second for 1 s"),
              std::string::npos)
        << run.report.Warnings[0];
  }
  if (saved) {
    ::setenv("OZT_HTTP_IDLE_TIMEOUT", saved->c_str(), 1);
  } else {
    ::unsetenv("OZT_HTTP_IDLE_TIMEOUT");
  }
}

TEST_F(DerivativeCacheTest, ReadOnlyModeUploadsNothingAndAnUnreachableCacheOnlyWarns) {
  Run plain = build(root_ + "/out-plain", {});
  ASSERT_TRUE(plain.ok) << plain.error;

  localImageOptions readOnly;
  readOnly.Remote = cache(true);
  Run ro = build(root_ + "/out-ro", readOnly);
  ASSERT_TRUE(ro.ok) << ro.error;
  EXPECT_EQ(ro.files, plain.files);
  EXPECT_EQ(ro.report.Made, 10);
  EXPECT_EQ(ro.report.Uploaded, 0);
  EXPECT_TRUE(remoteKeys().empty());
  EXPECT_TRUE(ro.report.Warnings.empty());

  localImageOptions unreachable;
  unreachable.Remote = cache();
  unreachable.Remote->Endpoint = "http://127.0.0.1:" + std::to_string(fakes::freeLocalPort());
  Run down = build(root_ + "/out-down", unreachable);
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(down.files, plain.files);
  ASSERT_EQ(down.report.Warnings.size(), 1u);
  EXPECT_NE(down.report.Warnings[0].find("cannot be used, building without it"), std::string::npos)
      << down.report.Warnings[0];
}

}  // namespace
}  // namespace ozt::frontend
