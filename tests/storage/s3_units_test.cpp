// The S3 client's pure parts: configuration, request arithmetic, error mapping, XML
// answers and credential sources.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "storage/client.h"
#include "storage/credentials.h"
#include "storage/errors.h"
#include "storage/s3_errors.h"
#include "storage/s3_xml.h"

namespace ozt::storage {
namespace {

TEST(S3Config, NormalizeChecksAndDefaults) {
  struct Case {
    std::string name;
    ClientConfig in;
    std::string error;
  } cases[] = {
      {"gcs", {.Backend = "gcs", .Region = "r", .Bucket = "b"},
       "storage.NewClient: backend must be one of \"aws\" or \"minio\""},
      {"minio without region", {.Backend = "minio", .Bucket = "b"}, "storage.NewClient: region is required"},
      {"no bucket", {.Region = "r"}, "storage.NewClient: bucket is required"},
      {"key without secret", {.Region = "r", .Bucket = "b", .AccessKeyID = "AK"},
       "storage.NewClient: access key ID and secret access key must be set together"},
      {"secret without key", {.Region = "r", .Bucket = "b", .SecretAccessKey = "S"},
       "storage.NewClient: access key ID and secret access key must be set together"},
      {"negative expiration", {.Region = "r", .Bucket = "b", .PresignExpiration = -std::chrono::seconds(1)},
       "storage.NewClient: presign expiration must be positive"},
  };
  for (const auto& c : cases) {
    auto r = normalizeConfig(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_TRUE(errors::IsKind(r.error(), errors::KindValidation)) << c.name;
  }
  auto minio = normalizeConfig({.Backend = "minio", .Region = "r", .Bucket = "b"});
  ASSERT_TRUE(minio);
  EXPECT_TRUE(minio->UsePathStyle);
  EXPECT_EQ(minio->PresignExpiration, std::chrono::minutes(15));
  auto aws = normalizeConfig({.Region = "r", .Bucket = "b"});
  ASSERT_TRUE(aws);
  EXPECT_EQ(aws->Backend, "aws");
  EXPECT_FALSE(aws->UsePathStyle);
}

TEST(S3Config, BadEndpointIsAConfigurationError) {
  Context ctx = Context::Background();
  auto r = NewClient(ctx, {.Endpoint = "ftp://host", .Region = "r", .Bucket = "b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("storage.NewClient: loading AWS config: ")) << r.error().text();
  // Credentials written into the endpoint never reach the message.
  for (std::string endpoint : {"ftp://alice:S3CRET@host", "http://alice:S3CRET@host:9000"}) {
    auto bad = NewClient(ctx, {.Endpoint = endpoint, .Region = "r", .Bucket = "b"});
    ASSERT_FALSE(bad) << endpoint;
    EXPECT_EQ(bad.error().text().find("S3CRET"), std::string::npos) << bad.error().text();
  }
}

TEST(S3Requests, RangeHeadersAndTotalSizes) {
  struct RangeCase {
    std::optional<int64_t> start, end;
    std::string header;
  } ranges[] = {{0, 99, "bytes=0-99"}, {5, std::nullopt, "bytes=5-"}, {std::nullopt, 500, "bytes=-500"},
                {std::nullopt, std::nullopt, ""}};
  for (const auto& c : ranges) {
    GetOptions o;
    o.RangeStart = c.start;
    o.RangeEnd = c.end;
    EXPECT_EQ(byteRangeHeader(o), c.header);
  }
  struct TotalCase {
    std::string contentRange;
    int64_t total;
  } totals[] = {{"bytes 0-99/1234", 1234}, {"bytes 0-99/*", 100}, {"", 100}, {"bytes 0-99/12x", 100}};
  for (const auto& c : totals) EXPECT_EQ(totalSizeFromContentRange(c.contentRange, 100), c.total) << c.contentRange;
  EXPECT_EQ(encodeTags({{"z", "1"}, {"a b", "x&y"}}), "a%20b=x%26y&z=1");
}

TEST(S3Requests, PartSizes) {
  const int64_t GiB = 1024LL * 1024 * 1024;
  struct Case {
    int64_t size, partSize;
    int64_t expected;  // 0: error
    std::string error;
  } cases[] = {
      {GiB, 0, 67108864, ""},
      {GiB, 5242879, 0, "storage.UploadMultipart: part size must be at least 5242880 bytes"},
      {GiB, 5368709120, 5368709120, ""},
      {GiB, 5368709121, 0, "storage.UploadMultipart: part size must not exceed 5368709120 bytes"},
      {60 * GiB, 5242880, 0, "storage.UploadMultipart: part size would exceed 10000 parts"},
  };
  for (const auto& c : cases) {
    auto r = normalizedMultipartPartSize(c.size, c.partSize);
    if (c.expected != 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  EXPECT_EQ(multipartPartCount(60 * GiB, 5242880), 12288);
  EXPECT_EQ(multipartPartCount(6 * GiB, 67108864), 96);
}

TEST(S3Errors, MappingByCodeThenStatus) {
  struct Case {
    int status;
    std::string code;
    std::string_view kind;
    std::string text;
  } cases[] = {
      {404, "NoSuchKey", errors::KindNotFound, "storage.GetObject: object storage resource not found: "},
      {400, "NoSuchUpload", errors::KindNotFound, "storage.GetObject: object storage resource not found: "},
      {403, "AccessDenied", errors::KindForbidden, "storage.GetObject: object storage access denied: "},
      {412, "PreconditionFailed", errors::KindConflict, "storage.GetObject: object storage conflict: "},
      {412, "", errors::KindConflict, "storage.GetObject: object storage precondition failed: "},
      {409, "SomethingNew", errors::KindConflict, "storage.GetObject: object storage conflict: "},
      {304, "", errors::KindNotModified, "storage.GetObject: object storage resource not modified: "},
      {416, "InvalidRange", errors::KindValidation, "storage.GetObject: object storage range is not satisfiable: "},
      {500, "InternalError", errors::KindInternal, "storage.GetObject: internal error: "},
      {400, "BadDigest", errors::KindInternal, "storage.GetObject: internal error: "},
  };
  for (const auto& c : cases) {
    Error service = NewServiceError("GetObject", c.status, c.code, "m", "");
    Error mapped = mapError("storage.GetObject", service);
    EXPECT_TRUE(errors::IsKind(mapped, c.kind)) << c.status << " " << c.code;
    EXPECT_EQ(mapped.text(), c.text + service.text());
    EXPECT_TRUE(Is(mapped, service));
  }
  Error transport = NewTransportError("GetObject", NewError("connection refused"));
  EXPECT_TRUE(errors::IsKind(mapError("storage.GetObject", transport), errors::KindInternal));
  EXPECT_TRUE(errors::IsKind(mapError("storage.GetObject", NewError("plain")), errors::KindInternal));
}

TEST(S3XML, ListAnswer) {
  auto r = s3xml::ParseListObjectsV2(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name><Prefix>a/</Prefix>
<IsTruncated>true</IsTruncated><NextContinuationToken>tok&amp;1</NextContinuationToken>
<Contents><Key>a/1 &lt;x&gt;</Key><LastModified>2026-12-15T11:21:52.250Z</LastModified><ETag>"e1"</ETag><Size>42</Size></Contents>
<CommonPrefixes><Prefix>a/b/</Prefix></CommonPrefixes></ListBucketResult>)");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Objects.size(), 1u);
  EXPECT_EQ(r->Objects[0].Key, "a/1 <x>");
  EXPECT_EQ(r->Objects[0].Size, 42);
  EXPECT_EQ(r->Objects[0].ETag, "\"e1\"");
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r->Objects[0].LastModified.time_since_epoch()).count(),
            1797333712250);
  EXPECT_EQ(r->CommonPrefixes, std::vector<std::string>{"a/b/"});
  EXPECT_EQ(r->NextContinuationToken, "tok&1");
  EXPECT_TRUE(r->IsTruncated);
}

TEST(S3XML, MalformedAnswersAreErrors) {
  const char* bad[] = {"", "<ListBucketResult>", "<Other/>",
                       "<ListBucketResult><Contents><Size>12a</Size></Contents></ListBucketResult>",
                       "<ListBucketResult><Contents><LastModified>yesterday</LastModified></Contents></ListBucketResult>"};
  for (const char* xml : bad) EXPECT_FALSE(s3xml::ParseListObjectsV2(xml)) << xml;
  EXPECT_FALSE(s3xml::ParseInitiateMultipartUpload("<InitiateMultipartUploadResult/>"));
  EXPECT_FALSE(s3xml::ParseError("not xml"));
}

TEST(S3XML, DeleteAndCompleteDocuments) {
  auto d = s3xml::ParseDeleteResult(
      "<DeleteResult><Deleted><Key>a</Key><VersionId>v</VersionId></Deleted>"
      "<Error><Key>b</Key><Code>AccessDenied</Code><Message>no</Message></Error></DeleteResult>");
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Deleted.size(), 1u);
  EXPECT_EQ(d->Deleted[0].VersionID, "v");
  ASSERT_EQ(d->Errors.size(), 1u);
  EXPECT_EQ(d->Errors[0].Code, "AccessDenied");

  auto inside = s3xml::ParseCompleteMultipartUpload("<Error><Code>InternalError</Code><Message>m</Message></Error>");
  ASSERT_TRUE(inside);
  ASSERT_TRUE(inside->Error);
  EXPECT_EQ(inside->Error->Code, "InternalError");

  std::string request = s3xml::CompleteMultipartUploadRequest({{1, "\"a\"", ""}, {2, "\"b&\"", "c2"}});
  EXPECT_NE(request.find("<Part><ETag>\"a\"</ETag><PartNumber>1</PartNumber></Part><Part><ETag>\"b&amp;\"</ETag>"
                         "<PartNumber>2</PartNumber><ChecksumSHA256>c2</ChecksumSHA256></Part>"),
            std::string::npos)
      << request;
  EXPECT_NE(s3xml::DeleteObjectsRequest({"x<y"}).find("<Object><Key>x&lt;y</Key></Object>"), std::string::npos);
}

TEST(S3Credentials, SourcesInOrder) {
  auto dir = fs::TempDir::Create("ozt-creds-");
  ASSERT_TRUE(dir);
  const std::string credentials = (dir->path() / "credentials").string();
  const std::string config = (dir->path() / "config").string();
  std::ofstream(credentials) << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = filesecret\n"
                                "[dev]\naws_access_key_id=DEVKEY\naws_secret_access_key=devsecret\naws_session_token=tok\n";
  std::ofstream(config) << "[profile cfg]\naws_access_key_id = CFGKEY\naws_secret_access_key = cfgsecret\n";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string staticKey;
    std::string key;
    std::string token;
  } cases[] = {
      {"static keys win", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}}, "STATIC", "STATIC", ""},
      {"environment", {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}, {"AWS_SESSION_TOKEN", "t"}}, "",
       "ENVKEY", "t"},
      {"default profile", {}, "", "FILEKEY", ""},
      {"named profile", {{"AWS_PROFILE", "dev"}}, "", "DEVKEY", "tok"},
      {"profile in config file", {{"AWS_PROFILE", "cfg"}}, "", "CFGKEY", ""},
      {"unknown profile: anonymous", {{"AWS_PROFILE", "none"}}, "", "", ""},
  };
  for (auto c : cases) {
    c.env["AWS_SHARED_CREDENTIALS_FILE"] = credentials;
    c.env["AWS_CONFIG_FILE"] = config;
    Getenv getenv = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto r = ResolveCredentials(c.staticKey, c.staticKey.empty() ? "" : "secret", getenv);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->AccessKeyID, c.key) << c.name;
    EXPECT_EQ(r->SessionToken, c.token) << c.name;
  }
}

}  // namespace
}  // namespace ozt::storage

namespace ozt::storage {
namespace {

TEST(S3Times, YearsBeyondTheClockAreRefusedNotWrapped) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2026-12-15T11:21:52.000Z", true},
      {"2262-01-01T00:00:00Z", true},
      {"2426-12-15T11:21:52Z", false},
      {"9999-12-31T23:59:59Z", false},
      {"1600-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    auto t = s3xml::ParseISOTime(c.text);
    EXPECT_EQ(static_cast<bool>(t), c.ok) << c.text;
  }
  EXPECT_FALSE(s3xml::ParseHTTPDate("Tue, 15 Dec 9999 11:21:52 GMT"));
  EXPECT_TRUE(s3xml::ParseHTTPDate("Tue, 15 Dec 2026 11:21:52 GMT"));
}

}  // namespace
}  // namespace ozt::storage
