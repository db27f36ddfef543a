// The hosted API's retry rule over real HTTP, against the scripted stand-in: which answers
// are sent again and after how long, what a POST may repeat, and how giving up reads.
#include "hostedapi/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_api.h"

namespace ozt::hostedapi {
namespace {

using fakes::FakeAPI;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// extra is pasted in just before the closing brace, so it must start with its own comma:
// ,"times":1 after status 503 ends the route with "body":"answer 503","times":1}. The body names
// the status, so a test can tell which route answered.
std::string route(const std::string& method, int status, const std::string& extra = "") {
  return R"({"method":")" + method + R"(","path":"/r","status":)" + std::to_string(status) +
         R"(,"body":"answer )" + std::to_string(status) + "\"" + extra + "}";
}

std::string script(const std::vector<std::string>& routes) {
  std::string out = R"({"routes":[)";
  for (size_t i = 0; i < routes.size(); ++i) out += (i ? "," : "") + routes[i];
  return out + "]}";
}

http::Request request(const FakeAPI& api, const std::string& method, std::string body = "") {
  http::Request r;
  r.method = method;
  r.url = api.baseURL() + "/r";
  r.body = std::move(body);
  return r;
}

// seconds covers the whole call, waits between attempts included, which is how the tests tell
// whether a wait was made.
struct Sent {
  Result<RetriedResponse> result;
  double seconds;
};

Sent send(const http::Request& r, Context ctx = Context::Background(),
          const RetryPolicy& policy = {}) {
  // A new pacer for each call keeps a pause or stop caused by one case from holding up the next.
  RequestPacer pacer;
  auto start = Clock::now();
  // The empty argument stands where a body writer could go; without one the answer's body is
  // collected in response.body.
  auto result = SendWithRetry(ctx, http::Client::Shared(), r, pacer, {}, policy);
  return {std::move(result), std::chrono::duration<double>(Clock::now() - start).count()};
}

// Which answers are refusals worth waiting out, by method, and how many sends it takes.
TEST(Retry, RefusalsAreWaitedOutAndSentAgainOnlyWhereTheServerDidNotAct) {
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::string> routes;
    int wantStatus;
    size_t wantSends;
    double atLeastSeconds;
  };
  // "times":1 limits the route to one answer, so the second send falls through to the next route
  // of the same method.
  const std::string seconds1 = R"(,"headers":{"Retry-After":"1"},"times":1)";
  // The lower bounds sit just under the wait asked for. HTTP dates hold whole seconds, so a date
  // two seconds ahead may leave only a little over one second to wait, hence 0.95 there too.
  const Case cases[] = {
      {"GET 503 with Retry-After in seconds",
       "GET",
       {route("GET", 503, seconds1), route("GET", 200)},
       200,
       2,
       0.95},
      {"GET 429 with an HTTP date",
       "GET",
       {route("GET", 429, R"(,"headers":{"Retry-After":"{httpDate+2}"},"times":1)"),
        route("GET", 200)},
       200,
       2,
       0.95},
      {"POST 429: the server did not act, sent once more",
       "POST",
       {route("POST", 429, seconds1), route("POST", 201)},
       201,
       2,
       0.95},
      {"POST 503: may have acted, not sent again",
       "POST",
       {route("POST", 503, seconds1), route("POST", 201)},
       503,
       1,
       0},
      {"GET 503 without Retry-After: an outage, not a limit",
       "GET",
       {route("GET", 503, R"(,"times":1)"), route("GET", 200)},
       503,
       1,
       0},
      {"GET 500: final", "GET", {route("GET", 500, R"(,"times":1)"), route("GET", 200)}, 500, 1, 0},
      {"DELETE after a connection lost before the answer",
       "DELETE",
       {route("DELETE", 200, R"(,"drop":true,"times":1)"), route("DELETE", 204)},
       204,
       2,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAPI api(script(c.routes));
    auto sent = send(request(api, c.method, c.method == "POST" ? R"({"name":"x"})" : ""));
    ASSERT_TRUE(sent.result) << sent.result.error().text();
    EXPECT_EQ(sent.result->response.statusCode, c.wantStatus);
    // Even the 503s handed back after a single send carry no note; it is for giving up on a rate
    // limit.
    EXPECT_EQ(sent.result->limitNote, "");
    auto reqs = api.requests();
    EXPECT_EQ(reqs.size(), c.wantSends);
    for (const auto& r : reqs) EXPECT_EQ(r.body, c.method == "POST" ? R"({"name":"x"})" : "");
    EXPECT_GE(sent.seconds, c.atLeastSeconds);
  }
}

TEST(Retry, APostWhoseConnectionIsLostIsNotSentAgain) {
  // The 201 route would answer a second send, so a repeat would show up as a success and as two
  // requests.
  FakeAPI api(script({route("POST", 200, R"(,"drop":true,"times":1)"), route("POST", 201)}));
  auto sent = send(request(api, "POST", "{}"));
  ASSERT_FALSE(sent.result);
  EXPECT_TRUE(Is(sent.result.error(), http::ErrLostBeforeAnswer())) << sent.result.error().text();
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(Retry, AServerThatAlwaysRefusesIsGivenUpOnAfterTheAttempts) {
  FakeAPI api(script({route("GET", 429, R"(,"headers":{"Retry-After":"1"})")}));
  RetryPolicy policy;
  policy.maxAttempts = 3;
  auto sent = send(request(api, "GET"), Context::Background(), policy);
  ASSERT_TRUE(sent.result) << sent.result.error().text();
  EXPECT_EQ(sent.result->response.statusCode, 429);
  EXPECT_EQ(sent.result->response.body, "answer 429");
  EXPECT_THAT(sent.result->limitNote, HasSubstr("the server limited the rate: 3 attempts in "));
  EXPECT_EQ(api.requests().size(), 3u);
  // Three attempts have two waits of 1 s between them and none after the last, so the call takes
  // about 2 s.
  EXPECT_GE(sent.seconds, 1.9);

  Error err = WithLimitNote(NewError("GET /r: status 429: answer 429"), sent.result->limitNote);
  EXPECT_EQ(err.text(), "GET /r: status 429: answer 429\n" + sent.result->limitNote);
}

TEST(Retry, AWaitLongerThanAMinuteIsNotMade) {
  FakeAPI api(script({route("GET", 429, R"(,"headers":{"Retry-After":"3600"})")}));
  // The pacer is made here and not by send, because the second call must share it with the first.
  RequestPacer pacer;
  Context ctx = Context::Background();
  auto start = Clock::now();
  auto sent = SendWithRetry(ctx, http::Client::Shared(), request(api, "GET"), pacer);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(sent->response.statusCode, 429);
  EXPECT_THAT(sent->limitNote, HasSubstr("asked to wait 3600 s"));
  EXPECT_EQ(api.requests().size(), 1u);
  // The other requests of the run stop too, without asking again.
  auto next = SendWithRetry(ctx, http::Client::Shared(), request(api, "GET"), pacer);
  // The first call hands back the 429 as a response with a note; this one gets an error instead,
  // since it fails before anything is sent.
  ASSERT_FALSE(next);
  EXPECT_THAT(next.error().text(), HasSubstr("asked to wait 3600 s"));
  EXPECT_EQ(api.requests().size(), 1u);
}

TEST(Retry, CancellingEndsAWaitAtOnce) {
  FakeAPI api(script({route("GET", 429, R"(,"headers":{"Retry-After":"30"})")}));
  Context ctx = Context::Background().WithCancel();
  // The thread holds a copy of ctx, and cancelling the copy must reach the one send waits on. Half
  // a second gives the refusal time to arrive, so the cancel lands within the 30 s wait.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ctx.Cancel();
  });
  auto sent = send(request(api, "GET"), ctx);
  // Joined before the assertions, since ASSERT_FALSE returns from the test and destroying a
  // joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(sent.result);
  EXPECT_THAT(sent.result.error().text(), HasSubstr("context canceled"));
  EXPECT_LT(sent.seconds, 5);
}

// A streamed answer: the refusals' bodies never reach the writer, only the answer's.
TEST(Retry, ARefusalsBodyIsNotHandedToTheWriter) {
  FakeAPI api(script(
      {route("GET", 429, R"(,"headers":{"Retry-After":"1"},"times":1)"), route("GET", 200)}));
  RequestPacer pacer;
  Context ctx = Context::Background();
  std::string streamed;
  auto sent = SendWithRetry(ctx, http::Client::Shared(), request(api, "GET"), pacer,
                            [&](const http::Response&, std::string_view chunk) -> Status {
                              streamed.append(chunk);
                              return {};
                            });
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->response.statusCode, 200);
  // Had the refusal been streamed too, this would read "answer 429answer 200".
  EXPECT_EQ(streamed, "answer 200");
}

}  // namespace
}  // namespace ozt::hostedapi
