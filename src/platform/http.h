// The process's HTTP client, over libcurl.
//
// One shared Client serves the whole process: its easy handles are pooled, each keeping its
// own connections, and share one DNS cache and TLS session cache, so consecutive and
// parallel requests to the same host reuse connections. There is no overall time limit, but
// a request whose connection stalls fails (IdleTimeout); redirects are followed; the request's
// Context cancels a transfer within about a second through libcurl's progress callback. Bodies go
// out from memory or streamed from a file of known length; answers come back in memory or are
// streamed to a writer. Nothing throws: every failure is an Error. Loopback addresses never go
// through a proxy from the environment, so a local development API is reached directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "platform/error.h"

namespace ozt::http {

// Header fields in the order they are sent or were received; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` (case-insensitive), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body from memory. Sent (also when empty) for POST, PUT and PATCH, and for any
  // method when not empty.
  std::string body;
  // Or the body streamed from this file: `bodyFileSize` bytes from `bodyFileOffset` on, sent
  // with that Content-Length (a part of a bigger file for multipart uploads).
  std::string bodyFile;
  int64_t bodyFileSize = 0;
  int64_t bodyFileOffset = 0;
  // At most this many bytes of the answer are kept (or handed to the writer); the transfer
  // then ends without error. Negative: no limit.
  int64_t maxResponseBytes = -1;
  // A successful answer may hold at most this many bytes; a longer one fails the request
  // with an error naming the limit and `answerLimitFor` (what the answer is: "a tree
  // listing"), which matches ErrAnswerTooLarge: at its headers when its Content-Length says
  // so, else once more bytes arrive. An answer read into memory never gets a buffer larger
  // than this. Negative: no limit. Whatever it says, a failed answer (not 2xx) read into
  // memory keeps only its first kMaxErrorAnswer bytes: it is only ever shown, and a few KB
  // of it at that.
  int64_t answerLimit = -1;
  std::string answerLimitFor;
};

inline constexpr int64_t kMaxErrorAnswer = 64 * 1024;

// What an answer past Request::answerLimit fails with, somewhere along its chain.
const Error& ErrAnswerTooLarge();

// A request fails when its connection moves less than kStallBytesPerSecond for this long,
// whether the server never answers or trickles its answer (and a connection that takes
// this long to open fails too): OZT_HTTP_IDLE_TIMEOUT seconds when that is set to a
// positive whole number, else 30.
std::chrono::seconds IdleTimeout();
inline constexpr long kStallBytesPerSecond = 32;

// What a stalled request fails with, somewhere along its chain. Its text names the method
// and the URL: "GET "URL": stalled: less than 32 bytes a second for 30 s".
const Error& ErrStalled();

// What a transport failure matches when the connection was made and then lost before any
// byte of the answer arrived (closed, reset, nothing sent back): the server may not have
// seen the request, and an idempotent one may be sent again. A connection that could not
// be made at all does not match: no server is there to wait for.
const Error& ErrLostBeforeAnswer();

struct Response {
  int statusCode = 0;
  // The status line as the server sent it, without the protocol: "409 Conflict". When the
  // server sent no reason phrase (HTTP/2), the standard one is used.
  std::string status;
  Headers headers;
  // The answer's bytes, unless a writer took them.
  std::string body;

  std::string header(std::string_view name) const { return HeaderValue(headers, name); }
  bool ok() const { return statusCode >= 200 && statusCode <= 299; }
};

// Receives the answer's bytes chunk by chunk; `head` holds the final status and headers
// (its body stays empty). An error stops the transfer and is what Do returns.
using BodyWriter = std::function<Status(const Response& head, std::string_view chunk)>;

class Client {
 public:
  // The process's shared client.
  static Client& Shared();

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole answer into Response::body. A transport failure
  // gives an error that names the method and the URL (without its query and credentials);
  // cancellation gives one that wraps the context's error. A non-2xx status is not an
  // error here.
  Result<Response> Do(Context& ctx, const Request& request);

  // The same, handing the answer's bytes to `writer` as they arrive.
  Result<Response> Do(Context& ctx, const Request& request, const BodyWriter& writer);

  // Runs the requests with up to `parallel` transfers at a time; results in request order.
  std::vector<Result<Response>> DoAll(Context& ctx, const std::vector<Request>& requests,
                                      int parallel);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The standard reason phrase of a status code ("Conflict"), or empty.
std::string_view StatusText(int code);

// Percent-escapes `segment` so it can stand as one path segment: everything but letters,
// digits and "-._~$&+:=@" is escaped, so "/" becomes %2F.
std::string PathEscape(std::string_view segment);

// `base` with `elements` joined to its path as path elements: each element may hold "/"
// and is escaped piece by piece (PathEscape, so "%" goes out as %25); "." and ".." pieces
// and doubled slashes are cleaned away. A base without a scheme and host is an error.
// JoinURLPath("http://h/api/", {"v1", "refs", "a b"}) == "http://h/api/v1/refs/a%20b".
Result<std::string> JoinURLPath(std::string_view base, const std::vector<std::string>& elements);

// Reverses PathEscape; a "%" not followed by two hex digits is an error.
Result<std::string> PathUnescape(std::string_view segment);

// "if-match" -> "If-Match": each dash-separated word with an upper-case first letter and
// the rest lower-case. A name with characters outside a token is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The URL as it may appear in messages, log records and progress: without user info and
// without the query string (signed URLs carry their signature there). Every URL that is
// shown goes through here.
std::string RedactURL(std::string_view url);

}  // namespace ozt::http
