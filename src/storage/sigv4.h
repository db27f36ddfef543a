// AWS Signature Version 4, for request headers and for presigned URLs.
//
// A request is signed over its canonical form: the method, the URI-encoded path, the query
// parameters sorted by encoded name then value, the signed headers (lower-case names,
// trimmed values with runs of spaces collapsed, sorted, repeated names joined by ","), the
// list of their names, and the payload's SHA-256 (or "UNSIGNED-PAYLOAD"). The text to sign
// names the algorithm, the time, the scope (date/region/service/aws4_request) and the hash
// of the canonical request; the key is HMAC-SHA256 chained over "AWS4"+secret, the date,
// the region, the service and "aws4_request". S3 encodes each path segment once and never
// normalises the path, which is the only kind of path this signer produces.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ozt::storage::sigv4 {

inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  bool empty() const { return AccessKeyID.empty(); }
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string canonicalURI;  // already URI-encoded, "/" separated
  Pairs query;               // decoded names and values, in any order
  Pairs headers;             // as sent; Host must be among them
  std::string payloadHash;   // lower-case hex SHA-256 of the body, or kUnsignedPayload
};

struct Scope {
  std::string region;
  std::string service;
  std::chrono::system_clock::time_point time;
};

// RFC 3986 unreserved characters stay, everything else becomes %XX (upper-case hex);
// "/" stays when `keepSlash`.
std::string UriEncode(std::string_view text, bool keepSlash);

// "20150830T123600Z" and "20150830".
std::string AmzDate(std::chrono::system_clock::time_point time);
std::string ShortDate(std::chrono::system_clock::time_point time);

std::string CanonicalQuery(const Pairs& query);
// The canonical request; `signedHeaders` receives the ";"-joined names.
std::string CanonicalRequest(const Request& request, std::string* signedHeaders);
std::string StringToSign(std::string_view canonicalRequest, const Scope& scope);
std::string Signature(std::string_view secretAccessKey, const Scope& scope, std::string_view stringToSign);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and Authorization.
void SignHeaders(Request& request, const Credentials& credentials, const Scope& scope);

// Adds the X-Amz-* query parameters of a presigned URL, the signature last. Only the
// request's headers are signed (at least Host).
void Presign(Request& request, const Credentials& credentials, const Scope& scope, int64_t expiresSeconds);

}  // namespace ozt::storage::sigv4
