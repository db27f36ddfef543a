// `ozt dam` against the scripted hosted-API stand-in: the signed-upload flow (init, PUT to
// the signed URL, complete) and downloads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fakes/fake_api.h"
#include "integration/run_ozt.h"
#include "integration/scratch_dir.h"

namespace ozt::testing {
namespace {

namespace stdfs = std::filesystem;
using fakes::FakeAPI;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test scripts a FakeAPI with JSON routes, puts local files under dir_, runs a command
// through runAPI, and then checks both sides: the exit status and output the user sees, and the
// requests the server recorded. Within a test the server keeps its request log and its used-up
// routes from one command to the next, so the order of the runs matters and the indexes into
// api.requests() depend on it. The request count is asserted before any indexing, because a
// shorter log would be read past its end.
constexpr const char* kToken = "tok-5ecret";

// The arguments are taken by value, so the connection flags are appended to a copy and the lists
// in a case table stay as written.
OztRun runAPI(const FakeAPI& api, std::vector<std::string> args, OztOptions options = {}) {
  args.insert(args.end(), {"--api-url", api.baseURL(), "--token", kToken});
  return RunOzt(args, options);
}

class DamTest : public ScratchDirTest {
 protected:
  DamTest() : ScratchDirTest("ozt-dam-test-") {}

  // Parent directories are created first, so a name may contain a subdirectory, as "dir.v2/blob"
  // does. The stream is a temporary that closes at the end of its statement, so the data is
  // flushed before the command under test opens the file.
  stdfs::path write(const std::string& name, const std::string& data) {
    stdfs::path p = dir_ / name;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
};

// Bytes with NULs and every other value, as images have.
std::string binaryData(size_t n) {
  std::string s;
  // 31 is odd, so any 256 consecutive indexes give all 256 byte values once: index 0 gives 7,
  // index 8 gives 255 and index 231 gives the first NUL (231 * 31 + 7 = 28 * 256).
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * 31 + 7) % 256);
  return s;
}

// Covers three conversions at once: the relative uploadUrl is resolved against the API's base URL,
// the slash in the upload id "up/1" is escaped to %2F in the completion path, and the upper-case
// .PNG extension still yields image/png.
TEST_F(DamTest, UploadWithRelativeSignedURL) {
  std::string data = binaryData(70000);
  stdfs::path file = write("photo.PNG", data);
  FakeAPI api(R"({"routes":[
    {"method":"POST","path":"/v1/dam/uploads","status":201,"headers":{"Content-Type":"application/json"},
     "json":{"assetId":"a-1","uploadId":"up/1","uploadUrl":"/storage/put/up1?sig=abc"}},
    {"method":"PUT","path":"/storage/put/up1?sig=abc","status":200},
    {"method":"POST","path":"/v1/dam/uploads/up%2F1/complete","status":200,
     "headers":{"Content-Type":"application/json"},"json":{"assetId":"a-1","version":1}}
  ]})");
  // A title of blanks only counts as no title, so the upload proceeds; UploadFailures shows that a
  // real title is refused.
  auto r = runAPI(api, {"dam", "upload", file.string(), "--title", "   "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"assetId\": \"a-1\",\n  \"version\": 1\n}\n");

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"assetId":"","byteSize":70000,"filename":"photo.PNG","folderPath":"/",)"
                          R"("mime":"image/png","purpose":"initial"})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kToken);

  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].header("Content-Type"), "image/png");
  EXPECT_EQ(reqs[1].header("Content-Length"), "70000");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 70000 binary bytes.
  EXPECT_TRUE(reqs[1].body == data);
  // The signed PUT never carries the token, even to the API's own host.
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
  // Looks at every header value, so the token is also caught under a name other than
  // Authorization.
  for (const auto& [k, v] : reqs[1].headers) EXPECT_THAT(v, Not(HasSubstr(kToken))) << k;

  EXPECT_EQ(reqs[2].method, "POST");
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_FALSE(reqs[2].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[2].header("Authorization"), std::string("Bearer ") + kToken);
}

// The file name has no extension but its directory has a dot, so "dir.v2/blob" must fall back to
// application/octet-stream and be sent as just "blob". The init answer here has no assetId, and
// the upload still completes with only an id and a URL.
TEST_F(DamTest, UploadVersionWithAbsoluteURLAndUnknownType) {
  stdfs::path file = write("dir.v2/blob", "abc");
  FakeAPI api(R"({"routes":[
    {"method":"POST","path":"/v1/dam/uploads","status":200,"headers":{"Content-Type":"application/json"},
     "json":{"uploadId":"u2","uploadUrl":"{base}/signed/u2?X-Amz-Signature=s1g"}},
    {"method":"PUT","path":"/signed/u2?X-Amz-Signature=s1g","status":204},
    {"method":"POST","path":"/v1/dam/uploads/u2/complete","status":200}
  ]})");
  auto r = runAPI(api, {"dam", "upload-version", "asset 7", file.string(), "--api-url", api.baseURL() + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "\n");  // an empty completion answer prints one newline, no "ok"
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // A new version names its asset and leaves folderPath empty, whereas a first upload sends an
  // empty assetId and the folder "/".
  EXPECT_EQ(reqs[0].body, R"({"assetId":"asset 7","byteSize":3,"filename":"blob","folderPath":"",)"
                          R"("mime":"application/octet-stream","purpose":"version"})");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[1].body, "abc");
  EXPECT_FALSE(reqs[1].hasHeader("Authorization"));
}

TEST_F(DamTest, UploadFailures) {
  stdfs::path file = write("a.webp", "webp-bytes");
  // The refusal body is two spaces and 5000 x's. The expected 4094 x's are what the first 4096
  // bytes hold once the leading spaces are dropped. As the check is on a prefix, this is the least
  // that must be quoted.
  std::string longText(5000, 'x');
  FakeAPI api(R"({"routes":[
    {"method":"POST","path":"/v1/dam/uploads","times":1,"status":200,"headers":{"Content-Type":"application/json"},
     "json":{"uploadId":"m","uploadUrl":"memory://bucket/m"}},
    {"method":"POST","path":"/v1/dam/uploads","times":1,"status":200,"headers":{"Content-Type":"application/json"},
     "json":{"uploadId":"f","uploadUrl":"/denied"}},
    {"method":"POST","path":"/v1/dam/uploads","times":1,"status":200,"headers":{"Content-Type":"application/json"},
     "body":"[1,2]"},
    {"method":"POST","path":"/v1/dam/uploads","times":1,"status":403,"headers":{"Content-Type":"application/json"},
     "json":{"title":"Forbidden","code":"dam-forbidden","requestId":"q1"}},
    {"method":"PUT","path":"/denied","status":403,"body":"  )" + longText + R"("}
  ]})");
  // The first four cases must stay in this order, since each uses up the next init route marked
  // "times":1. The two cases with missing.png differ only in the title, which shows that the title
  // is rejected before the file is looked up.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"dam", "upload", file.string()},
       "signed upload URL uses memory storage; run against S3/MinIO or a local storage upload emulator"},
      {{"dam", "upload", file.string()}, "signed upload failed: 403 Forbidden: " + longText.substr(0, 4094)},
      {{"dam", "upload", file.string()}, "decode upload init response: "},
      {{"dam", "upload", file.string()},
       "api POST /v1/dam/uploads failed: 403 Forbidden (Forbidden)\ncode: dam-forbidden\nrequest id: q1"},
      // These fail before any request.
      {{"dam", "upload", file.string(), "--title", "Hero"},
       "metadata fields are edited through commit-engine files; title is not supported here"},
      {{"dam", "upload", (dir_ / "missing.png").string(), "--title", "x"},
       "metadata fields are edited through commit-engine files; title is not supported here"},
      {{"dam", "upload", (dir_ / "missing.png").string()},
       "stat " + (dir_ / "missing.png").string() + ": No such file or directory"},
      {{"dam", "upload", dir_.string()}, "upload path is a directory"},
      {{"dam", "upload"}, "accepts 1 arg(s), received 0"},
      {{"dam", "upload-version", "a"}, "accepts 2 arg(s), received 1"},
      {{"dam", "download"}, "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    auto r = runAPI(api, c.args);
    EXPECT_EQ(r.exitCode, 1) << c.error;
    EXPECT_EQ(r.out, "") << c.error;
    // Only the start is compared, which leaves room for text that varies, such as the JSON
    // parser's detail after "decode upload init response: ".
    EXPECT_THAT(r.err, StartsWith("Error: " + c.error)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr(kToken)));
  }
  // Four init requests and the one PUT (the 403); no completion, and no PUT for memory://.
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].path, "/denied");
  for (const auto& req : reqs) EXPECT_THAT(req.path, Not(HasSubstr("complete")));
}

TEST_F(DamTest, Downloads) {
  std::string data = binaryData(100000);
  std::string b64;  // the stand-in takes binary bodies in base64
  {
    static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
      // Three bytes form 24 bits, which are read out as four 6-bit indexes from the top: 7, 38, 69
      // becomes "ByZF". The uint8_t casts matter where char is signed, as bytes from 128 up would
      // otherwise smear ones over the higher bits.
      uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
      for (int k = 3; k >= 0; --k) b64 += chars[(v >> (6 * k)) & 63];
    }
    ASSERT_EQ(i, data.size() - 1);  // 100000 = 3*33333 + 1
    // The single byte left over fills two characters, and "==" pads the group to four. Here the
    // byte is 72, which gives "SA==".
    uint32_t v = uint8_t(data[i]) << 16;
    b64 += chars[(v >> 18) & 63];
    b64 += chars[(v >> 12) & 63];
    b64 += "==";
  }
  FakeAPI api(R"({"routes":[
    {"method":"GET","path":"/v1/dam/assets/a%2F1/download","status":200,
     "headers":{"Content-Type":"image/png"},"bodyBase64":")" + b64 + R"("},
    {"method":"GET","path":"/v1/dam/assets/empty/download","status":200,"body":""},
    {"method":"GET","path":"/v1/dam/assets/gone/download","status":404,
     "headers":{"Content-Type":"application/problem+json"},"json":{"title":"Not found","code":"asset-not-found"}}
  ]})");

  auto toStdout = runAPI(api, {"dam", "download", "a/1"});
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_TRUE(toStdout.out == data) << toStdout.out.size();

  stdfs::path out = dir_ / "asset.png";
  auto toFile = runAPI(api, {"dam", "download", "a/1", "--out", out.string()}, {});
  ASSERT_EQ(toFile.exitCode, 0) << toFile.err;
  EXPECT_EQ(toFile.out, "");
  EXPECT_TRUE(readFile(out) == data);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask drops the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto empty = runAPI(api, {"dam", "download", "empty"});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "");

  // An existing file is truncated by a smaller download.
  auto emptyToFile = runAPI(api, {"dam", "download", "empty", "--out", out.string()});
  EXPECT_EQ(emptyToFile.exitCode, 0) << emptyToFile.err;
  EXPECT_EQ(readFile(out), "");

  // Through a symbolic link the linked file gets the asset and the link stays; a special
  // file such as /dev/null is written, not replaced.
  stdfs::path real = write("real.bin", "old");
  stdfs::create_symlink(real, dir_ / "link.bin");
  auto viaLink = runAPI(api, {"dam", "download", "a/1", "--out", (dir_ / "link.bin").string()});
  EXPECT_EQ(viaLink.exitCode, 0) << viaLink.err;
  EXPECT_TRUE(stdfs::is_symlink(dir_ / "link.bin"));
  EXPECT_TRUE(readFile(real) == data);
  auto devNull = runAPI(api, {"dam", "download", "a/1", "--out", "/dev/null"});
  EXPECT_EQ(devNull.exitCode, 0) << devNull.err;
  // Both files are removed so that the directory count at the end of the test stays meaningful.
  stdfs::remove(dir_ / "link.bin");
  stdfs::remove(real);

  // A failed download reports the problem and leaves an existing --out file alone.
  write("keep.bin", "previous");
  auto gone = runAPI(api, {"dam", "download", "gone", "--out", (dir_ / "keep.bin").string()});
  EXPECT_EQ(gone.exitCode, 1);
  EXPECT_THAT(gone.err, StartsWith("Error: api GET /v1/dam/assets/gone/download failed: 404 Not Found "
                                   "(Not found)\ncode: asset-not-found\n"));
  EXPECT_EQ(readFile(dir_ / "keep.bin"), "previous");
  // Only asset.png and keep.bin may remain; a third entry would mean that a download had left a
  // temporary file behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator{}), 2);

  for (const auto& req : api.requests()) {
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + kToken);
  }
}

}  // namespace
}  // namespace ozt::testing
