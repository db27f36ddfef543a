// Pulling a branch's content files through the hosted API: list the ref's tree, then fetch
// each file. Several files are fetched at a time over the client's reused connections and
// handed over in path order, so the files written and the first error are a serial pull's.
// A server that limits the rate slows the pull down rather than failing it: every request
// follows the hosted API's retry rule, and one pacer for the run decides how many are in
// flight (hostedapi/retry.h, hostedapi/request_pacer.h).
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "content/pull_source.h"
#include "hostedapi/request_pacer.h"
#include "platform/http.h"
#include "platform/safe_dir.h"

namespace ozt::content {

class APIDirectSource : public PullSource {
 public:
  std::string BaseURL;
  std::string Token;   // empty: no Authorization header
  std::string Branch;  // empty: "main"
  std::shared_ptr<http::Client> HTTPClient = std::make_shared<http::Client>();
  // Called after each file is written (count so far, total).
  std::function<void(size_t, size_t)> Progress;
  // File requests in flight at most; within that the pacer decides how many are sent at a
  // time (8 at first, fewer after a refusal, more after a run of answers).
  int Parallelism = 32;
  // Shared by the requests of the pull; one with the default limits is made when empty. Set
  // one to hear when the pull waits for the server.
  std::shared_ptr<hostedapi::RequestPacer> Pacer;

  struct PullResult {
    size_t files = 0;
    std::string branch;
  };
  // Replaces the checked `target` with the branch's files in the normalised layout
  // (WriteTree).
  Result<PullResult> PullTo(Context& ctx, fs::CheckedDir& target);

  // GET /v1/content/refs/{ref}/tree: the keys of its "paths" object.
  Result<std::map<std::string, std::string>> listTree(Context& ctx,
                                                      const std::string& ref) override;
  // GET /v1/content/refs/{ref}/file/{path}: the raw bytes.
  Result<std::string> readFile(Context& ctx, const std::string& ref,
                               const std::string& path) override;
  // readFile for each path, Parallelism at a time, delivered in list order.
  Status readFiles(Context& ctx, const std::string& ref, const std::vector<std::string>& paths,
                   const FileReceiver& receive) override;
  // Adds the bearer token when there is one.
  void setAuth(http::Request& request) const;

 private:
  hostedapi::RequestPacer& pacer();
  // GETs the URL of `elements`; a successful answer longer than `limit` bytes fails,
  // naming `what` it is.
  Result<std::string> get(Context& ctx, const std::vector<std::string>& elements, int64_t limit,
                          const char* what);
};

}  // namespace ozt::content
