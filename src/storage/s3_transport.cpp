/*
 * Turns an S3Request into a signed HTTP request, sends it and decides whether a failure is worth
 * another attempt. New checks the endpoint and splits it into scheme, host and base path; pathFor
 * builds the encoded path, and that same string is both signed and sent. Send builds and signs a
 * fresh set of headers per attempt, reads the error document of a failed answer and waits between
 * attempts. Presign shares the path and the signing rules but sends nothing. After New the
 * transport's fields are only read.
 */
#include "storage/s3_transport.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "platform/telemetry.h"
#include "storage/digest.h"
#include "storage/s3_errors.h"
#include "storage/s3_xml.h"

namespace ozt::storage {

namespace {

// Exact, case-sensitive match. The list matters when the status alone would make the answer final:
// RequestTimeout, for instance, arrives with status 400.
bool retryableCode(std::string_view code) {
  static constexpr std::string_view kCodes[] = {
      "Throttling",        "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
      "SlowDown",          "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout",
      "RequestTimeoutException", "InternalError", "ServiceUnavailable"};
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

std::chrono::milliseconds backoff(const RetryPolicy& policy, int attempt) {
  // One generator per thread: drawing a number changes its state, so threads that shared it would
  // race.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // `attempt` counts from 1. With the default base of 100 ms, attempt 1 gives a ceiling of 100 and
  // a wait of 50 to 100 ms, attempt 2 a ceiling of 200 and a wait of 100 to 200 ms. The shift
  // stops at 20 so that a high attempt number can't push the value out of its 64 bits before
  // maxDelay caps it.
  int64_t ceiling = policy.baseDelay.count() << std::min(attempt - 1, 20);
  ceiling = std::min<int64_t>(ceiling, policy.maxDelay.count());
  std::uniform_int_distribution<int64_t> jitter(0, std::max<int64_t>(ceiling / 2, 0));
  return std::chrono::milliseconds(ceiling / 2 + jitter(rng));
}

std::string sha256Hex(std::string_view data) {
  auto digest = Sha256Digest(data);
  return HexEncode(digest.data(), digest.size());
}

}  // namespace

// The client is borrowed, not owned: one passed in has to outlive the transport.
Result<S3Transport> S3Transport::New(TransportConfig config, http::Client* client) {
  S3Transport t;
  t.client_ = client != nullptr ? client : &http::Client::Shared();
  std::string endpoint = config.endpoint;
  if (endpoint.empty()) endpoint = fmt::format("https://s3.{}.amazonaws.com", config.region);
  size_t sep = endpoint.find("://");
  if (sep == std::string::npos) return Fail(NewError(fmt::format("endpoint {} has no scheme", Quote(http::RedactURL(endpoint)))));
  t.scheme_ = endpoint.substr(0, sep);
  for (char& c : t.scheme_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t.scheme_ != "http" && t.scheme_ != "https") {
    return Fail(NewError(fmt::format("endpoint {} must use http or https", Quote(http::RedactURL(endpoint)))));
  }
  std::string rest = endpoint.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  // User info before an "@" is refused because the authority goes unchanged into the Host header
  // and the URLs.
  if (authority.empty() || authority.find('@') != std::string::npos) {
    return Fail(NewError(fmt::format("endpoint {} has no usable host", Quote(http::RedactURL(endpoint)))));
  }
  if (slash != std::string::npos) t.basePath_ = rest.substr(slash);
  while (t.basePath_.ends_with('/')) t.basePath_.pop_back();
  // Has to come before the move of `config` below, which empties the bucket name read here.
  t.hostHeader_ = config.pathStyle ? authority : config.bucket + "." + authority;
  t.config_ = std::move(config);
  return t;
}

// An empty key gives "/bucket/" in path style and "/" otherwise, each after the base path. Slashes
// in the key stay as separators, while the bucket is encoded as a single segment.
std::string S3Transport::pathFor(std::string_view key) const {
  std::string path = basePath_;
  if (config_.pathStyle) path += "/" + sigv4::UriEncode(config_.bucket, false);
  path += "/";
  path += sigv4::UriEncode(key, true);
  return path;
}

std::string S3Transport::URLFor(std::string_view key) const {
  return scheme_ + "://" + hostHeader_ + pathFor(key);
}

Result<http::Response> S3Transport::Send(Context& ctx, const S3Request& request) const {
  const bool fromFile = !request.bodyFile.empty();
  // Hashing a streamed file would read it twice; S3 accepts an unsigned payload instead.
  const std::string payloadHash = fromFile ? std::string(sigv4::kUnsignedPayload) : sha256Hex(request.body);
  const std::string path = pathFor(request.key);
  // CanonicalRequest derives the query from the same pairs with the same function, so the query
  // that is signed and the one that is sent can't differ.
  const std::string query = sigv4::CanonicalQuery(request.query);
  const std::string url = scheme_ + "://" + hostHeader_ + path + (query.empty() ? "" : "?" + query);

  for (int attempt = 1;; ++attempt) {
    if (auto err = ctx.Err()) return Fail(*err);
    // Built anew on every attempt: signing appends a date and an Authorization header, and the
    // headers are moved out below. Reusing the object would leave a retry without them or with an
    // old signature.
    sigv4::Request signing{request.method, path, request.query, {}, payloadHash};
    signing.headers.emplace_back("Host", hostHeader_);
    signing.headers.emplace_back("X-Amz-Content-Sha256", payloadHash);
    for (const auto& h : request.headers) signing.headers.push_back(h);
    if (!config_.credentials.empty()) {
      sigv4::SignHeaders(signing, config_.credentials,
                         sigv4::Scope{config_.region, "s3", std::chrono::system_clock::now()});
    }
    http::Request out;
    out.method = request.method;
    out.url = url;
    out.headers = std::move(signing.headers);
    // Copied rather than moved, since a later attempt needs the body again.
    out.body = request.body;
    out.bodyFile = request.bodyFile;
    out.bodyFileOffset = request.bodyFileOffset;
    out.bodyFileSize = request.bodyFileSize;
    out.answerLimit = request.answerLimit;
    out.answerLimitFor = request.answerLimitFor;

    // One span per request sent, retries included (the operation's own span is the
    // caller's); no URL or header goes in, so no signature or key can leak through it.
    telemetry::Span span = telemetry::GetTracer("s3").Start(
        "S3." + request.api, {{"rpc.system", std::string("aws-api")},
                              {"rpc.service", std::string("S3")},
                              {"rpc.method", request.api},
                              {"http.request.method", request.method},
                              {"aws.s3.attempt", static_cast<int64_t>(attempt)}});
    auto response = client_->Do(ctx, out);
    if (response) {
      span.SetAttributes({{"http.response.status_code", static_cast<int64_t>(response->statusCode)}});
      if (!response->ok()) span.SetStatusError(response->status);
    } else {
      span.RecordError(response.error());
      span.SetStatusError(response.error().text());
    }
    span.End();
    std::optional<Error> failure;
    bool retryable = false;
    if (!response) {
      // Cancelled, or an answer past its limit: asking again changes neither.
      if (ctx.Done() || Is(response.error(), http::ErrAnswerTooLarge()) ||
          (!config_.retry.retryStalled && Is(response.error(), http::ErrStalled()))) {
        return Fail(NewTransportError(request.api, response.error()));
      }
      failure = NewTransportError(request.api, response.error());
      retryable = true;
    } else if (response->ok()) {
      return response;
    } else {
      std::string code;
      std::string message;
      std::string requestID = response->header("x-amz-request-id");
      // The body may be empty or no XML at all, as in the answer to a HEAD request. The code then
      // stays empty and the status alone decides about a retry.
      if (auto doc = s3xml::ParseError(response->body)) {
        code = doc->Code;
        message = doc->Message;
        if (requestID.empty()) requestID = doc->RequestID;
      }
      int status = response->statusCode;
      // Has to be evaluated before the next statement moves `code` away.
      retryable = status >= 500 || status == 429 || retryableCode(code);
      failure = NewServiceError(request.api, status, std::move(code), std::move(message), std::move(requestID));
    }
    // With maxAttempts 3, the third failure returns here without another wait. A limit of 0 or
    // less still lets one request go out.
    if (!retryable || attempt >= config_.retry.maxAttempts) return Fail(*failure);
    // When the context ends during the wait, the caller gets the context's error, not the last S3
    // failure.
    if (ctx.Wait(backoff(config_.retry, attempt))) return Fail(*ctx.Err());
  }
}

// Makes no network call. The payload is marked as unsigned because the body isn't known when the
// URL is made; without credentials the result is a plain URL.
std::string S3Transport::Presign(const S3Request& request, std::chrono::seconds expires,
                                 std::chrono::system_clock::time_point now) const {
  const std::string path = pathFor(request.key);
  sigv4::Request signing{request.method, path, request.query, {}, std::string(sigv4::kUnsignedPayload)};
  signing.headers.emplace_back("Host", hostHeader_);
  for (const auto& h : request.headers) signing.headers.push_back(h);
  if (!config_.credentials.empty()) {
    sigv4::Presign(signing, config_.credentials, sigv4::Scope{config_.region, "s3", now}, expires.count());
  }
  // The signature stays last, as S3 clients print it.
  std::string query;
  // Reordering can't invalidate the signature, which was computed over the sorted query. The
  // stable partition keeps the other parameters in their order.
  sigv4::Pairs ordered = signing.query;
  std::stable_partition(ordered.begin(), ordered.end(), [](const auto& p) { return p.first != "X-Amz-Signature"; });
  for (const auto& [name, value] : ordered) {
    query += query.empty() ? "?" : "&";
    query += sigv4::UriEncode(name, false) + "=" + sigv4::UriEncode(value, false);
  }
  return scheme_ + "://" + hostHeader_ + path + query;
}

}  // namespace ozt::storage
