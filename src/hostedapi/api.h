// The hosted API of the platform, as every command that talks to it sees it: where it is
// and which token to send (defaults from the environment or the build), one request routine
// that adds the bearer token and turns failed answers into readable problem reports, and the
// URL and entity-tag helpers of its routes.
//
// Folder hostedapi/: this file. It may use platform only (HTTP client, JSON core); the
// branch, dam and content commands of cli use it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "hostedapi/request_pacer.h"
#include "hostedapi/retry.h"
#include "platform/http.h"
#include "platform/json.h"

namespace ozt::hostedapi {

// The connection settings of one command group, filled by the parser before a command runs.
struct apiOptions {
  std::string baseURL;
  std::string token;
  // Shared by the requests of one command, so that a refusal holds them all back (see
  // retry.h); none: each request gets one of its own.
  std::shared_ptr<RequestPacer> pacer;
};

// OZT_API_URL when set and non-empty, else the build's development API URL.
std::string defaultAPIBaseURL();
// OZT_API_TOKEN when set and non-empty, else the build's development token.
std::string defaultAPIToken();

struct apiResponse {
  int statusCode = 0;
  std::string contentType;
  std::string body;
};

// Sends one request to baseURL + path. A non-empty body goes out as JSON; the token, when
// set, as a bearer Authorization header; `headers` are added under their canonical names.
// A non-2xx answer is an error made by formatAPIError. Refusals of a server that limits the
// rate are waited out and sent again (retry.h); once that gives up, the error says so.
Result<apiResponse> apiRequest(Context& ctx, const apiOptions& options, std::string_view method,
                               std::string_view path, std::string_view body,
                               const http::Headers* headers = nullptr);

// Sends a request to the hosted API with the retry rule of retry.h, under the options' pacer
// (or one of its own). The building block of apiRequest, apiStream and the DAM transfers.
Result<RetriedResponse> sendAPI(Context& ctx, const apiOptions& options,
                                const http::Request& request, const http::BodyWriter& writer);

// The HTTP request apiRequest sends: base URL without trailing "/" plus path, JSON content
// type for a non-empty body, bearer token, extra headers under canonical names.
http::Request newAPIRequest(const apiOptions& options, std::string_view method,
                            std::string_view path, std::string_view body,
                            const http::Headers* headers = nullptr);

// Like apiRequest for answers too big for memory: a 2xx answer's bytes go to `sink` as they
// arrive; any other answer is read (its first megabyte) and becomes the formatAPIError
// error. The returned body is empty.
Result<apiResponse> apiStream(Context& ctx, const apiOptions& options, std::string_view method,
                              std::string_view path,
                              const std::function<Status(std::string_view)>& sink);

// The error for a failed answer; `status` is the status line text ("409 Conflict").
Error formatAPIError(std::string_view method, std::string_view path, std::string_view status,
                     std::string_view contentType, std::string_view body);

// The text of a problem report, with hints for the branch-concurrency codes.
std::string formatAPIProblem(std::string_view method, std::string_view path,
                             std::string_view status, std::string_view title, int statusCode,
                             std::string_view code, std::string_view requestID,
                             const json::Object* details);

// One detail as text: "" when absent or null, a string as is, anything else in its default
// text form.
std::string detailString(const json::Object* details, std::string_view key);

// "/v1/branches/feature%2Fx:rebase" -> "feature/x"; "" for other paths.
std::string branchNameFromActionPath(std::string_view path);

// abc -> "abc"; a value already starting with a double quote is only trimmed.
std::string quoteETag(std::string_view value);

}  // namespace ozt::hostedapi
