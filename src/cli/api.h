// The hosted API from the command layer: the --api-url/--token flags, the printing of
// answers, the request bodies and patches of the branch commands, and the branch and DAM
// command groups built on them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "hostedapi/api.h"
#include "jsonpatch/jsonpatch.h"

namespace ozt::cmd {

using hostedapi::apiOptions;
using hostedapi::apiResponse;

// Registers the persistent --api-url and --token flags on `command`. Their defaults come
// from OZT_API_URL and OZT_API_TOKEN, read now, or else from the build's development
// settings. The help shows no default for --token.
void addAPIFlags(Command& command, std::string* baseURL, std::string* token);

// The options with a pacer of their own for one command, which, when standard error is a
// terminal, says there when the command waits because the server limited the rate.
apiOptions withWaitNotice(const apiOptions& options, IO& io);

// Runs apiRequest and prints the answer: "ok" for 204 or an empty body, indented JSON for a
// JSON answer, else the body as it came.
Status apiDoPrint(Context& ctx, IO& io, const apiOptions& options, std::string_view method,
                  std::string_view path, std::string_view body);
Status apiDoPrintWithHeaders(Context& ctx, IO& io, const apiOptions& options,
                             std::string_view method, std::string_view path, std::string_view body,
                             const http::Headers* headers);

// Prints an answer body the way API answers are shown: indented JSON when the content type
// says JSON and the body parses, else the body with a final newline added when missing.
Status printAPIBody(IO& io, std::string_view contentType, std::string_view body);

// The request body from a flag value or from a file (not both).
Result<std::string> requestBody(std::string_view bodyText, std::string_view bodyFile);

// The operations of `ozt branch patch`: a whole patch from --patch/--patch-file, or one
// operation from --op/--pointer/--from/--value.
Result<std::vector<jsonpatch::Operation>> branchPatchOperations(
    std::string_view patchText, std::string_view patchFile, std::string_view op,
    std::string_view pointer, std::string_view from, std::string_view value);

// The "branch" and "dam" command groups.
std::unique_ptr<Command> newBranchCommand();
std::unique_ptr<Command> newDamCommand();

}  // namespace ozt::cmd
