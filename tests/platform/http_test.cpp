/*
 * Exercises the shared HTTP client against small test servers, along with the text, URL and media
 * type helpers used around it. Many tests script a fake server with routes in JSON, send requests
 * through Client::Shared(), and read back what the server recorded to see what really went out.
 * Tests of stalls and of oversized answers use a second kind of server that sends given bytes at a
 * given pace, with the idle time set through an environment variable for one test. The helper
 * tests need no server and work from tables of input and expected output.
 */
#include "platform/http.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "fakes/fake_api.h"
#include "platform/mime.h"
#include "platform/server_text.h"
#include "support/stalling_server.h"

namespace ozt::http {
namespace {

using fakes::FakeAPI;

// For requests that must get an answer of some kind: a 409 or 418 is a normal Response here, since
// an HTTP error status does not make Do fail. If Do does fail, the test is marked as failed and an
// empty Response lets the caller's checks run on without reading a missing value.
Response mustDo(const Request& req) {
  Context ctx = Context::Background();
  auto resp = Client::Shared().Do(ctx, req);
  EXPECT_TRUE(resp.has_value()) << resp.error().text();
  return resp ? *resp : Response{};
}

TEST(HTTPClient, StatusLineHeadersAndBodyAsSent) {
  FakeAPI api(R"({"routes": [
    {"method": "GET", "path": "/conflict", "status": 409, "headers": {"Content-Type": "application/problem+json", "X-Two": "b"}, "body": "{\"code\":\"x\"}"},
    {"method": "GET", "path": "/odd", "status": 418, "reason": "Short And Stout", "body": ""}
  ]})");
  Response conflict = mustDo({.method = "GET", .url = api.baseURL() + "/conflict",
                              .headers = {{"If-Match", "\"abc\""}, {"X-Empty", ""}}});
  EXPECT_EQ(conflict.statusCode, 409);
  // The route gives no reason, so the standard phrase for 409 is expected; the 418 route sets its
  // own, which must come through unchanged.
  EXPECT_EQ(conflict.status, "409 Conflict");
  // Lookup ignores case: the route spells these Content-Type and X-Two.
  EXPECT_EQ(conflict.header("content-type"), "application/problem+json");
  EXPECT_EQ(conflict.header("x-two"), "b");
  EXPECT_EQ(conflict.body, R"({"code":"x"})");
  EXPECT_FALSE(conflict.ok());

  Response odd = mustDo({.method = "GET", .url = api.baseURL() + "/odd"});
  EXPECT_EQ(odd.status, "418 Short And Stout");
  EXPECT_TRUE(odd.body.empty());

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("If-Match"), "\"abc\"");
  // An empty string alone would not prove that X-Empty was sent, so the flag tells whether the
  // header was there at all.
  bool found = false;
  EXPECT_EQ(reqs[0].header("X-Empty", &found), "");
  EXPECT_TRUE(found);
  // A GET without body carries neither a length nor a type.
  EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
  EXPECT_FALSE(reqs[0].hasHeader("Content-Length"));
  EXPECT_FALSE(reqs[0].hasHeader("Expect"));
  // The two sequential requests went over one connection.
  EXPECT_EQ(reqs[0].peerPort, reqs[1].peerPort);
}

TEST(HTTPClient, BodiesFromMemoryAndFile) {
  FakeAPI api(R"({"routes": [
    {"method": "POST", "path": "/p", "status": 201},
    {"method": "POST", "path": "/empty", "status": 204},
    {"method": "PUT", "path": "/put?X-Sig=s3cret", "status": 200},
    {"method": "DELETE", "path": "/d", "status": 200}
  ]})");
  mustDo({.method = "POST", .url = api.baseURL() + "/p",
          .headers = {{"Content-Type", "application/json"}}, .body = R"({"a":1})"});
  Response empty = mustDo({.method = "POST", .url = api.baseURL() + "/empty"});
  EXPECT_EQ(empty.status, "204 No Content");

  // A body bigger than any single buffer, with every byte value.
  std::string data;
  // 7 and 256 share no factor, so each run of 256 steps goes through all 256 byte values. Zero
  // bytes and line breaks are among them, which would expose a body handled as text.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>(i * 7 % 256);
  auto file = std::filesystem::temp_directory_path() / "ozt-http-test-body.bin";
  std::ofstream(file, std::ios::binary) << data;
  // The size is stated by the caller and must arrive as the Content-Length, which is checked
  // below.
  mustDo({.method = "PUT", .url = api.baseURL() + "/put?X-Sig=s3cret",
          .headers = {{"Content-Type", "image/png"}},
          .bodyFile = file.string(), .bodyFileSize = static_cast<int64_t>(data.size())});
  // Do has returned by now, so the file has been sent and can go.
  std::filesystem::remove(file);
  mustDo({.method = "DELETE", .url = api.baseURL() + "/d"});

  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, R"({"a":1})");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // An empty POST goes out with a zero length and no invented form type.
  EXPECT_EQ(reqs[1].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[1].hasHeader("Content-Type"));
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(reqs[2].header("Content-Type"), "image/png");
  // EXPECT_EQ would print both bodies of 300,000 bytes on a mismatch; this form prints neither.
  EXPECT_TRUE(reqs[2].body == data);
  EXPECT_EQ(reqs[3].method, "DELETE");
  // Unlike the empty POST above, a DELETE without a body announces no length.
  EXPECT_FALSE(reqs[3].hasHeader("Content-Length"));
}

TEST(HTTPClient, BodyFromAPartOfAFile) {
  FakeAPI api(R"({"routes": [{"method": "PUT", "path": "/part", "status": 200}]})");
  auto file = std::filesystem::temp_directory_path() / "ozt-http-test-part.bin";
  std::ofstream(file, std::ios::binary) << "0123456789";
  // Each digit in the file equals its own offset, so four bytes from offset 3 are "3456". Ignoring
  // the offset would send "0123", and ignoring the size would send "3456789".
  mustDo({.method = "PUT", .url = api.baseURL() + "/part", .bodyFile = file.string(),
          .bodyFileSize = 4, .bodyFileOffset = 3});
  std::filesystem::remove(file);
  auto reqs = api.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "3456");
}

TEST(HTTPClient, HeaderLineBreaksAreRefused) {
  Context ctx = Context::Background();
  // A line break in a value would end the header line, and X-Evil would go out as a header of its
  // own. The exact text, without the method and URL that transport errors carry, shows that the
  // request is refused before a connection is tried.
  auto value = Client::Shared().Do(ctx, {.url = "http://127.0.0.1:1/x",
                                         .headers = {{"If-Match", "\"a\"\r\nX-Evil: 1"}}});
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().text(), "invalid header field value for \"If-Match\"");
  // The name is quoted in the error, so its line break shows as \n and the message stays on one
  // line.
  auto name = Client::Shared().Do(ctx, {.url = "http://127.0.0.1:1/x", .headers = {{"X\nY", "v"}}});
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "invalid header field name \"X\\nY\"");
}

TEST(HTTPClient, MissingBodyFileIsAnError) {
  Context ctx = Context::Background();
  // The expected text is that of the failed open, not of a failed connection, so the file has to
  // be opened before the server is contacted.
  auto resp = Client::Shared().Do(ctx, {.method = "PUT", .url = "http://127.0.0.1:1/x",
                                        .bodyFile = "/nonexistent/file", .bodyFileSize = 3});
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(), "open /nonexistent/file: No such file or directory");
}

TEST(HTTPClient, FollowsRedirects) {
  FakeAPI api(R"({"routes": [
    {"method": "GET", "path": "/old", "status": 302, "headers": {"Location": "{base}/new"}},
    {"method": "GET", "path": "/new", "status": 200, "body": "moved here"}
  ]})");
  Response r = mustDo({.method = "GET", .url = api.baseURL() + "/old"});
  EXPECT_EQ(r.status, "200 OK");
  EXPECT_EQ(r.body, "moved here");
  // The caller sees just the final answer; the server's record shows that the 302 was really
  // followed by a second request.
  EXPECT_EQ(api.requests().size(), 2u);
}

TEST(HTTPClient, RedirectToAnotherHostDropsAuthorization) {
  // This server has to exist first, because its address is written into the other one's Location
  // header.
  FakeAPI other(R"({"routes": [{"method": "GET", "path": "/landing", "body": "there"}]})");
  FakeAPI api(R"({"routes": [{"method": "GET", "path": "/hop", "status": 307,
    "headers": {"Location": ")" + other.baseURL() + R"(/landing"}}]})");
  Response r = mustDo({.url = api.baseURL() + "/hop", .headers = {{"Authorization", "Bearer t0k"}}});
  EXPECT_EQ(r.body, "there");
  ASSERT_EQ(api.requests().size(), 1u);
  // The first server must have received the header; otherwise its absence at the second would
  // prove nothing.
  EXPECT_EQ(api.requests()[0].header("Authorization"), "Bearer t0k");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].hasHeader("Authorization"));
}

TEST(HTTPClient, StreamsToWriterAndStopsOnItsError) {
  std::string big(200000, 'z');
  FakeAPI api(R"({"routes": [
    {"method": "GET", "path": "/big", "status": 200, "body": ")" + big + R"("}
  ]})");
  Context ctx = Context::Background();
  std::string got;
  int statusSeen = 0;
  // With a writer the body goes to the callback piece by piece and the returned Response keeps an
  // empty body. The head comes with each piece, so a writer can look at the status before it takes
  // the data.
  auto r = Client::Shared().Do(ctx, {.url = api.baseURL() + "/big"},
                               [&](const Response& head, std::string_view chunk) -> Status {
                                 statusSeen = head.statusCode;
                                 got.append(chunk);
                                 return {};
                               });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(statusSeen, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(got == big);

  Error stop = NewError("disk full");
  auto failed = Client::Shared().Do(ctx, {.url = api.baseURL() + "/big"},
                                    [&](const Response&, std::string_view) -> Status {
                                      return Fail(stop);
                                    });
  ASSERT_FALSE(failed);
  // Is goes by identity here, so the writer's own error must come back inside the result, not a
  // new one with similar text.
  EXPECT_TRUE(Is(failed.error(), stop));

  // maxResponseBytes cuts the body and still succeeds, here with 4096 of 200,000 bytes. The
  // answerLimit used further down makes the request fail instead.
  auto limited = Client::Shared().Do(ctx, {.url = api.baseURL() + "/big", .maxResponseBytes = 4096});
  ASSERT_TRUE(limited) << limited.error().text();
  EXPECT_EQ(limited->body.size(), 4096u);
}

TEST(HTTPClient, CancellationEndsAWaitingTransfer) {
  // The answer comes after 4 seconds and the cancellation after 200 ms, so no data is arriving
  // when it happens. A client that looked at the context only on incoming data would return
  // "late".
  FakeAPI api(R"({"routes": [{"method": "GET", "path": "/slow", "delayMs": 4000, "body": "late"}]})");
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.Cancel();
  });
  auto r = Client::Shared().Do(ctx, {.url = api.baseURL() + "/slow"});
  // Joined before the assertions: a fatal one returns from the test, and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrCanceled())) << r.error().text();
  EXPECT_EQ(r.error().text(), "GET \"" + api.baseURL() + "/slow\": context canceled");
}

TEST(HTTPClient, TransportErrorsHideQueryAndCredentials) {
  Context ctx = Context::Background();
  // The URL carries a user, a password and a signature in the query. Scheme, host, port and path
  // may appear in the error; the rest must not.
  auto r = Client::Shared().Do(ctx, {.method = "PUT", .url = "http://user:pw@127.0.0.1:1/up?sig=s3cret"});
  ASSERT_FALSE(r);
  std::string text = r.error().text();
  // Just the start is compared, since the rest is the transport's own wording.
  EXPECT_TRUE(text.starts_with("PUT \"http://127.0.0.1:1/up\": ")) << text;
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw"), std::string::npos) << text;

  // Only HTTP(S): a URL from a server must not open local files.
  auto file = Client::Shared().Do(ctx, {.url = "file:///etc/passwd"});
  ASSERT_FALSE(file);
}

TEST(HTTPClient, AnswersPastTheirLimitFailAndErrorAnswersAreCut) {
  FakeAPI api(R"({"routes": [
    {"method": "GET", "path": "/big", "status": 200, "body": "0123456789", "repeat": 1000},
    {"method": "GET", "path": "/fail", "status": 500, "body": "0123456789", "repeat": 100000}
  ]})");
  Context ctx = Context::Background();
  struct Case {
    std::string path;
    int64_t limit;
    bool fails;
    size_t bodySize;
  };
  // The /big body is 10 bytes repeated 1000 times, so a limit of 10000 just fits and 9999 fails,
  // while -1 sets no limit. The /fail body is 1,000,000 bytes with status 500: the limit of 10 is
  // not applied to it, and it is cut at kMaxErrorAnswer without an error, so the caller still gets
  // the status and the start of the text.
  const Case cases[] = {
      {"/big", 10000, false, 10000},  // exactly the limit
      {"/big", -1, false, 10000},
      {"/big", 9999, true, 0},
      {"/fail", 10, false, static_cast<size_t>(kMaxErrorAnswer)},  // the limit is for answers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.limit));
    Request req{.method = "GET", .url = api.baseURL() + c.path};
    req.answerLimit = c.limit;
    // This text ends the error message, so that it names the limit that was passed.
    req.answerLimitFor = "a test answer";
    auto resp = Client::Shared().Do(ctx, req);
    if (c.fails) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(Is(resp.error(), ErrAnswerTooLarge()));
      EXPECT_EQ(resp.error().text(), "GET " + Quote(api.baseURL() + c.path) +
                                         ": answer larger than 9999 bytes, the limit for a test answer");
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body.size(), c.bodySize);
  }
}

// OZT_HTTP_IDLE_TIMEOUT for one test, restored afterwards.
class IdleTimeoutGuard {
 public:
  // The environment belongs to the whole process, so create the guard before anything that may
  // read the variable on another thread.
  explicit IdleTimeoutGuard(const char* seconds) {
    // The value is copied at once, because setenv may change or free the storage that getenv
    // points to.
    if (const char* old = std::getenv("OZT_HTTP_IDLE_TIMEOUT")) saved_ = old;
    ::setenv("OZT_HTTP_IDLE_TIMEOUT", seconds, 1);
  }
  // A variable that was unset before is removed again, since set to an empty string is not the
  // same as unset.
  ~IdleTimeoutGuard() {
    if (saved_) {
      ::setenv("OZT_HTTP_IDLE_TIMEOUT", saved_->c_str(), 1);
    } else {
      ::unsetenv("OZT_HTTP_IDLE_TIMEOUT");
    }
  }

 private:
  // Holds no value when the variable was not set before the guard.
  std::optional<std::string> saved_;
};

// A server that accepts and never answers, or answers a byte a second, fails the request
// after the idle time with an error that names it; the test's own deadline only keeps a
// regression from hanging the suite.
TEST(HTTPClient, AStalledServerFailsTheRequestNamingIt) {
  // Declared ahead of the servers and contexts, so it is destroyed after them and the setting
  // holds for each request of the test.
  IdleTimeoutGuard idle("1");
  // If the setting were read once and kept from an earlier test, this line would fail first and
  // explain the failures below.
  EXPECT_EQ(IdleTimeout(), std::chrono::seconds(1));
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x');
  // In the second case data keeps coming, so a timer restarted by each byte would never fire. Its
  // 140 bytes at one a second would take over two minutes, but the rate is below 32 bytes a second
  // and so counts as stalled. The third case stalls after the status is known and must fail all
  // the same.
  struct Case {
    const char* name;
    std::string answer;
    std::chrono::milliseconds gap;
  } cases[] = {
      {"never answers", "", std::chrono::milliseconds(0)},
      {"a byte a second", answer, std::chrono::milliseconds(1000)},
      {"headers, then nothing", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nxx",
       std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::StallingServer server(c.answer, c.gap);
    ASSERT_TRUE(server.ok());
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(20));
    auto r = Client::Shared().Do(ctx, {.url = server.url() + "/tree?sig=s3cret"});
    ASSERT_FALSE(r);
    // It has to be the stall error; the 20 second deadline of the context would give a different
    // one.
    EXPECT_TRUE(Is(r.error(), ErrStalled())) << r.error().text();
    // The query of the request is missing from the expected text, as stall errors hide it too.
    EXPECT_EQ(r.error().text(),
              "GET \"" + server.url() + "/tree\": stalled: less than 32 bytes a second for 1 s");
  }
}

// An answer whose Content-Length is past its limit is refused at its headers, before any
// of it is read (this server would never send it); one without a length is cut at the limit;
// an answer read into memory never gets a buffer larger than its limit.
TEST(HTTPClient, AnAnswerOverItsLimitIsRefusedAtItsHeadersAndNeverBufferedPastIt) {
  // Longer than the 5 second deadline below, so a stall cannot be what ends the first request.
  IdleTimeoutGuard idle("10");
  // Not a power of two, so a buffer that grows by doubling would end up at 1,048,576 bytes, past
  // the limit, and be caught by the capacity check below.
  constexpr int64_t kLimit = 1'000'001;
  support::StallingServer claims("HTTP/1.1 200 OK\r\nContent-Length: 200000000\r\n\r\n");
  ASSERT_TRUE(claims.ok());
  // One deadline for all requests of this test, those in the loop included, not five seconds for
  // each.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
  Request req{.url = claims.url() + "/listing"};
  req.answerLimit = kLimit;
  req.answerLimitFor = "a tree listing";
  auto refused = Client::Shared().Do(ctx, req);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrAnswerTooLarge())) << refused.error().text();
  EXPECT_EQ(refused.error().text(),
            "GET \"" + claims.url() +
                "/listing\": answer larger than 1000001 bytes, the limit for a tree listing");

  // A HEAD answer's length describes the object, not a body: no refusal.
  auto head = Client::Shared().Do(
      ctx, {.method = "HEAD", .url = claims.url() + "/object", .answerLimit = kLimit});
  ASSERT_TRUE(head) << head.error().text();
  EXPECT_EQ(head->header("Content-Length"), "200000000");

  // One chunk in HTTP's chunked coding: the size in hex, a line break, the data, a line break. For
  // 500,000 the size reads 7a120. A chunk of size 0 ends the body, which is why the answers below
  // close with one.
  auto chunk = [](size_t n) { return fmt::format("{:x}\r\n{}\r\n", n, std::string(n, 'a')); };
  const std::string whole(kLimit, 'a');
  // The second case adds up to 500,000 + 500,000 + 1 = 1,000,001 bytes, exactly the limit, and
  // must pass. Chunked answers state no total in their headers, so the third, one byte longer, can
  // be refused only while it is being read.
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"with its length",
       "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLimit) + "\r\n\r\n" + whole},
      {"in chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(500'000) +
                        chunk(500'000) + chunk(1) + "0\r\n\r\n"},
      {"one byte more, in chunks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(kLimit + 1) + "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::StallingServer server(c.answer);
    ASSERT_TRUE(server.ok());
    Request r{.url = server.url() + "/listing"};
    r.answerLimit = kLimit;
    auto got = Client::Shared().Do(ctx, r);
    // The failing case is picked out by its name, so renaming it in the table means changing this
    // test as well.
    if (std::string_view(c.name).starts_with("one byte more")) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), ErrAnswerTooLarge())) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->body, whole);
    // The size is already known to fit; capacity shows how much memory was really taken.
    EXPECT_LE(got->body.capacity(), static_cast<size_t>(kLimit));
  }
}

TEST(ServerText, EscapesControlsAndCutsLongText) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  // Line feeds and tabs pass, other control characters are escaped. C2 9B is U+009B, which
  // terminals may take as the start of a control sequence, so it is escaped although it is valid
  // UTF-8, while C2 A9 (©) stays. That literal is split because a C++ hex escape would swallow the
  // digits 31 as well. In "abéz", 5 bytes long, a limit of 3 falls inside the é, so the cut moves
  // back to 2 and leaves 3 bytes.
  const Case cases[] = {
      {"plain text\nsecond line\tand a tab", 100, "plain text\nsecond line\tand a tab"},
      {"\x1b[2J\r\x07\x7f", 100, "\\x1b[2J\\r\\x07\\x7f"},
      {"csi \xc2\x9b" "31m and \xc2\xa9", 100, "csi \\u009b31m and \xc2\xa9"},
      {"abcdef", 4, "abcd ... [2 more bytes]"},
      {"ab\xc3\xa9z", 3, "ab ... [3 more bytes]"},  // never half a character
      {"", 4, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerText(c.in, c.max), c.out) << c.in;
}

TEST(HTTPClient, DoAllKeepsRequestOrder) {
  // The delays make /1 and /2 ready before /0, so results stored in order of arrival would come
  // out wrong.
  FakeAPI api(R"({"routes": [
    {"method": "GET", "path": "/0", "delayMs": 300, "body": "zero"},
    {"method": "GET", "path": "/1", "body": "one"},
    {"method": "GET", "path": "/2", "delayMs": 100, "body": "two"},
    {"method": "GET", "path": "/3", "status": 404}
  ]})");
  std::vector<Request> reqs;
  for (int i = 0; i < 4; ++i) reqs.push_back({.url = api.baseURL() + "/" + std::to_string(i)});
  Context ctx = Context::Background();
  auto results = Client::Shared().DoAll(ctx, reqs, 3);
  ASSERT_EQ(results.size(), 4u);
  const char* want[] = {"zero", "one", "two", ""};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_EQ(results[i]->body, want[i]);
  }
  // A 404 is an answer and not a failure, so its slot holds a value like the others.
  EXPECT_EQ(results[3]->statusCode, 404);
}

TEST(URLHelpers, PathSegmentsAndHeaderKeys) {
  // A slash is escaped because it would otherwise split the segment in two. Characters such as : @
  // $ & + = stay, while the semicolon and comma are escaped. é goes out as its two UTF-8 bytes,
  // each escaped on its own.
  struct {
    const char* in;
    const char* escaped;
  } segments[] = {
      {"a/b", "a%2Fb"},
      {"feature:x@y", "feature:x@y"},
      {"a b?c;d,e#f%", "a%20b%3Fc%3Bd%2Ce%23f%25"},
      {"$&+=~-._", "$&+=~-._"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& s : segments) {
    EXPECT_EQ(PathEscape(s.in), s.escaped);
    auto back = PathUnescape(s.escaped);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s.in);
  }
  // A percent sign needs two hex digits after it; these have none, one, or two that are not hex.
  for (const char* bad : {"%", "%4", "%zz", "a%2"}) EXPECT_FALSE(PathUnescape(bad)) << bad;
  // A plus sign stands for a space in form data, not in a path, so it stays.
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");

  EXPECT_EQ(CanonicalHeaderKey("if-match"), "If-Match");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-type"), "Content-Type");
  // A space cannot occur in a header name, so the key comes back unchanged instead of being
  // recapitalised.
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");

  EXPECT_EQ(RedactURL("https://u:p@host:9/a/b?x=1#f"), "https://host:9/a/b");
  // The @ here comes after the slash that ends the host, so it belongs to the path and marks no
  // credentials.
  EXPECT_EQ(RedactURL("http://host/a@b"), "http://host/a@b");
}

TEST(MediaTypes, ByExtension) {
  // Case is ignored, and a dot counts only in the last part of the path: "a/b.c/file" has no
  // extension. Names without a known extension get the general binary type.
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"photo.PNG", "image/png"},
      {"dir/a.jpeg", "image/jpeg"},
      {"x.webp", "image/webp"},
      {"x.avif", "image/avif"},
      {"x.svg", "image/svg+xml"},
      {"doc.pdf", "application/pdf"},
      {"d.json", "application/json"},
      {"README", "application/octet-stream"},
      {"a/b.c/file", "application/octet-stream"},
      {"x.no-such-ext", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(mime::TypeOfPath(c.path), c.type) << c.path;
  EXPECT_EQ(mime::Extension("a/b.c/file"), "");
  EXPECT_EQ(mime::Extension("a/b.tar.gz"), ".gz");

  auto file = std::filesystem::temp_directory_path() / "ozt-http-test-mime.types";
  // Each line gives a type and then its extensions without dots. A # starts a comment even in
  // mid-line, so "tail" must not become an extension.
  std::ofstream(file) << "# comment\nimage/x-wrong png\napplication/x-foo foo FOO2 # tail\ntext/x-bar bar\n";
  // The second file does not exist; it must be passed over without losing the entries of the
  // first.
  auto table = mime::MediaTypes::FromFiles({file.string(), "/nonexistent"});
  // Removed before the lookups, so the table must have read the whole file by now.
  std::filesystem::remove(file);
  EXPECT_EQ(table.byExtension(".png"), "image/png");  // built-in wins
  EXPECT_EQ(table.byExtension(".FOO"), "application/x-foo");
  EXPECT_EQ(table.byExtension(".foo2"), "application/x-foo");
  EXPECT_EQ(table.byExtension(".tail"), "");
  // The file gives no charset; it is added for this text type, while application/x-foo above stays
  // as written.
  EXPECT_EQ(table.byExtension(".bar"), "text/x-bar; charset=utf-8");
}

}  // namespace
}  // namespace ozt::http
