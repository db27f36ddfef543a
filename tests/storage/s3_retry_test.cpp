// Retries against a scripted server that fails on purpose: 500 and 503 answers, throttling
// and dropped connections are tried again (three attempts in all), other 4xx never.
#include <gtest/gtest.h>

#include "fakes/fake_api.h"
#include "platform/json.h"
#include "storage/client.h"
#include "storage/errors.h"

namespace ozt::storage {
namespace {

std::string route(const std::string& method, const std::string& path, int status, const std::string& extra = "") {
  return fmt::format(R"({{"method":"{}","path":"{}","status":{}{}}})", method, path, status, extra);
}

std::unique_ptr<Client> clientFor(const fakes::FakeAPI& server) {
  Context ctx = Context::Background();
  auto c = NewClient(ctx,
                     {.Backend = "minio", .Endpoint = server.baseURL(), .Region = "us-east-1", .Bucket = "b",
                      .AccessKeyID = "AKIDEXAMPLE", .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                     RetryPolicy{.maxAttempts = 3, .baseDelay = std::chrono::milliseconds(20)});
  EXPECT_TRUE(c) << c.error().text();
  return std::move(*c);
}

TEST(S3Retry, TransientFailuresAreRetriedUntilSuccess) {
  const std::string slowDown =
      R"(,"body":"<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>","times":1)";
  struct Case {
    std::string name;
    std::string failures;  // routes answered before the good one
    size_t requests;
  } cases[] = {
      {"503 twice", route("GET", "/b/k", 503, R"(,"times":2)"), 3},
      {"500 once", route("GET", "/b/k", 500, R"(,"times":1)"), 2},
      {"throttled with a 400 code", route("GET", "/b/k", 400, slowDown), 2},
      {"dropped connection", route("GET", "/b/k", 200, R"(,"drop":true,"times":2)"), 3},
  };
  for (const auto& c : cases) {
    fakes::FakeAPI server(R"({"routes":[)" + c.failures + "," + route("GET", "/b/k", 200, R"(,"body":"payload")") + "]}");
    auto client = clientFor(server);
    Context ctx = Context::Background();
    auto got = client->GetObject(ctx, "k", {});
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*ReadAll(*got->Body), "payload") << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
}

TEST(S3Retry, GivesUpAfterThreeAttemptsWithAClearError) {
  fakes::FakeAPI server(R"({"routes":[)" + route("GET", "/b/k", 503) + "]}");
  auto client = clientFor(server);
  Context ctx = Context::Background();
  auto got = client->GetObject(ctx, "k", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::IsKind(got.error(), errors::KindInternal));
  EXPECT_EQ(got.error().text(), "storage.GetObject: internal error: s3 GetObject: status 503 Service Unavailable");
  EXPECT_EQ(server.requests().size(), 3u);

  fakes::FakeAPI dropping(R"({"routes":[)" + route("GET", "/b/k", 200, R"(,"drop":true)") + "]}");
  auto dropped = clientFor(dropping)->GetObject(ctx, "k", {});
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().text().starts_with("storage.GetObject: internal error: s3 GetObject: GET "))
      << dropped.error().text();
  EXPECT_EQ(dropping.requests().size(), 3u);
}

TEST(S3Retry, ClientErrorsAreFinalAtOnce) {
  const std::string denied = R"(,"body":"<Error><Code>AccessDenied</Code><Message>no</Message></Error>")";
  for (int status : {400, 403, 404, 412}) {
    fakes::FakeAPI server(R"({"routes":[)" + route("GET", "/b/k", status, denied) + "]}");
    Context ctx = Context::Background();
    auto got = clientFor(server)->GetObject(ctx, "k", {});
    ASSERT_FALSE(got);
    EXPECT_EQ(server.requests().size(), 1u) << status;
  }
}

TEST(S3Retry, RetriedPutsSendTheWholeBodyAgainSigned) {
  fakes::FakeAPI server(R"({"routes":[)" + route("PUT", "/b/dir/k.json", 500, R"(,"times":1)") + "," +
                        route("PUT", "/b/dir/k.json", 200, R"(,"headers":{"ETag":"\"e\""})") + "]}");
  auto client = clientFor(server);
  Context ctx = Context::Background();
  const std::string data(100000, 'x');
  ViewReader body(data);
  auto put = client->PutObject(ctx, "dir/k.json", &body, {});
  ASSERT_TRUE(put) << put.error().text();
  EXPECT_EQ(put->ETag, "\"e\"");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.body == data);
    EXPECT_TRUE(r.header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/"));
    EXPECT_EQ(r.header("Authorization").find("wJalrXUtnFEMI"), std::string::npos);
  }
}

TEST(S3Retry, CancellationStopsTheBackoff) {
  fakes::FakeAPI server(R"({"routes":[)" + route("GET", "/b/k", 503) + "]}");
  Context ctx = Context::Background().WithCancel();
  auto c = NewClient(ctx,
                     {.Backend = "minio", .Endpoint = server.baseURL(), .Region = "us-east-1", .Bucket = "b"},
                     RetryPolicy{.maxAttempts = 3, .baseDelay = std::chrono::seconds(30)});
  ASSERT_TRUE(c);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = (*c)->GetObject(ctx, "k", {});
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled())) << got.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace ozt::storage
