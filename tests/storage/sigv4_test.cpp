#include "storage/sigv4.h"

#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/http.h"
#include "platform/json.h"
#include "storage/digest.h"

namespace ozt::storage::sigv4 {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string percentDecode(std::string_view s) {
  auto decoded = http::PathUnescape(s);
  return decoded ? *decoded : std::string(s);
}

struct Vector {
  Request request;
  Credentials credentials;
  Scope scope;
  int64_t expires = 0;
};

// request.txt and context.json of one case, as the signer sees them: the path encoded once
// (the S3 rule), query names and values decoded, headers as listed.
Vector load(const stdfs::path& dir) {
  Vector v;
  std::istringstream lines(slurp(dir / "request.txt"));
  std::string first;
  std::getline(lines, first);
  std::string target = first.substr(first.find(' ') + 1);
  target = target.substr(0, target.rfind(' '));
  v.request.method = first.substr(0, first.find(' '));
  std::string path = target.substr(0, target.find('?'));
  std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  v.request.canonicalURI = UriEncode(percentDecode(path), true);
  for (size_t pos = 0; !query.empty() && pos <= query.size();) {
    size_t amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = pair.find('=');
    v.request.query.emplace_back(percentDecode(pair.substr(0, eq)),
                                 eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    size_t colon = line.find(':');
    v.request.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
  }
  std::string body;
  for (std::string rest; std::getline(lines, rest);) body += (body.empty() ? "" : "\n") + rest;

  auto context = json::Parse(slurp(dir / "context.json"));
  EXPECT_TRUE(context);
  const auto& creds = *context->find("credentials");
  v.credentials.AccessKeyID = creds.find("access_key_id")->asString();
  v.credentials.SecretAccessKey = creds.find("secret_access_key")->asString();
  if (const auto* token = creds.find("token")) v.credentials.SessionToken = token->asString();
  v.scope.region = context->find("region")->asString();
  v.scope.service = context->find("service")->asString();
  v.expires = static_cast<int64_t>(context->find("expiration_in_seconds")->asDouble());
  std::tm tm{};
  std::istringstream(context->find("timestamp")->asString()) >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  v.scope.time = std::chrono::system_clock::from_time_t(timegm(&tm));
  const bool signBody = context->find("sign_body")->asBool();
  auto digest = Sha256Digest(signBody ? body : "");
  v.request.payloadHash = HexEncode(digest.data(), digest.size());
  // A signed body travels with its hash in a header, as S3 requests carry it.
  if (signBody) v.request.headers.emplace_back("X-Amz-Content-Sha256", v.request.payloadHash);
  return v;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string headerValue(const Pairs& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

// The cases of the suite that apply to S3 requests. Left out: the path-normalisation
// cases ("." and ".." segments, doubled slashes, spaces in paths), which S3 signs
// without normalising, and a header value folded over several lines.
const char* const kCases[] = {
    "get-header-key-duplicate",  "get-header-value-order",   "get-header-value-trim",
    "get-unreserved",            "get-utf8",                 "get-vanilla",
    "get-vanilla-empty-query-key", "get-vanilla-query",      "get-vanilla-query-order-encoded",
    "get-vanilla-query-order-key-case", "get-vanilla-query-unreserved", "get-vanilla-utf8-query",
    "get-vanilla-with-session-token", "post-header-key-case", "post-header-key-sort",
    "post-header-value-case",    "post-sts-header-after",    "post-vanilla",
    "post-vanilla-empty-query-value", "post-vanilla-query",  "post-x-www-form-urlencoded",
    "post-x-www-form-urlencoded-parameters",
};

const stdfs::path kVectors = stdfs::path(OZT_SOURCE_DIR) / "tests/storage/testdata/aws-sigv4/v4";

TEST(SigV4Vectors, HeaderSigningMatchesTheSuite) {
  for (const char* name : kCases) {
    SCOPED_TRACE(name);
    Vector v = load(kVectors / name);
    Request signedRequest = v.request;
    Credentials creds = v.credentials;
    // "sts-header-after" signs without the token and adds it afterwards.
    const bool tokenAfter = std::string_view(name) == "post-sts-header-after";
    if (tokenAfter) creds.SessionToken.clear();
    SignHeaders(signedRequest, creds, v.scope);

    Request forCanonical = v.request;
    forCanonical.headers.emplace_back("X-Amz-Date", AmzDate(v.scope.time));
    if (!creds.SessionToken.empty()) forCanonical.headers.emplace_back("X-Amz-Security-Token", creds.SessionToken);
    std::string canonical = CanonicalRequest(forCanonical, nullptr);
    EXPECT_EQ(canonical, trimmed(slurp(kVectors / name / "header-canonical-request.txt")));
    EXPECT_EQ(StringToSign(canonical, v.scope), trimmed(slurp(kVectors / name / "header-string-to-sign.txt")));
    std::string signature = trimmed(slurp(kVectors / name / "header-signature.txt"));
    EXPECT_NE(headerValue(signedRequest.headers, "Authorization").find("Signature=" + signature), std::string::npos)
        << headerValue(signedRequest.headers, "Authorization");
  }
}

TEST(SigV4Vectors, PresignedQueryMatchesTheSuite) {
  for (const char* name : kCases) {
    if (std::string_view(name).starts_with("post-sts")) continue;  // header-only cases
    SCOPED_TRACE(name);
    Vector v = load(kVectors / name);
    Request presigned = v.request;
    // A presigned URL carries no body-hash header; the suite still signs the body's hash.
    std::erase_if(presigned.headers, [](const auto& h) { return h.first == "X-Amz-Content-Sha256"; });
    Presign(presigned, v.credentials, v.scope, v.expires);
    Request withoutSignature = presigned;
    withoutSignature.query.pop_back();
    EXPECT_EQ(CanonicalRequest(withoutSignature, nullptr),
              trimmed(slurp(kVectors / name / "query-canonical-request.txt")));
    EXPECT_EQ(presigned.query.back().first, "X-Amz-Signature");
    EXPECT_EQ(presigned.query.back().second, trimmed(slurp(kVectors / name / "query-signature.txt")));
  }
}

TEST(SigV4, EncodingKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in;
    bool keepSlash;
    std::string out;
  } cases[] = {
      {"a/b c", true, "a/b%20c"},
      {"a/b c", false, "a%2Fb%20c"},
      {"AZaz09-_.~", false, "AZaz09-_.~"},
      {"+=&?%", false, "%2B%3D%26%3F%25"},
      {"\xc3\xa9", true, "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(UriEncode(c.in, c.keepSlash), c.out) << c.in;
}

}  // namespace
}  // namespace ozt::storage::sigv4
