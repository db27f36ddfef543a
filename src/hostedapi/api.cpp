/*
 * Builds, sends and reports on requests to the hosted API. newAPIRequest assembles the request and
 * sendAPI sends it with retries under a pacer. apiRequest returns the whole answer in memory,
 * while apiStream passes a successful body to a sink in chunks and keeps a refusal's body for the
 * error message. Both hand refusals to formatAPIError, which turns a JSON problem into a report
 * with advice for known codes and otherwise falls back to the plain text. Status and body text
 * from the server go through ServerText before they enter that message.
 */
#include "hostedapi/api.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "hostedapi/retry.h"
#include "platform/ascii_text.h"
#include "platform/server_text.h"

#ifndef OZT_DEV_API_URL
#define OZT_DEV_API_URL "http://127.0.0.1:8080"
#endif
#ifndef OZT_DEV_API_TOKEN
#error "OZT_DEV_API_TOKEN must be set by the build (a CMake cache variable)"
#endif

namespace ozt::hostedapi {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so setting OZT_API_TOKEN to nothing gives the built-in
  // token and not a request without one.
  if (value != nullptr && *value != '\0') return value;
  return std::string(fallback);
}

// A number in the usual default text form of the platform's tools: the shortest digits
// that read back to the same double, in exponent form ("1e+06", "1e-05", at least two
// exponent digits) when the decimal exponent is below -4 or at least 6.
std::string formatFloatV(double d) {
  // NaN and the infinities have no exponent for the code below to read, so they are answered
  // first.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first to learn the decimal exponent, which decides between the two
  // output forms.
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  size_t e = s.find('e');
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  // 1500000 has exponent 6 and becomes "1.5e+06"; 123456 has exponent 5 and stays "123456". At the
  // low end 0.0001 has exponent -4 and stays in fixed form.
  if (exp < -4 || exp >= 6) {
    std::string mantissa(s.substr(0, e));
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + "e" + (exp < 0 ? "-" : "+") + digits;
  }
  // This overwrites buf, which `s` points into, so `s` must not be read after it. The exponent is
  // between -4 and 5 here, which keeps the fixed text far below 64 characters.
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(fixed.ptr - buf));
}

// A decoded JSON value in Go's %v form (maps as map[k:v ...] with sorted keys).
std::string formatValueV(const json::Value& v) {
  switch (v.type()) {
    case json::Type::Null:
      return "<nil>";
    case json::Type::Bool:
      return v.asBool() ? "true" : "false";
    case json::Type::Number:
      // Every number goes through double, so whole numbers beyond 2^53 can lose digits, and a
      // count of 1500000 prints as 1.5e+06.
      return formatFloatV(v.asDouble());
    case json::Type::String:
      return v.asString();
    case json::Type::Array: {
      std::string out = "[";
      bool first = true;
      // Strings are not quoted, so the array of 1, null and "a b" prints as "[1 <nil> a b]".
      for (const auto& item : v.asArray()) {
        if (!first) out += ' ';
        first = false;
        out += formatValueV(item);
      }
      return out + "]";
    }
    case json::Type::Object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& m : v.asObject()) {
        if (!first) out += ' ';
        first = false;
        out += m.name + ":" + formatValueV(m.value);
      }
      return out + "]";
    }
  }
  return {};
}

// The fields read from an error body. Status is checked while decoding, but formatAPIProblem does
// not print it; the report shows the status of the response itself.
struct apiProblem {
  std::string Title;
  int Status = 0;
  std::string Code;
  std::string RequestID;
  std::optional<json::Object> Details;
};

// Decodes a problem body the way a typed JSON decoder would: keys matched without regard
// to case, null leaves a field empty, a value of the wrong type fails the whole decode.
std::optional<apiProblem> parseProblem(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return std::nullopt;
  apiProblem p;
  // Gives a problem with an empty code, which formatAPIError does not accept, so it falls back to
  // the body's text.
  if (parsed->isNull()) return p;
  if (!parsed->isObject()) return std::nullopt;
  for (const auto& m : parsed->asObject()) {
    std::string key = LowerASCII(m.name);
    const json::Value& v = m.value;
    // Picks the destination so that the three text fields share one type check; null here means
    // the key is not one of them.
    std::string* text = key == "title"       ? &p.Title
                        : key == "code"      ? &p.Code
                        : key == "requestid" ? &p.RequestID
                                             : nullptr;
    if (text != nullptr) {
      if (v.isString()) {
        *text = v.asString();
      } else if (!v.isNull()) {
        return std::nullopt;
      }
    } else if (key == "status") {
      if (v.isNumber()) {
        auto i = v.asInt64();
        // Checked before the narrowing cast. A status of 3000000000 is above 2147483647, so the
        // whole decode fails and the body is shown as plain text.
        if (!i || *i < INT32_MIN || *i > INT32_MAX) return std::nullopt;
        p.Status = static_cast<int>(*i);
      } else if (!v.isNull()) {
        return std::nullopt;
      }
    } else if (key == "details") {
      if (v.isObject()) {
        p.Details = v.asObject();
      } else if (!v.isNull()) {
        return std::nullopt;
      }
    }
  }
  return p;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Result<RetriedResponse> sendAPI(Context& ctx, const apiOptions& options,
                                const http::Request& request, const http::BodyWriter& writer) {
  if (options.pacer) {
    return SendWithRetry(ctx, http::Client::Shared(), request, *options.pacer, writer);
  }
  // Without a pacer in the options, this one covers just this call and its retries; separate calls
  // then do not slow each other down.
  RequestPacer own;
  return SendWithRetry(ctx, http::Client::Shared(), request, own, writer);
}

std::string defaultAPIBaseURL() { return envOr("OZT_API_URL", OZT_DEV_API_URL); }

std::string defaultAPIToken() { return envOr("OZT_API_TOKEN", OZT_DEV_API_TOKEN); }

http::Request newAPIRequest(const apiOptions& options, std::string_view method,
                            std::string_view path, std::string_view body,
                            const http::Headers* headers) {
  // Trailing slashes are dropped because `path` brings its own leading one: a base ending in
  // "/api//" and "/v1/x" join as "/api/v1/x".
  std::string_view base = options.baseURL;
  while (base.ends_with('/')) base.remove_suffix(1);

  http::Request req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.body = std::string(body);
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  if (!options.token.empty()) req.headers.emplace_back("Authorization", "Bearer " + options.token);
  // These are appended and replace nothing, so a caller's Content-Type comes in addition to the
  // one set above for a non-empty body.
  if (headers != nullptr) {
    for (const auto& [name, value] : *headers) {
      req.headers.emplace_back(http::CanonicalHeaderKey(name), value);
    }
  }
  return req;
}

Result<apiResponse> apiRequest(Context& ctx, const apiOptions& options, std::string_view method,
                               std::string_view path, std::string_view body,
                               const http::Headers* headers) {
  http::Request req = newAPIRequest(options, method, path, body, headers);
  // Branch records, lists and upload answers: small JSON documents.
  req.answerLimit = 16 << 20;
  req.answerLimitFor = "an API answer";
  auto sent = sendAPI(ctx, options, req, {});
  // This is the case without a usable response, and the error passes through unchanged. A response
  // with a failure status comes back as a value and is handled below.
  if (!sent) return Fail(sent.error());
  http::Response& resp = sent->response;
  // The body is moved out of the response here, so the error path below must read out.body and not
  // resp.body.
  apiResponse out{resp.statusCode, resp.header("Content-Type"), std::move(resp.body)};
  if (!resp.ok()) {
    return Fail(WithLimitNote(formatAPIError(method, path, resp.status, out.contentType, out.body),
                              sent->limitNote));
  }
  return out;
}

Result<apiResponse> apiStream(Context& ctx, const apiOptions& options, std::string_view method,
                              std::string_view path,
                              const std::function<Status(std::string_view)>& sink) {
  constexpr size_t kMaxErrorBody = http::kMaxErrorAnswer;
  http::Request req = newAPIRequest(options, method, path, "");
  std::string errorBody;
  auto sent =
      sendAPI(ctx, options, req, [&](const http::Response& head, std::string_view chunk) -> Status {
        // The status is known before the first chunk, so the sink sees bytes of successful answers
        // only and cannot mistake an error body for content.
        if (head.ok()) return sink(chunk);
        if (errorBody.size() < kMaxErrorBody) {
          // Takes only what still fits: with 10 bytes of room, a 50-byte chunk adds its first 10.
          // Later chunks are dropped without an error, so the refusal itself is still what gets
          // reported.
          errorBody.append(chunk.substr(0, kMaxErrorBody - errorBody.size()));
        }
        return {};
      });
  if (!sent) return Fail(sent.error());
  const http::Response& resp = sent->response;
  // The body stays empty because the sink has already received it.
  apiResponse out{resp.statusCode, resp.header("Content-Type"), {}};
  if (!resp.ok()) {
    // A refusal given up on kept its body in the response; it never reached the writer.
    if (!sent->limitNote.empty()) errorBody = resp.body;
    return Fail(WithLimitNote(formatAPIError(method, path, resp.status, out.contentType, errorBody),
                              sent->limitNote));
  }
  return out;
}

Error formatAPIError(std::string_view method, std::string_view path, std::string_view status,
                     std::string_view contentType, std::string_view body) {
  std::string_view text = TrimASCIISpace(body);
  // A substring test, so "application/problem+json" matches as well as "application/json".
  if (contains(contentType, "json")) {
    // A body that does not decode, or has no code, is not lost: it drops to the plain text form
    // below.
    if (auto problem = parseProblem(body); problem && !problem->Code.empty()) {
      const json::Object* details = problem->Details ? &*problem->Details : nullptr;
      // The report's own lines stay; what the server put in its fields is escaped and cut.
      return NewError(
          ServerText(formatAPIProblem(method, path, status, problem->Title, problem->Status,
                                      problem->Code, problem->RequestID, details)));
    }
  }
  if (!text.empty())
    return NewError(fmt::format("api {} {} failed: {}: {}", method, path, ServerText(status),
                                ServerText(text)));
  return NewError(fmt::format("api {} {} failed: {}", method, path, ServerText(status)));
}

std::string formatAPIProblem(std::string_view method, std::string_view path,
                             std::string_view status, std::string_view title, int /*statusCode*/,
                             std::string_view code, std::string_view requestID,
                             const json::Object* details) {
  std::string out = fmt::format("api {} {} failed: {}", method, path, status);
  // With a title the first line reads like "api GET /v1/x failed: 404 Not Found (No such branch)".
  if (!title.empty()) out += fmt::format(" ({})", title);
  auto orUnknown = [](std::string s) { return s.empty() ? std::string("unknown") : s; };
  if (code == "rebase-conflict") {
    out +=
        "\n\nRebase found path conflicts. Inspect the response details, resolve those content "
        "paths, then retry the rebase.";
  } else if (code == "rebase-required") {
    std::string branch = detailString(details, "branch");
    // Details from the server come first; the request path is the fallback, since it names the
    // branch too.
    if (branch.empty()) branch = branchNameFromActionPath(path);
    std::string target = detailString(details, "targetRef");
    if (target.empty()) target = "main";
    out += "\n\nThis branch is not based on the current target head.";
    std::string branchBase = detailString(details, "branchBase");
    std::string targetHead = detailString(details, "targetHead");
    // One known value is enough to print both lines, and the other then reads "unknown".
    if (!branchBase.empty() || !targetHead.empty()) {
      out += fmt::format("\nbranch base: {}\ntarget head: {}", orUnknown(branchBase),
                         orUnknown(targetHead));
    }
    // Without a branch name the commands could not be run as printed, so they are left out.
    if (!branch.empty()) {
      out += fmt::format("\n\nNext: ozt branch rebase {} --target-ref {}", branch, target);
      out += fmt::format("\nThen: ozt branch land {} --target-ref {}", branch, target);
    }
    out +=
        "\n\nIf this branch was created from another content branch, land that parent branch "
        "first, then rebase and land this branch.";
  } else if (code == "precondition-failed") {
    std::string current = detailString(details, "currentHead");
    std::string expected = detailString(details, "expectedHead");
    if (!current.empty() || !expected.empty()) {
      out += fmt::format(
          "\n\nThe branch changed since your command was prepared.\ncurrent head: {}\nexpected "
          "head: {}",
          orUnknown(current), orUnknown(expected));
    }
  } else if (code == "precondition-required") {
    out +=
        "\n\nThis write needs an If-Match value. Run `ozt branch get NAME` and pass the "
        "returned `head` with `--if-match`.";
  } else {
    // Only codes without advice of their own are printed by name.
    out += fmt::format("\ncode: {}", code);
  }
  if (!requestID.empty()) out += fmt::format("\nrequest id: {}", requestID);
  return out;
}

std::string detailString(const json::Object* details, std::string_view key) {
  if (details == nullptr) return {};
  const json::Value* v = details->find(key);
  // No details, a missing key and a null value all give an empty string, which the callers take as
  // "not known".
  if (v == nullptr || v->isNull()) return {};
  if (v->isString()) return v->asString();
  return formatValueV(*v);
}

std::string branchNameFromActionPath(std::string_view path) {
  constexpr std::string_view prefix = "/v1/branches/";
  if (!path.starts_with(prefix)) return {};
  std::string_view rest = path.substr(prefix.size());
  // The name ends at the first ':' or, without one, at the end of the path. Cutting comes before
  // unescaping, so "%3A" inside a name does not end it: "/v1/branches/a%2Fb:rebase" gives "a/b".
  std::string_view name = rest.substr(0, rest.find(':'));
  if (name.empty()) return {};
  auto decoded = http::PathUnescape(name);
  // A name with broken escapes is used as it stands.
  return decoded ? *decoded : std::string(name);
}

std::string quoteETag(std::string_view value) {
  std::string_view v = TrimASCIISpace(value);
  // Only the first character is looked at: abc gains quotes, a value that already starts with one
  // is kept, and a blank value stays empty instead of becoming a pair of quotes.
  if (!v.empty() && v.front() != '"') return "\"" + std::string(v) + "\"";
  return std::string(v);
}

}  // namespace ozt::hostedapi
