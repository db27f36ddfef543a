/*
 * Sends requests to the hosted API for the commands and prints what comes back. A call ends up in
 * apiDoPrintWithHeaders, which gives the request its own pacer, returns a failed request's error
 * without printing it, and hands a non-empty body to printAPIBody. The flush after a body decides
 * the command's status, so output that could not be written counts as a failure.
 */
#include "cli/api.h"

#include <fmt/format.h>

#include <memory>
#include <ostream>

#include "platform/fs.h"

namespace ozt::cmd {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Flushing first pushes the buffered bytes out, so a full disk or a closed pipe shows in the
// stream state here and not after success was reported.
Status checkWrite(std::ostream& out) {
  out.flush();
  if (!out) return Fail(NewError("write standard output: output stream failed"));
  return {};
}

}  // namespace

void addAPIFlags(Command& command, std::string* baseURL, std::string* token) {
  command.stringFlag(baseURL, "api-url", 0, hostedapi::defaultAPIBaseURL(),
                     "Corvane OZT API base URL", /*persistent=*/true);
  // Registered with an empty default so the help never shows a token; the real default
  // is set right after.
  command.stringFlag(token, "token", 0, "", "API bearer token", /*persistent=*/true);
  *token = hostedapi::defaultAPIToken();
}

// Works on a copy, so the options shared by a command group keep their own pacer.
apiOptions withWaitNotice(const apiOptions& options, IO& io) {
  apiOptions out = options;
  out.pacer = std::make_shared<hostedapi::RequestPacer>();
  if (io.errIsTerminal) {
    // The observer keeps the stream's address, so the stream must outlive the pacer. A wait of
    // 1500 ms prints as 1.5 s.
    std::ostream* err = &io.err;
    out.pacer->setWaitObserver([err](std::chrono::milliseconds wait) {
      *err << fmt::format("the server limited the rate; waiting {:.1f} s\n", wait.count() / 1000.0)
           << std::flush;
    });
  }
  return out;
}

Status printAPIBody(IO& io, std::string_view contentType, std::string_view body) {
  // A substring test, so application/problem+json counts as well. A body that fails to parse is no
  // error: it falls through and is printed raw.
  if (contains(contentType, "json")) {
    auto parsed = json::Parse(body);
    // An answer with 1e400 in it is shown as it came rather than with a null in its place.
    if (parsed && json::NumbersFinite(*parsed)) {
      json::WriteOptions options;
      options.indent = 2;
      options.numbers = json::NumberStyle::Exact;
      io.out << json::Write(*parsed, options) << '\n';
      return checkWrite(io.out);
    }
  }
  io.out << body;
  if (!body.ends_with('\n')) io.out << '\n';
  return checkWrite(io.out);
}

Status apiDoPrint(Context& ctx, IO& io, const apiOptions& options, std::string_view method,
                  std::string_view path, std::string_view body) {
  return apiDoPrintWithHeaders(ctx, io, options, method, path, body, nullptr);
}

Status apiDoPrintWithHeaders(Context& ctx, IO& io, const apiOptions& options,
                             std::string_view method, std::string_view path, std::string_view body,
                             const http::Headers* headers) {
  auto resp = apiRequest(ctx, withWaitNotice(options, io), method, path, body, headers);
  if (!resp) return Fail(resp.error());
  if (resp->statusCode == 204 || resp->body.empty()) {
    io.out << "ok\n";
    io.out.flush();  // a failed write of "ok" is not worth failing the command for
    return {};
  }
  return printAPIBody(io, resp->contentType, resp->body);
}

Result<std::string> requestBody(std::string_view bodyText, std::string_view bodyFile) {
  // Empty means not given, so an empty --body beside a file is no conflict.
  if (!bodyText.empty() && !bodyFile.empty()) {
    return Fail(NewError("--body and --body-file are mutually exclusive"));
  }
  if (!bodyText.empty()) return std::string(bodyText);
  if (!bodyFile.empty()) return fs::ReadFile(std::string(bodyFile));
  // Neither source is a success with an empty string; a caller that needs a body must check for
  // that itself.
  return std::string();
}

}  // namespace ozt::cmd
