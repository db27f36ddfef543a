// What `ozt build` reads and publishes, checked file by file against the real binary: a DAM
// record cannot make it publish a file that is not the DAM's (the content repository's or a
// deploy checkout's .git/config, a file outside the content tree, a hidden file, a link, a
// FIFO), a file planted in the output folder is never taken for a stored file, a shared
// cache cannot slip in an object that is not the planned derivative, a stalled cache or
// server cannot hold a command, and what is published follows the umask. Each case runs in a
// scratch folder; afterwards nothing outside the output has changed and no published file
// holds a secret.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "fakes/moto_server.h"
#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "platform/imaging/image.h"
#include "storage/client.h"
#include "storage/fs_store.h"
#include "support/stalling_server.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kSecret = "TOKEN-7f3a1c-not-for-publication";

// One entry of a folder tree as it matters here: its kind, bytes (or link target) and mode.
struct Entry {
  char kind = '?';
  std::string data;
  unsigned mode = 0;
  bool operator==(const Entry&) const = default;
};
using Tree = std::map<std::string, Entry>;

// Every entry under `root` (links not followed, FIFOs not opened), by path relative to it,
// leaving out the paths `skip` says.
Tree snapshot(const std::string& root, const std::function<bool(const std::string&)>& skip) {
  Tree out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec);
       it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    std::string relative = stdfs::relative(it->path(), root).string();
    if (skip(relative)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    Entry e;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.data = stdfs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      e.kind = 'f';
      e.data = *fs::ReadFile(it->path());
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else {
      e.kind = 'o';
    }
    out[relative] = std::move(e);
  }
  return out;
}

// Every regular file the build left in `out`, its .git aside.
Tree published(const std::string& out) {
  Tree files = snapshot(out, [](const std::string& p) { return p == ".git"; });
  std::erase_if(files, [](const auto& entry) { return entry.second.kind != 'f'; });
  return files;
}

const std::string kLogoSVG = "<svg xmlns='http://www.w3.org/2000/svg' width='24' height='16'/>";

// A site whose hill image is a folder of a deploy checkout: `deploy` holds a .git whose config
// carries a token, and an earlier build.
struct DeploySite {
  BuildSite site;
  std::string deploy = site.root() + "/deploy";

  DeploySite() {
    EXPECT_TRUE(fs::WriteFile(deploy + "/.git/config",
                              std::string("[remote \"origin\"]\n\turl = https://x:") + kSecret +
                                  "@git.example/site.git\n"));
    writeEarlierOutput(deploy);
  }

  OztRun build(const std::vector<std::string>& extra = {}, const OztOptions& options = {}) {
    std::vector<std::string> args = {"build",       "--site-dir", site.dir(),
                                     "--skip-code", "--out",      deploy};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunOzt(args, options);
  }

  // Makes the hill's version name `key` as its stored file: an SVG, so a build would copy
  // it to the output unchanged.
  void storedFileIs(const std::string& key) {
    site.writeContent(
        "dam/folders/hill/versions/v1.json",
        R"({"versionId":"v1","blob":{"key":")" + key +
            R"(","byteSize":10,"mime":"image/svg+xml","originalFilename":"logo.svg"},)"
            R"("technical":{"dimensions":{"width":24,"height":16}}})");
  }

  // A second asset, an SVG logo that the footer fragment shows: passed through unchanged.
  void addLogo() {
    const std::string folder = "dam/folders/logo/";
    site.writeContent("dam/blobs/logo.svg", kLogoSVG);
    site.writeContent(folder + "asset.json",
                      R"({"assetId":"logo","createdAt":"2024-01-01T00:00:00Z"})");
    site.writeContent(folder + "editorial.json", R"({"altText":"Logo"})");
    site.writeContent(folder + "governance.json",
                      R"({"asset":{"status":"active"},"versions":{"v1":{"status":"approved"}}})");
    site.writeContent(
        folder + "versions/v1.json",
        R"({"versionId":"v1","blob":{"key":"dam/blobs/logo.svg","mime":"image/svg+xml",)"
        R"("originalFilename":"logo.svg"}})");
    site.writeContent(
        "fragments/footer/_index.json",
        R"({"component": "Text", "props": {"text": "Bye", "logo": {"$type": "dam.assetRef", "assetId": "logo"}}})");
  }

  // Everything but the output's own files (its .git included).
  Tree outsideTheOutput() const {
    return snapshot(site.root(), [](const std::string& p) {
      return p.starts_with("deploy/") && !p.starts_with("deploy/.git");
    });
  }
};

TEST(PublishedFiles, ABlobKeyNamesOnlyAFileOfTheDAM) {
  struct Case {
    std::string name;
    std::string key;
    std::function<void(DeploySite&)> plant;
    std::string error;  // empty: the build succeeds and publishes the DAM's logo.svg
  } cases[] = {
      {"the content repository's .git/config", ".git/config",
       [](DeploySite& d) { d.site.writeContent(".git/config", std::string("token = ") + kSecret); },
       "stored file .git/config: a part of the key begins with \".\""},
      {"the same key with a deploy checkout as --out (its .git/config)", ".git/config",
       [](DeploySite& d) { d.site.writeContent(".git/config", "[core]\n"); },
       "stored file .git/config: a part of the key begins with \".\""},
      {"a file beside the content tree", "../secret.svg",
       [](DeploySite& d) { d.site.put("secret.svg", kSecret); },
       "stored file ../secret.svg: a part of the key begins with \".\""},
      {"an absolute path", "ROOT/outside/secret.svg",
       [](DeploySite& d) {
         ASSERT_TRUE(fs::WriteFile(d.site.root() + "/outside/secret.svg", kSecret));
       },
       "stored file ROOT/outside/secret.svg: is an absolute path"},
      {"a hidden file of the DAM", "dam/blobs/.hidden.svg",
       [](DeploySite& d) { d.site.writeContent("dam/blobs/.hidden.svg", kSecret); },
       "stored file dam/blobs/.hidden.svg: a part of the key begins with \".\""},
      {"a content file outside the DAM", "config/site.json", [](DeploySite&) {},
       "stored file config/site.json: is not below dam/"},
      {"a link to a file outside the content tree", "dam/blobs/link.svg",
       [](DeploySite& d) {
         ASSERT_TRUE(fs::WriteFile(d.site.root() + "/outside/secret.svg", kSecret));
         ASSERT_TRUE(fs::MkdirAll(d.site.in(".content/dam/blobs")));
         ASSERT_EQ(::symlink((d.site.root() + "/outside/secret.svg").c_str(),
                             d.site.in(".content/dam/blobs/link.svg").c_str()),
                   0);
       },
       "stored file dam/blobs/link.svg: path goes through a symbolic link"},
      {"a FIFO", "dam/blobs/pipe.svg",
       [](DeploySite& d) {
         ASSERT_TRUE(fs::MkdirAll(d.site.in(".content/dam/blobs")));
         ASSERT_EQ(::mkfifo(d.site.in(".content/dam/blobs/pipe.svg").c_str(), 0644), 0);
       },
       "stored file dam/blobs/pipe.svg: not a regular file"},
      {"a stored file only in the output folder", "dam/blobs/planted.svg",
       [](DeploySite& d) {
         ASSERT_TRUE(fs::WriteFile(d.deploy + "/dam/blobs/planted.svg", kSecret));
       },
       "stored file dam/blobs/planted.svg is missing from the content root"},
      {"a planted file in the output folder under the stored file's key", "dam/blobs/logo.svg",
       [](DeploySite& d) {
         d.site.writeContent("dam/blobs/logo.svg", kLogoSVG);
         ASSERT_TRUE(fs::WriteFile(d.deploy + "/dam/blobs/logo.svg",
                                   std::string("<svg><script>") + kSecret + "</script></svg>"));
       },
       ""},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    DeploySite d;
    auto at = c.key.find("ROOT");
    if (at != std::string::npos) c.key.replace(at, 4, d.site.root());
    at = c.error.find("ROOT");
    if (at != std::string::npos) c.error.replace(at, 4, d.site.root());
    c.plant(d);
    d.storedFileIs(c.key);
    Tree before = d.outsideTheOutput();
    const Tree earlier = published(d.deploy);

    OztRun run = d.build();
    if (c.error.empty()) {
      ASSERT_EQ(run.exitCode, 0) << run.err;
    } else {
      EXPECT_EQ(run.exitCode, 1) << run.out;
      EXPECT_THAT(run.err, HasSubstr(c.error));
    }
    // Nothing outside the output changed (the deploy checkout's .git included), apart from
    // the registry the build compiles for the site.
    Tree after = d.outsideTheOutput();
    for (Tree* t : {&before, &after})
      std::erase_if(*t, [](const auto& e) { return e.first.starts_with("site/.ozt"); });
    EXPECT_EQ(after, before);
    // A failed build leaves the earlier output as it was; no file a build published holds a
    // secret, and an original is published only as the DAM holds it.
    if (!c.error.empty()) {
      EXPECT_EQ(published(d.deploy), earlier);
      continue;
    }
    for (const auto& [path, entry] : published(d.deploy)) {
      EXPECT_EQ(entry.data.find(kSecret), std::string::npos) << path;
      if (path.starts_with(".corvane-dam/originals/")) {
        EXPECT_TRUE(c.error.empty()) << path;
        EXPECT_EQ(entry.data, kLogoSVG) << path;
      }
    }
  }
}

// What a build publishes is readable by a web server running as another user, as far as the
// umask lets: every file, as a pull writes them.
TEST(PublishedFiles, FollowTheUmask) {
  DeploySite d;
  mode_t old = ::umask(022);
  OztRun run = d.build();
  ::umask(old);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Tree files = published(d.deploy);
  EXPECT_GT(files.size(), 5u);
  for (const auto& [path, entry] : files) {
    if (path == ".git/config") continue;
    EXPECT_EQ(entry.mode, 0644u) << path;
  }
}

// A shared cache in S3 (moto) whose writer planted objects that match their own digests: an
// HTML page and a WebP of the wrong size under derivative keys, an SVG with a script under
// the original's key. The build publishes exactly what it publishes without the cache.
class PublishedFilesWithCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    moto_.start();
    if (moto_.running()) bucketError_ = moto_->createBucket("shared");
  }
  static void TearDownTestSuite() { moto_.stop(); }

  void SetUp() override {
    ASSERT_TRUE(moto_.running()) << moto_.error();
    ASSERT_EQ(bucketError_, "");
  }

  std::vector<std::string> cacheFlags(const std::string& endpoint,
                                      const std::string& prefix) const {
    return {"--cache-bucket",     "shared",
            "--cache-endpoint",   endpoint,
            "--cache-prefix",     prefix,
            "--cache-access-key", "AKIAIOSFODNN7EXAMPLE",
            "--cache-secret-key", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  }

  static Tree withoutDigestMemo(Tree files) {
    files.erase(".corvane-dam/source-digests");
    return files;
  }

  static inline fakes::SuiteMoto moto_;
  static inline std::string bucketError_;
};

TEST_F(PublishedFilesWithCache, PlantedObjectsAreNeverPublished) {
  DeploySite plain;
  plain.addLogo();
  ASSERT_EQ(plain.build().exitCode, 0);
  Tree reference = withoutDigestMemo(published(plain.deploy));
  std::map<std::pair<int, int>, std::string> derivatives;
  std::string original;
  for (const auto& [path, entry] : reference) {
    if (path.starts_with(".corvane-dam/originals/")) original = path;
    if (!path.starts_with(".corvane-dam/derivatives/")) continue;
    auto info = imaging::Probe(entry.data);
    ASSERT_TRUE(info) << path;
    derivatives[{info->width, info->height}] = path;
  }
  ASSERT_TRUE(derivatives.contains({8, 8}) && derivatives.contains({16, 16})) << derivatives.size();
  ASSERT_FALSE(original.empty());

  imaging::Image img;
  img.width = img.height = img.sourceWidth = img.sourceHeight = 16;
  img.pixels.assign(16 * 16 * 4, 90);
  const std::string& key8 = derivatives.at({8, 8});
  const std::string& key16 = derivatives.at({16, 16});
  const std::map<std::string, std::string> plants = {
      {key16, "<html><script>alert(document.cookie)</script></html>"},
      {key8, *imaging::EncodeWebP(img, 82)},
      {original, "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>"},
  };
  storage::ClientConfig config;
  config.Backend = storage::kBackendMinio;
  config.Endpoint = moto_->endpoint();
  config.Region = "us-east-1";
  config.Bucket = "shared";
  config.AccessKeyID = "AKIAIOSFODNN7EXAMPLE";
  config.SecretAccessKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  Context ctx = Context::Background();
  auto client = storage::NewClient(ctx, config);
  ASSERT_TRUE(client);
  for (const auto& [key, bytes] : plants) {
    storage::PutOptions options;
    options.ContentType = "image/webp";
    options.Metadata["output-sha256"] = storage::sha256Hex(bytes);
    storage::ViewReader body(bytes);
    ASSERT_TRUE((*client)->PutObject(ctx, "planted/" + key, &body, options));
  }

  DeploySite fresh;
  fresh.addLogo();
  auto flags = cacheFlags(moto_->endpoint(), "planted");
  flags.push_back("--cache-read-only");
  OztRun run = fresh.build(flags);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(withoutDigestMemo(published(fresh.deploy)), reference);
  EXPECT_THAT(run.err, HasSubstr("warning: remote derivative cache: planted/" + key16 +
                                 " is not a WebP image"));
  EXPECT_THAT(run.err, HasSubstr("warning: remote derivative cache: planted/" + key8 +
                                 " is a WebP image of 16x16, not the 8x8 planned"));
  EXPECT_THAT(run.err, ::testing::Not(HasSubstr(original)));
}

// A cache endpoint that accepts and never answers costs one idle time and one warning; a pull
// from a stalled API or S3 endpoint fails naming the request instead of waiting for ever.
TEST_F(PublishedFilesWithCache, AStalledServerNeverHoldsACommand) {
  DeploySite plain;
  ASSERT_EQ(plain.build().exitCode, 0);
  Tree reference = withoutDigestMemo(published(plain.deploy));
  OztOptions quick{.env = {{"OZT_HTTP_IDLE_TIMEOUT", "1"}}};

  support::StallingServer silent;
  ASSERT_TRUE(silent.ok());
  DeploySite fresh;
  OztRun build = fresh.build(cacheFlags(silent.url(), "p"), quick);
  ASSERT_EQ(build.exitCode, 0) << build.err;
  EXPECT_EQ(withoutDigestMemo(published(fresh.deploy)), reference);
  EXPECT_THAT(build.err, HasSubstr("cannot be used, building without it"));
  EXPECT_THAT(build.err, HasSubstr("stalled: less than 32 bytes a second for 1 s"));
  size_t warnings = 0;
  for (size_t at = 0; (at = build.err.find("warning:", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << build.err;

  support::StallingServer trickle(
      "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'x'),
      std::chrono::milliseconds(1000));
  ASSERT_TRUE(trickle.ok());
  for (const auto& [name, server] :
       {std::pair<const char*, support::StallingServer*>{"silent", &silent},
        {"a byte a second", &trickle}}) {
    SCOPED_TRACE(name);
    std::string out = fresh.site.root() + "/pulled-" + std::to_string(server->accepted());
    OztRun api = RunOzt(
        {"content", "pull", "--api-url", server->url(), "--token", "t", "--out", out}, quick);
    EXPECT_EQ(api.exitCode, 1);
    EXPECT_THAT(api.err, HasSubstr("GET \"" + server->url() +
                                   "/v1/content/refs/main/tree\": stalled: less than 32 "
                                   "bytes a second for 1 s"));
    OztRun s3 =
        RunOzt({"content", "pull", "--s3-bucket", "b", "--s3-endpoint", server->url(), "--repo-id",
                "r", "--s3-access-key", "AK", "--s3-secret-key", "SK", "--no-cache", "--out", out},
               quick);
    EXPECT_EQ(s3.exitCode, 1);
    EXPECT_THAT(s3.err, HasSubstr("GET \"" + server->url() + "/b/repos/r/"));
    EXPECT_THAT(s3.err, HasSubstr("stalled: less than 32 bytes a second for 1 s"));
    EXPECT_FALSE(stdfs::exists(out));
  }
}

}  // namespace
}  // namespace ozt::testing
