// The S3 client against a real S3-compatible service (moto).
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "storage/errors.h"
#include "storage/s3_fixture.h"

namespace ozt::storage {
namespace {

class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string data) : data_(std::move(data)) {}
  Result<size_t> ReadAt(char* buf, size_t size, int64_t offset) override {
    if (offset >= static_cast<int64_t>(data_.size())) return size_t{0};
    size_t n = std::min(size, data_.size() - static_cast<size_t>(offset));
    std::memcpy(buf, data_.data() + offset, n);
    return n;
  }

 private:
  std::string data_;
};

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

TEST_F(S3Test, PutThenGetKeepsBytesTypeAndMetadata) {
  PutOptions options;
  options.ContentType = "application/json";
  options.Metadata = {{"origin", "test"}};
  auto written = put("dir/a b.json", "{\"a\":1}", options);
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_FALSE(written->ETag.empty());

  auto got = client_->GetObject(ctx_, "dir/a b.json", {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*ReadAll(*got->Body), "{\"a\":1}");
  EXPECT_EQ(got->ETag, written->ETag);
  EXPECT_EQ(got->ContentType, "application/json");
  EXPECT_EQ(got->Size, 7);
  EXPECT_EQ(got->TotalSize, 7);
  EXPECT_EQ(got->Metadata.at("origin"), "test");
  EXPECT_GT(got->LastModified.time_since_epoch().count(), 0);

  auto head = client_->HeadObject(ctx_, "dir/a b.json");
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->Size, 7);
  EXPECT_EQ(head->ETag, written->ETag);
}

TEST_F(S3Test, MissingObjectsAreNotFound) {
  auto got = client_->GetObject(ctx_, "missing.json", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), errors::ErrNotFound()));
  EXPECT_TRUE(got.error().text().starts_with("storage.GetObject: object storage resource not found: s3 GetObject"))
      << got.error().text();
  auto head = client_->HeadObject(ctx_, "missing.json");
  ASSERT_FALSE(head);
  EXPECT_TRUE(Is(head.error(), errors::ErrNotFound()));
  EXPECT_TRUE(client_->DeleteObject(ctx_, "missing.json"));
  auto copy = client_->CopyObject(ctx_, "missing.json", "other.json");
  ASSERT_FALSE(copy);
  EXPECT_TRUE(Is(copy.error(), errors::ErrNotFound()));
}

TEST_F(S3Test, ConditionalWritesAndReads) {
  PutOptions ifAbsent;
  ifAbsent.IfNoneMatch = "*";
  auto first = put("c.json", "1", ifAbsent);
  ASSERT_TRUE(first) << first.error().text();
  auto again = put("c.json", "2", ifAbsent);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), errors::ErrConflict())) << again.error().text();
  EXPECT_EQ(get("c.json"), "1");

  PutOptions ifMatch;
  ifMatch.IfMatch = "\"not-the-etag\"";
  auto stale = put("c.json", "3", ifMatch);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), errors::ErrConflict())) << stale.error().text();
  ifMatch.IfMatch = first->ETag;
  ASSERT_TRUE(put("c.json", "4", ifMatch));
  EXPECT_EQ(get("c.json"), "4");

  auto current = client_->HeadObject(ctx_, "c.json");
  ASSERT_TRUE(current);
  GetOptions unchanged;
  unchanged.IfNoneMatch = current->ETag;
  auto notModified = client_->GetObject(ctx_, "c.json", unchanged);
  ASSERT_FALSE(notModified);
  EXPECT_TRUE(errors::IsKind(notModified.error(), errors::KindNotModified)) << notModified.error().text();
  GetOptions wrongMatch;
  wrongMatch.IfMatch = "\"other\"";
  auto mismatch = client_->GetObject(ctx_, "c.json", wrongMatch);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(Is(mismatch.error(), errors::ErrConflict())) << mismatch.error().text();
}

TEST_F(S3Test, RangesSelectBytesAndReportTheWholeSize) {
  ASSERT_TRUE(put("r.txt", "abcdefgh"));
  struct Case {
    std::optional<int64_t> start, end;
    std::string bytes;
    std::string contentRange;
  } cases[] = {
      {2, 4, "cde", "bytes 2-4/8"},
      {2, 100, "cdefgh", "bytes 2-7/8"},
      {5, std::nullopt, "fgh", "bytes 5-7/8"},
      {std::nullopt, 3, "fgh", "bytes 5-7/8"},
  };
  for (const auto& c : cases) {
    GetOptions o;
    o.RangeStart = c.start;
    o.RangeEnd = c.end;
    auto got = client_->GetObject(ctx_, "r.txt", o);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*ReadAll(*got->Body), c.bytes);
    EXPECT_EQ(got->ContentRange, c.contentRange);
    EXPECT_EQ(got->Size, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(got->TotalSize, 8);
  }
  GetOptions beyond;
  beyond.RangeStart = 8;
  auto unsatisfiable = client_->GetObject(ctx_, "r.txt", beyond);
  ASSERT_FALSE(unsatisfiable);
  EXPECT_TRUE(errors::IsKind(unsatisfiable.error(), errors::KindValidation)) << unsatisfiable.error().text();
}

TEST_F(S3Test, ListingPagesAndRollsUpPrefixes) {
  for (const char* key : {"a/1", "a/b/2", "a/b/3", "a/c", "z"}) ASSERT_TRUE(put(key, "x"));
  ListOptions rolled;
  rolled.Prefix = "a/";
  rolled.Delimiter = "/";
  auto listing = client_->ListObjects(ctx_, rolled);
  ASSERT_TRUE(listing) << listing.error().text();
  std::vector<std::string> keys;
  for (const auto& o : listing->Objects) keys.push_back(o.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a/1", "a/c"}));
  EXPECT_EQ(listing->CommonPrefixes, std::vector<std::string>{"a/b/"});
  EXPECT_EQ(listing->Objects[0].Size, 1);

  std::vector<std::string> paged;
  ListOptions page;
  page.MaxKeys = 2;
  int pages = 0;
  do {
    auto p = client_->ListObjects(ctx_, page);
    ASSERT_TRUE(p) << p.error().text();
    for (const auto& o : p->Objects) paged.push_back(o.Key);
    EXPECT_EQ(p->IsTruncated, !p->NextContinuationToken.empty());
    page.ContinuationToken = p->NextContinuationToken;
    ++pages;
  } while (!page.ContinuationToken.empty());
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(paged, (std::vector<std::string>{"a/1", "a/b/2", "a/b/3", "a/c", "z"}));
}

TEST_F(S3Test, CopyEscapesTheSourceKey) {
  ASSERT_TRUE(put("dir/sp ace+plus%.json", "copied"));
  auto copy = client_->CopyObject(ctx_, "dir/sp ace+plus%.json", "dst/out.json");
  ASSERT_TRUE(copy) << copy.error().text();
  EXPECT_EQ(get("dst/out.json"), "copied");
}

TEST_F(S3Test, BatchDeleteSendsAThousandKeysPerRequest) {
  std::vector<std::string> keys;
  for (int i = 0; i < 2500; ++i) keys.push_back(fmt::format("k/{:04}", i));
  // Only some exist: S3 reports missing keys as deleted too.
  for (int i = 0; i < 2500; i += 500) ASSERT_TRUE(put(keys[i], "x"));
  requests();
  auto result = client_->DeleteObjects(ctx_, keys);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->Deleted.size(), 2500u);
  EXPECT_EQ(requests(), (std::vector<std::string>{"DeleteObjects", "DeleteObjects", "DeleteObjects"}));
  EXPECT_TRUE(get("k/0000").starts_with("error: "));

  keys[2200] = "";
  requests();
  DeleteResult partial;
  auto failed = client_->DeleteObjects(ctx_, keys, &partial);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "storage.DeleteObjects: key is required");
  EXPECT_EQ(partial.Deleted.size(), 2000u);
  EXPECT_EQ(requests().size(), 2u);

  auto none = client_->DeleteObjects(ctx_, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(requests().empty());
}

TEST_F(S3Test, MultipartUploadReassemblesPartsInOrder) {
  const std::string data = pattern(11 * 1024 * 1024 + 17);
  MemoryReaderAt source(data);
  MultipartUploadOptions options;
  options.PartSize = kMinPartSize;
  requests();
  auto done = client_->UploadMultipart(ctx_, "big.bin", &source, static_cast<int64_t>(data.size()), options);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(recorder_->Sum("storage.bytes.written"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(requests(), (std::vector<std::string>{"CreateMultipartUpload", "UploadPart", "UploadPart", "UploadPart",
                                                  "CompleteMultipartUpload"}));
  EXPECT_TRUE(get("big.bin") == data);
}

TEST_F(S3Test, ManualMultipartSortsPartsAndAbortRemovesTheUpload) {
  auto upload = client_->CreateMultipartUpload(ctx_, "manual.bin", {});
  ASSERT_TRUE(upload) << upload.error().text();
  const std::string a = pattern(kMinPartSize), b = "tail";
  ViewReader ra(a), rb(b);
  auto p1 = client_->UploadPart(ctx_, "manual.bin", upload->UploadID, 1, &ra);
  auto p2 = client_->UploadPart(ctx_, "manual.bin", upload->UploadID, 2, &rb);
  ASSERT_TRUE(p1 && p2);
  auto done = client_->CompleteMultipartUpload(ctx_, "manual.bin", upload->UploadID, {*p2, *p1});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(get("manual.bin") == a + b);

  auto second = client_->CreateMultipartUpload(ctx_, "aborted.bin", {});
  ASSERT_TRUE(second);
  ASSERT_TRUE(client_->AbortMultipartUpload(ctx_, "aborted.bin", second->UploadID));
  auto afterAbort = client_->AbortMultipartUpload(ctx_, "aborted.bin", second->UploadID);
  ASSERT_FALSE(afterAbort);
  EXPECT_TRUE(Is(afterAbort.error(), errors::ErrNotFound())) << afterAbort.error().text();
}

TEST_F(S3Test, UploadFileSwitchesToMultipartAtTheThreshold) {
  auto dir = fs::TempDir::Create("ozt-s3-upload-");
  ASSERT_TRUE(dir);
  const std::string small = (dir->path() / "small").string();
  const std::string large = (dir->path() / "large").string();
  std::ofstream(small) << "1";
  const std::string big = pattern(6 * 1024 * 1024);
  std::ofstream(large, std::ios::binary) << big;
  UploadFileOptions options;
  options.MultipartThreshold = 6 * 1024 * 1024;
  options.PartSize = kMinPartSize;
  requests();
  ASSERT_TRUE(client_->UploadFile(ctx_, "small", small, options));
  EXPECT_EQ(requests(), std::vector<std::string>{"PutObject"});
  auto done = client_->UploadFile(ctx_, "large", large, options);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(requests().size(), 4u);  // create, two parts, complete
  EXPECT_EQ(get("small"), "1");
  EXPECT_TRUE(get("large") == big);

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {"", "storage.UploadFile: path is required"},
      {dir->path().string(), "storage.UploadFile: path must be a file"},
      {(dir->path() / "absent").string(), "storage.UploadFile: opening file: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = client_->UploadFile(ctx_, "k", c.path, options);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(S3Test, PresignedURLsWorkWithCurl) {
  ASSERT_TRUE(put("pre/get.txt", "presigned body"));
  auto getURL = client_->PresignGetObject(ctx_, "pre/get.txt", {});
  ASSERT_TRUE(getURL) << getURL.error().text();
  EXPECT_NE(getURL->find("X-Amz-Signature="), std::string::npos);
  EXPECT_NE(getURL->find("X-Amz-Expires=900"), std::string::npos);
  Context ctx = Context::Background();
  auto fetched = process::Run(ctx, {.program = "curl", .args = {"-sf", *getURL}});
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->exitCode, 0) << fetched->stderrData;
  EXPECT_EQ(fetched->stdoutData, "presigned body");

  auto putURL = client_->PresignPutObject(ctx_, "pre/put.txt", {});
  ASSERT_TRUE(putURL) << putURL.error().text();
  auto uploaded = process::Run(ctx, {.program = "curl", .args = {"-sf", "-X", "PUT", "-H", "Content-Type: application/octet-stream",
                                                          "--data-binary", "via curl", *putURL}});
  ASSERT_TRUE(uploaded);
  EXPECT_EQ(uploaded->exitCode, 0) << uploaded->stderrData;
  EXPECT_EQ(get("pre/put.txt"), "via curl");

  auto partURL = client_->PresignUploadPart(ctx_, "pre/part", "upload-1", 3, std::chrono::hours(1));
  ASSERT_TRUE(partURL);
  EXPECT_NE(partURL->find("partNumber=3"), std::string::npos);
  EXPECT_NE(partURL->find("X-Amz-Expires=3600"), std::string::npos);
}

TEST_F(S3Test, PresignExpirationBounds) {
  using namespace std::chrono;
  struct Case {
    nanoseconds expiration;
    std::string error;
  } cases[] = {
      {hours(24 * 7), ""},
      {hours(24 * 7) + nanoseconds(1), "storage.PresignGetObject: expiration must not exceed 7 days"},
      {-seconds(1), "storage.PresignGetObject: expiration must be positive"},
  };
  for (const auto& c : cases) {
    auto url = client_->PresignGetObject(ctx_, "k", {.Expiration = c.expiration});
    EXPECT_EQ(url ? "" : url.error().text(), c.error);
  }
  auto noKey = client_->PresignGetObject(ctx_, "", {});
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().text(), "storage.PresignGetObject: key is required");
}

TEST_F(S3Test, HealthCheckFindsTheBucket) {
  EXPECT_TRUE(client_->HealthCheck(ctx_));
  ClientConfig other = config();
  other.Bucket = "no-such-bucket-" + bucket_;
  auto missing = NewClient(ctx_, other);
  ASSERT_TRUE(missing);
  auto checked = (*missing)->HealthCheck(ctx_);
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), errors::ErrNotFound())) << checked.error().text();
}

TEST_F(S3Test, ArgumentChecksNeverReachTheService) {
  requests();
  ViewReader body("x");
  struct Case {
    std::string name;
    std::function<std::optional<Error>()> call;
    std::string error;
  } cases[] = {
      {"get", [&] { auto r = client_->GetObject(ctx_, "", {}); return r ? std::nullopt : std::optional(r.error()); },
       "storage.GetObject: key is required"},
      {"put no key", [&] { auto r = client_->PutObject(ctx_, "", &body, {}); return r ? std::nullopt : std::optional(r.error()); },
       "storage.PutObject: key is required"},
      {"put no body", [&] { auto r = client_->PutObject(ctx_, "k", nullptr, {}); return r ? std::nullopt : std::optional(r.error()); },
       "storage.PutObject: body is required"},
      {"copy", [&] { auto r = client_->CopyObject(ctx_, "a", ""); return r ? std::nullopt : std::optional(r.error()); },
       "storage.CopyObject: key is required"},
      {"part number", [&] { auto r = client_->UploadPart(ctx_, "k", "u", 0, &body); return r ? std::nullopt : std::optional(r.error()); },
       "storage.UploadPart: part number must be positive"},
      {"part body", [&] { auto r = client_->UploadPart(ctx_, "k", "u", 1, nullptr); return r ? std::nullopt : std::optional(r.error()); },
       "storage.UploadPart: body is required"},
      {"complete no parts", [&] { auto r = client_->CompleteMultipartUpload(ctx_, "k", "u", {}); return r ? std::nullopt : std::optional(r.error()); },
       "storage.CompleteMultipartUpload: at least one part is required"},
      {"complete no etag", [&] { auto r = client_->CompleteMultipartUpload(ctx_, "k", "u", {{1, "\"e\"", ""}, {2, "", ""}}); return r ? std::nullopt : std::optional(r.error()); },
       "storage.CompleteMultipartUpload: part 2 ETag is required"},
      {"abort", [&] { auto r = client_->AbortMultipartUpload(ctx_, "k", ""); return r ? std::nullopt : std::optional(r.error()); },
       "storage.AbortMultipartUpload: upload ID is required"},
  };
  for (const auto& c : cases) {
    auto err = c.call();
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->text(), c.error) << c.name;
    EXPECT_TRUE(errors::IsKind(*err, errors::KindValidation)) << c.name;
  }
  EXPECT_EQ(recorder_->Sum("storage.operation.errors"), static_cast<int64_t>(std::size(cases)));
  EXPECT_TRUE(requests().empty());
}

TEST_F(S3Test, TelemetryNamesOperationsAndCountsBytes) {
  std::ostringstream logs;
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(logs, log::Level::Debug));
  ASSERT_TRUE(put("t.json", "12345"));
  EXPECT_EQ(get("t.json"), "12345");
  EXPECT_TRUE(get("absent.json").starts_with("error: "));
  log::SetDefault(previous);

  std::vector<std::string> names;
  for (const auto& span : recorder_->Spans()) {
    if (span.tracer == "storage") names.push_back(span.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"storage.PutObject", "storage.GetObject", "storage.GetObject"}));
  auto spans = recorder_->Spans();
  const auto& failed = spans.back();
  EXPECT_TRUE(failed.statusError);
  EXPECT_EQ(telemetry::AttrText(failed.attributes, "storage.key"), "absent.json");
  EXPECT_EQ(telemetry::AttrText(failed.attributes, "storage.bucket"), bucket_);
  EXPECT_EQ(telemetry::AttrText(failed.attributes, "storage.backend"), "minio");

  EXPECT_EQ(recorder_->Sum("storage.operation.count"), 3);
  EXPECT_EQ(recorder_->Sum("storage.operation.errors"), 1);
  EXPECT_EQ(recorder_->Sum("storage.bytes.written"), 5);
  EXPECT_EQ(recorder_->Sum("storage.bytes.read"), 5);
  for (const auto& point : recorder_->Metrics()) {
    EXPECT_FALSE(telemetry::HasAttr(point.attributes, "storage.bucket")) << point.instrument;
  }

  std::string text = logs.str();
  EXPECT_NE(text.find("object storage operation completed"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR object storage operation failed operation=GetObject"), std::string::npos) << text;
  EXPECT_NE(text.find("key=absent.json"), std::string::npos) << text;
  // Neither the secret nor a signature may reach a log line or a span.
  for (const auto& span : recorder_->Spans()) {
    for (const auto& [k, v] : span.attributes) {
      EXPECT_EQ(telemetry::AttrText({{k, v}}, k).find("wJalrXUtnFEMI"), std::string::npos);
    }
    for (const auto& e : span.errors) EXPECT_EQ(e.find("Signature="), std::string::npos);
  }
  EXPECT_EQ(text.find("wJalrXUtnFEMI"), std::string::npos);
  EXPECT_EQ(text.find("Signature="), std::string::npos);
}

// moto with request authentication on: the signature is checked for real, and a wrong
// secret is refused.
TEST(S3AuthTest, SignedRequestsPassAndAWrongSecretIsRefused) {
  // The first four requests (creating the IAM user, its key, its policy and the bucket)
  // go through unauthenticated; every later one is checked.
  std::unique_ptr<fakes::MotoServer> moto;
  try {
    moto = std::make_unique<fakes::MotoServer>(std::map<std::string, std::string>{{"INITIAL_NO_AUTH_ACTION_COUNT", "4"}});
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  Context ctx = Context::Background();
  auto iam = [&](const std::string& form) -> std::string {
    http::Request request;
    request.method = "POST";
    request.url = moto->endpoint() + "/";
    request.body = form + "&Version=2010-05-08";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Authorization",
                        "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20260101/us-east-1/iam/aws4_request, "
                        "SignedHeaders=host, Signature=0"}};
    auto answer = http::Client::Shared().Do(ctx, request);
    EXPECT_TRUE(answer && answer->ok()) << (answer ? answer->body : answer.error().text());
    return answer ? answer->body : "";
  };
  auto between = [](const std::string& text, const std::string& open, const std::string& close) {
    size_t a = text.find(open);
    if (a == std::string::npos) return std::string();
    a += open.size();
    return text.substr(a, text.find(close, a) - a);
  };
  iam("Action=CreateUser&UserName=ozt");
  std::string key = iam("Action=CreateAccessKey&UserName=ozt");
  std::string policy = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"s3:*","Resource":"*"}]})";
  iam("Action=PutUserPolicy&UserName=ozt&PolicyName=s3&PolicyDocument=" + sigv4::UriEncode(policy, false));
  ASSERT_EQ(moto->createBucket("authed"), "");

  ClientConfig config;
  config.Endpoint = moto->endpoint();
  config.Backend = kBackendMinio;
  config.Region = "us-east-1";
  config.Bucket = "authed";
  config.AccessKeyID = between(key, "<AccessKeyId>", "</AccessKeyId>");
  config.SecretAccessKey = between(key, "<SecretAccessKey>", "</SecretAccessKey>");
  ASSERT_FALSE(config.AccessKeyID.empty()) << key;
  auto client = NewClient(ctx, config);
  ASSERT_TRUE(client);
  ViewReader body("signed");
  auto put = (*client)->PutObject(ctx, "dir/signed key.txt", &body, {});
  ASSERT_TRUE(put) << put.error().text();
  auto got = (*client)->GetObject(ctx, "dir/signed key.txt", {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*ReadAll(*got->Body), "signed");
  ListOptions list;
  list.Prefix = "dir";  // moto checks query signatures over the decoded "/", unlike S3
  auto listed = (*client)->ListObjects(ctx, list);
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->Objects.size(), 1u);

  config.SecretAccessKey = "not-the-secret";
  auto wrong = NewClient(ctx, config);
  ASSERT_TRUE(wrong);
  auto refused = (*wrong)->GetObject(ctx, "dir/signed key.txt", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::IsKind(refused.error(), errors::KindForbidden)) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("not-the-secret"), std::string::npos);
}

}  // namespace
}  // namespace ozt::storage
