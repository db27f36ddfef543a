// The hosted API's rule for sending again, shared by every request the tool makes to it (the
// branch and DAM commands, the API pull, workspaces, signed uploads).
//
// A request is sent again only when the server said it did not do the work:
// - 429 Too Many Requests, for every method: after the Retry-After the server gave
//   (seconds or an HTTP date), or after a doubling backoff when it gave none;
// - 503 Service Unavailable with a Retry-After, for every method but POST (a POST may have
//   been acted on);
// - for every method but POST, a connection lost before any byte of the answer.
// Each wait gets a little jitter, so clients refused together do not come back together.
// Attempts are bounded, and so is the time one request spends waiting. A wait longer than a
// minute is not made at all: the request fails at once, saying how long the server asked.
// Waits go through a RequestPacer, so a refusal holds back the other requests of the run,
// and a cancelled context ends a wait at once.
#pragma once

#include <chrono>
#include <string>

#include "hostedapi/request_pacer.h"
#include "platform/http.h"

namespace ozt::hostedapi {

struct RetryPolicy {
  int maxAttempts = 5;  // sends in all
  // A refusal asking for longer fails at once.
  std::chrono::milliseconds longestWait = std::chrono::minutes(1);
  // What one request may spend waiting, all its refusals together.
  std::chrono::milliseconds maxTotalWait = std::chrono::minutes(2);
  // 429 without Retry-After: this, then twice as long each time.
  std::chrono::milliseconds firstBackoff = std::chrono::seconds(1);
  // A connection lost before the answer: this, then twice as long each time.
  std::chrono::milliseconds firstReconnect = std::chrono::milliseconds(500);
};

struct RetriedResponse {
  // The last answer. A 2xx answer's bytes went to the writer when there was one; a refusal's
  // (429, or 503 with Retry-After) never do and stay here, cut at http::kMaxErrorAnswer.
  http::Response response;
  // When `response` is a refusal that was not waited out: why (attempts spent, or a wait too
  // long), worded for the user. Empty otherwise.
  std::string limitNote;
};

// Sends `request` through `client` under `pacer` with the rule above. A transport failure
// that is not sent again, or a cancelled context, is the error.
Result<RetriedResponse> SendWithRetry(Context& ctx, http::Client& client,
                                      const http::Request& request, RequestPacer& pacer,
                                      const http::BodyWriter& writer = {},
                                      const RetryPolicy& policy = {});

// A failed answer's error with the limit note, when there is one, on a line of its own: the
// error's text stays as it was and the note says the server limited the rate.
Error WithLimitNote(Error error, const std::string& limitNote);

}  // namespace ozt::hostedapi
