/*
 * Computes AWS Signature Version 4 for requests, either as headers (SignHeaders) or as query
 * parameters (Presign). Both first add the date, the session token if there is one and their other
 * signed fields, then pass the request through CanonicalRequest, StringToSign and Signature, and
 * append the signature last. The server repeats the calculation from what it receives, so
 * encoding, order and white space have to match byte for byte. The time in Scope feeds the
 * timestamp, the credential scope and the signing key, and so has to be the same value throughout
 * one signature.
 */
#include "storage/sigv4.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>

#include "platform/ascii_text.h"
#include "storage/digest.h"

namespace ozt::storage::sigv4 {

namespace {

// Returns the 32 raw bytes, not hex, because Signature uses them as the next key. They may include
// zero bytes, so the string is built with an explicit length.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string sha256Hex(std::string_view data) {
  auto digest = Sha256Digest(data);
  return HexEncode(digest.data(), digest.size());
}

// Trims the value and collapses runs of white space into one space.
std::string canonicalValue(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // A space is only noted here and written before the next visible character. Leading white
      // space is never noted and trailing white space never written: "  a \t b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

std::tm utc(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // gmtime_r fills the caller's struct, whereas gmtime would share a static one between threads.
  gmtime_r(&t, &tm);
  return tm;
}

std::string credentialScope(const Scope& scope) {
  return fmt::format("{}/{}/{}/aws4_request", ShortDate(scope.time), scope.region, scope.service);
}

}  // namespace

// Expects decoded text, since "%" is itself encoded: "%20" would become "%2520". "a b/c" gives
// "a%20b/c" with keepSlash and "a%20b%2Fc" without. Multi-byte characters are encoded byte by
// byte, in the upper-case hex that the signature requires.
std::string UriEncode(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // As a signed char, a byte above 0x7F could be negative, which isalnum doesn't allow and which
    // would break the index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keepSlash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The fields are zero-padded to a fixed width, as in "20261215T112152Z"; ShortDate relies on the
// date being the first 8 characters.
std::string AmzDate(std::chrono::system_clock::time_point time) {
  std::tm tm = utc(time);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string ShortDate(std::chrono::system_clock::time_point time) { return AmzDate(time).substr(0, 8); }

std::string CanonicalQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(UriEncode(name, false), UriEncode(value, false));
  // Sorted after encoding, because the signature orders the encoded names, and equal names by
  // value. The pairs b=2 and a="x y" give "a=x%20y&b=2"; an empty value still keeps its "=".
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string CanonicalRequest(const Request& request, std::string* signedHeaders) {
  // The map supplies the sorted order that the signature requires. Names that differ only in case
  // share one entry, and their values are joined with commas in the order given.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    std::string key = LowerASCII(name);
    std::string v = canonicalValue(value);
    auto [it, inserted] = headers.emplace(key, v);
    if (!inserted) it->second += "," + v;
  }
  std::string canonicalHeaders;
  std::string names;
  for (const auto& [name, value] : headers) {
    canonicalHeaders += name + ":" + value + "\n";
    if (!names.empty()) names += ';';
    names += name;
  }
  if (signedHeaders != nullptr) *signedHeaders = names;
  // canonicalURI is used as it stands and has to be encoded already. The header block ends with
  // its own newline, so the one in the format produces the blank line required before the list of
  // signed names.
  return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", request.method, request.canonicalURI.empty() ? "/" : request.canonicalURI,
                     CanonicalQuery(request.query), canonicalHeaders, names, request.payloadHash);
}

std::string StringToSign(std::string_view canonicalRequest, const Scope& scope) {
  return fmt::format("{}\n{}\n{}\n{}", kAlgorithm, AmzDate(scope.time), credentialScope(scope),
                     sha256Hex(canonicalRequest));
}

std::string Signature(std::string_view secretAccessKey, const Scope& scope, std::string_view stringToSign) {
  // Each result is the key of the next step, so the order of date, region, service and terminator
  // is fixed. The derived key is therefore valid for one day, region and service only.
  std::string key = hmac("AWS4" + std::string(secretAccessKey), ShortDate(scope.time));
  key = hmac(key, scope.region);
  key = hmac(key, scope.service);
  key = hmac(key, "aws4_request");
  std::string sig = hmac(key, stringToSign);
  return HexEncode(reinterpret_cast<const uint8_t*>(sig.data()), sig.size());
}

// Signs the headers present at the time of the call, so the caller adds its own first, Host
// included. Call it once per request object: a second call would append another date and
// Authorization header.
void SignHeaders(Request& request, const Credentials& credentials, const Scope& scope) {
  request.headers.emplace_back("X-Amz-Date", AmzDate(scope.time));
  if (!credentials.SessionToken.empty()) request.headers.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  std::string signedHeaders;
  std::string canonical = CanonicalRequest(request, &signedHeaders);
  std::string signature = Signature(credentials.SecretAccessKey, scope, StringToSign(canonical, scope));
  request.headers.emplace_back(
      "Authorization", fmt::format("{} Credential={}/{}, SignedHeaders={}, Signature={}", kAlgorithm,
                                   credentials.AccessKeyID, credentialScope(scope), signedHeaders, signature));
}

void Presign(Request& request, const Credentials& credentials, const Scope& scope, int64_t expiresSeconds) {
  std::string names;
  {
    // The list of names is itself a signed query parameter, so it is needed before
    // CanonicalRequest runs. It has to equal the list built there: lower case, sorted and without
    // duplicates. std::unique removes only neighbours, hence the sort before it.
    std::vector<std::string> lowered;
    for (const auto& h : request.headers) lowered.push_back(LowerASCII(h.first));
    std::sort(lowered.begin(), lowered.end());
    lowered.erase(std::unique(lowered.begin(), lowered.end()), lowered.end());
    for (const auto& n : lowered) names += (names.empty() ? "" : ";") + n;
  }
  request.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
  request.query.emplace_back("X-Amz-Credential", credentials.AccessKeyID + "/" + credentialScope(scope));
  request.query.emplace_back("X-Amz-Date", AmzDate(scope.time));
  request.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
  if (!credentials.SessionToken.empty()) request.query.emplace_back("X-Amz-Security-Token", credentials.SessionToken);
  request.query.emplace_back("X-Amz-SignedHeaders", names);
  std::string canonical = CanonicalRequest(request, nullptr);
  // Added only after the canonical request is built, since the signature can't cover itself.
  request.query.emplace_back("X-Amz-Signature",
                             Signature(credentials.SecretAccessKey, scope, StringToSign(canonical, scope)));
}

}  // namespace ozt::storage::sigv4
