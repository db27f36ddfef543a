// Talking to the hosted API from the command layer: the --api-url/--token flags, one
// request routine that adds the bearer token and turns failed answers into readable problem
// reports, the printing of answers, and the branch and DAM command groups built on them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "jsonpatch/jsonpatch.h"
#include "platform/http.h"
#include "platform/json.h"

namespace ozt::cmd {

// The connection settings of one command group, filled by the parser before a command runs.
struct apiOptions {
  std::string baseURL;
  std::string token;
};

// Registers the persistent --api-url and --token flags on `command`. Their defaults come
// from OZT_API_URL and OZT_API_TOKEN, read now, or else from the build's development
// settings. The help shows no default for --token.
void addAPIFlags(Command& command, std::string* baseURL, std::string* token);

struct apiResponse {
  int statusCode = 0;
  std::string contentType;
  std::string body;
};

// Sends one request to baseURL + path. A non-empty body goes out as JSON; the token, when
// set, as a bearer Authorization header; `headers` are added under their canonical names.
// A non-2xx answer is an error made by formatAPIError.
Result<apiResponse> apiRequest(Context& ctx, const apiOptions& options, std::string_view method,
                               std::string_view path, std::string_view body,
                               const http::Headers* headers = nullptr);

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

// Runs apiRequest and prints the answer: "ok" for 204 or an empty body, indented JSON for a
// JSON answer, else the body as it came.
Status apiDoPrint(Context& ctx, IO& io, const apiOptions& options, std::string_view method,
                  std::string_view path, std::string_view body);
Status apiDoPrintWithHeaders(Context& ctx, IO& io, const apiOptions& options,
                             std::string_view method, std::string_view path,
                             std::string_view body, const http::Headers* headers);

// Prints an answer body the way API answers are shown: indented JSON when the content type
// says JSON and the body parses, else the body with a final newline added when missing.
Status printAPIBody(IO& io, std::string_view contentType, std::string_view body);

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

// The request body from a flag value or from a file (not both).
Result<std::string> requestBody(std::string_view bodyText, std::string_view bodyFile);

// abc -> "abc"; a value already starting with a double quote is only trimmed.
std::string quoteETag(std::string_view value);

// The operations of `ozt branch patch`: a whole patch from --patch/--patch-file, or one
// operation from --op/--pointer/--from/--value.
Result<std::vector<jsonpatch::Operation>> branchPatchOperations(
    std::string_view patchText, std::string_view patchFile, std::string_view op,
    std::string_view pointer, std::string_view from, std::string_view value);

// The "branch" and "dam" command groups.
std::unique_ptr<Command> newBranchCommand();
std::unique_ptr<Command> newDamCommand();

}  // namespace ozt::cmd
