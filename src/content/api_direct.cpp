/*
 * Pulls one branch of content from the hosted HTTP API into a local directory. PullTo fetches the
 * branch's listing, then hands the paths and this source to WriteTree; readFiles supplies file
 * contents by running readFile over many paths at once. Both the listing and the files go through
 * get, which adds the token, sets a size limit on the answer and sends with retries. All requests
 * share one pacer, created on first use without a lock, so it must exist before parallel reads
 * begin.
 */
#include "content/api_direct.h"

#include <algorithm>

#include "content/tree_writer.h"
#include "hostedapi/retry.h"
#include "platform/json.h"
#include "platform/ordered_reads.h"
#include "platform/server_text.h"

namespace ozt::content {

namespace {
// What an answer of the hosted API may hold at most, by what it is. A listing names every
// path of a branch (about a hundred bytes each); a content file is a JSON document or a
// small asset of the content tree.
constexpr int64_t kMaxTreeListing = 64 << 20;
// The shift is done in int before widening: 256 << 20 is 268,435,456 and fits, but 2048 << 20
// would overflow, so a limit that large needs a 64-bit operand.
constexpr int64_t kMaxContentFile = 256 << 20;
}  // namespace

// A Pacer that is already set is kept with its own limits, whatever Parallelism says. Otherwise a
// Parallelism of zero or less counts as 1, and the starting limit is lowered so that it never
// exceeds the maximum.
hostedapi::RequestPacer& APIDirectSource::pacer() {
  if (!Pacer) {
    hostedapi::RequestPacer::Limits limits;
    limits.most = std::max(Parallelism, 1);
    limits.initial = std::min(limits.initial, limits.most);
    Pacer = std::make_shared<hostedapi::RequestPacer>(limits);
  }
  return *Pacer;
}

void APIDirectSource::setAuth(http::Request& request) const {
  if (!Token.empty()) request.headers.emplace_back("Authorization", "Bearer " + Token);
}

Result<std::string> APIDirectSource::get(Context& ctx, const std::vector<std::string>& elements,
                                         int64_t limit, const char* what) {
  auto url = http::JoinURLPath(BaseURL, elements);
  if (!url) return Fail(url.error());
  http::Request request;
  request.method = "GET";
  request.url = *url;
  request.answerLimit = limit;
  request.answerLimitFor = what;
  setAuth(request);
  // Error messages carry this redacted form, not the URL that is sent.
  const std::string shown = http::RedactURL(*url);
  auto sent = hostedapi::SendWithRetry(ctx, *HTTPClient, request, pacer());
  if (!sent) return Fail(Errorf("GET {}: {}", shown, sent.error()));
  http::Response& response = sent->response;
  // Only 200 counts as success; other 2xx codes are errors too.
  if (response.statusCode != 200) {
    return Fail(hostedapi::WithLimitNote(
        Errorf("GET {}: status {}: {}", shown, response.statusCode, ServerText(response.body)),
        sent->limitNote));
  }
  // response refers into sent, so without the move the whole body would be copied.
  return std::move(response.body);
}

Result<std::map<std::string, std::string>> APIDirectSource::listTree(Context& ctx,
                                                                     const std::string& ref) {
  auto body = get(ctx, {"v1", "content", "refs", ref, "tree"}, kMaxTreeListing, "a tree listing");
  if (!body) return Fail(body.error());
  auto parsed = json::Parse(*body);
  if (!parsed) return Fail(Errorf("decode tree response: {}", parsed.error()));
  std::map<std::string, std::string> out;
  if (!parsed->isObject() && !parsed->isNull()) {
    return Fail(Errorf("decode tree response: {}", NewError("the answer is not a JSON object")));
  }
  const json::Value* paths = parsed->find("paths");
  // An absent or null "paths" means an empty branch, not an error.
  if (paths == nullptr || paths->isNull()) return out;
  if (!paths->isObject()) {
    return Fail(Errorf("decode tree response: {}", NewError("\"paths\" is not an object")));
  }
  for (const auto& member : paths->asObject()) {
    if (!member.value.isString() && !member.value.isNull()) {
      return Fail(Errorf("decode tree response: {}",
                         NewError("the value of " + Quote(member.name) + " is not a string")));
    }
    // A null value keeps its path with an empty string, so the file is still pulled.
    out.emplace(member.name, member.value.isString() ? member.value.asString() : "");
  }
  return out;
}

Result<std::string> APIDirectSource::readFile(Context& ctx, const std::string& ref,
                                              const std::string& path) {
  std::string_view relative = path;
  // One leading slash is dropped, so "/a/b.json" is requested as "a/b.json".
  if (relative.starts_with('/')) relative.remove_prefix(1);
  return get(ctx, {"v1", "content", "refs", ref, "file", std::string(relative)}, kMaxContentFile,
             "a content file");
}

Status APIDirectSource::readFiles(Context& ctx, const std::string& ref,
                                  const std::vector<std::string>& paths,
                                  const FileReceiver& receive) {
  pacer();  // made here, before the reads share it
  return ReadInOrder(
      ctx, paths,
      [&](Context& readCtx, const std::string& path) { return readFile(readCtx, ref, path); },
      receive, {.Parallelism = Parallelism});
}

Result<APIDirectSource::PullResult> APIDirectSource::PullTo(Context& ctx, fs::CheckedDir& target) {
  std::string ref = Branch.empty() ? "main" : Branch;
  auto tree = listTree(ctx, ref);
  if (!tree) return Fail(Errorf("api pull: list tree: {}", tree.error()));
  std::vector<std::string> paths;
  paths.reserve(tree->size());
  // Only the paths are used, in the map's sorted order; the listing's values are ignored.
  for (const auto& [path, _] : *tree) paths.push_back(path);
  TreeWriteOptions options{"api pull", Progress};
  auto written = WriteTree(ctx, *this, ref, std::move(paths), target, options);
  if (!written) return Fail(written.error());
  return PullResult{*written, ref};
}

}  // namespace ozt::content
