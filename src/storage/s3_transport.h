// How one S3 request travels: the URL for the bucket's addressing style (path style
// "endpoint/bucket/key" or virtual-hosted "bucket.host/key"), the SigV4 signature, and the
// retries that standard S3 clients make.
//
// Retries: a dropped or failed connection, any 5xx, 429 and the throttling and transient
// error codes are tried again, up to three attempts in all, after an exponential backoff
// with jitter (half the delay fixed, half random). The request is re-signed and its body
// sent again from the start on every attempt. Other 4xx answers are final at once, and so are
// a cancelled context, an answer past its limit and (when the policy says so) a stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http.h"
#include "storage/sigv4.h"

namespace ozt::storage {

// What an answer of the service may hold unless the request says otherwise: listings (at
// most 1000 keys a page) and the service's other XML answers.
inline constexpr int64_t kMaxXMLAnswer = 16 << 20;

struct S3Request {
  std::string api;  // the S3 operation name, for errors ("GetObject")
  std::string method = "GET";
  std::string key;      // empty: the bucket itself
  sigv4::Pairs query;   // decoded names and values
  http::Headers headers;
  std::string body;
  // Or the body streamed from part of a file.
  std::string bodyFile;
  int64_t bodyFileOffset = 0;
  int64_t bodyFileSize = 0;
  // A successful answer longer than this fails at once, not retried (see
  // http::Request::answerLimit). The XML answers of the service are bounded by default.
  int64_t answerLimit = kMaxXMLAnswer;
  std::string answerLimitFor = "an S3 answer";
};

struct RetryPolicy {
  int maxAttempts = 3;
  std::chrono::milliseconds baseDelay{100};
  std::chrono::milliseconds maxDelay{20000};
  // Whether a request that stalled (http::ErrStalled) is tried again. A cache that would
  // rather do the work itself than wait another idle timeout says no.
  bool retryStalled = true;
};

struct TransportConfig {
  std::string endpoint;  // base URL; empty: the public service of the region
  std::string region;
  std::string bucket;
  bool pathStyle = false;
  sigv4::Credentials credentials;  // empty: unsigned requests
  RetryPolicy retry;
};

class S3Transport {
 public:
  // Fails when the endpoint is not an http or https URL.
  static Result<S3Transport> New(TransportConfig config, http::Client* client = nullptr);

  // Sends the request; a non-2xx answer or a transport failure after the retries is a
  // ServiceError (see s3_errors.h). Answers stay in memory.
  Result<http::Response> Send(Context& ctx, const S3Request& request) const;

  // A presigned URL for the request (headers given must be sent by whoever uses it).
  std::string Presign(const S3Request& request, std::chrono::seconds expires,
                      std::chrono::system_clock::time_point now) const;

  // The URL of a key (or of the bucket) without a query.
  std::string URLFor(std::string_view key) const;
  const std::string& host() const { return hostHeader_; }

 private:
  S3Transport() = default;
  std::string pathFor(std::string_view key) const;

  TransportConfig config_;
  http::Client* client_ = nullptr;
  std::string scheme_;
  std::string hostHeader_;  // bucket.host for virtual-hosted style
  std::string basePath_;    // the endpoint's own path, without a trailing "/"
};

}  // namespace ozt::storage
