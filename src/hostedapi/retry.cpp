/*
 * Sends one request until it gets an answer that is not a rate refusal, or until the policy's
 * attempts or waiting time run out. Each attempt takes a slot from the shared pacer and reports
 * its outcome there, so a refusal holds back the other requests as well. A lost connection delays
 * only the request it hit. When refusals end the attempts, the last answer is returned with a
 * note, which WithLimitNote can add to the caller's error.
 */
#include "hostedapi/retry.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "hostedapi/retry_after.h"

namespace ozt::hostedapi {

namespace {

using std::chrono::milliseconds;

// The wait a refusal asks for: its Retry-After, or nothing when it is not a refusal.
// `fallback` is what a 429 without a usable Retry-After gets.
std::optional<milliseconds> refusalWait(std::string_view method, const http::Response& answer,
                                        milliseconds fallback) {
  const int status = answer.statusCode;
  if (status != 429 && status != 503) return std::nullopt;
  // The current time is passed in because Retry-After may hold a date instead of seconds.
  auto asked = ParseRetryAfter(answer.header("Retry-After"), std::chrono::system_clock::now());
  if (status == 429) return asked.value_or(fallback);
  // A 503 without Retry-After is an outage, not a limit; a POST may have been acted on.
  if (method == "POST" || !asked) return std::nullopt;
  return asked;
}

// Attempts count from 1: a first wait of 500 ms gives 500, 1000 and 2000 ms. The shift is capped
// at 16 so that a high attempt number cannot overflow.
milliseconds doubled(milliseconds first, int attempt) {
  return first * (int64_t{1} << std::min(attempt - 1, 16));
}

// Up to a tenth of the wait, at least 100 ms and at most a second of spread.
milliseconds withJitter(milliseconds wait) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Waits of 500 ms, 5 s and 60 s get up to 100, 500 and 1000 ms on top. The result is never
  // shorter than what the server asked for.
  const int64_t spread = std::clamp<int64_t>(wait.count() / 10, 100, 1000);
  return wait + milliseconds(std::uniform_int_distribution<int64_t>(0, spread)(rng));
}

std::string secondsText(milliseconds d) {
  const double s = static_cast<double>(d.count()) / 1000.0;
  // 1500 ms reads "1.5 s" and 12345 ms reads "12 s".
  if (s >= 10) return fmt::format("{:.0f} s", s);
  return fmt::format("{:.1f} s", s);
}

Error transportError(const http::Request& request, const Error& cause) {
  return Errorf("{} {}: {}", request.method, Quote(http::RedactURL(request.url)), cause);
}

}  // namespace

Result<RetriedResponse> SendWithRetry(Context& ctx, http::Client& client,
                                      const http::Request& request, RequestPacer& pacer,
                                      const http::BodyWriter& writer, const RetryPolicy& policy) {
  const auto started = std::chrono::steady_clock::now();
  milliseconds waited{0};
  for (int attempt = 1;; ++attempt) {
    auto acquired = pacer.acquire(ctx);
    if (!acquired) return Fail(transportError(request, acquired.error()));
    // Optional, so that the place can be given back before the attempt's scope ends.
    std::optional<RequestPacer::Slot> slot(std::move(*acquired));

    // A refusal's body is kept here; other answers go to the caller's writer.
    std::string refusalBody;
    http::BodyWriter pass;
    if (writer) {
      pass = [&](const http::Response& head, std::string_view chunk) -> Status {
        // Only whether there is a wait matters here, so the fallback's value has no effect.
        // Without this check the caller's writer would receive the refusal's text ahead of the
        // real content.
        if (refusalWait(request.method, head, policy.firstBackoff)) {
          // Keeps at most kMaxErrorAnswer bytes; once full, the room is 0 and further chunks are
          // dropped.
          size_t room = static_cast<size_t>(http::kMaxErrorAnswer) -
                        std::min(refusalBody.size(), size_t{http::kMaxErrorAnswer});
          refusalBody.append(chunk.substr(0, room));
          return {};
        }
        return writer(head, chunk);
      };
    }
    auto answer = client.Do(ctx, request, pass);

    if (!answer) {
      const Error& err = answer.error();
      const milliseconds wait = doubled(policy.firstReconnect, attempt);
      // A POST is not repeated because the server may have acted on it before the connection
      // broke. Other methods are repeated only for a connection lost before the answer, within the
      // policy's bounds.
      if (request.method == "POST" || !Is(err, http::ErrLostBeforeAnswer()) ||
          attempt >= policy.maxAttempts || waited + wait > policy.maxTotalWait || ctx.Done()) {
        return Fail(err);
      }
      // Only this request waits: a lost connection says nothing about the others.
      slot.reset();
      // The slot was given back first, so another request can use the place during this wait.
      if (ctx.Wait(withJitter(wait))) return Fail(transportError(request, *ctx.Err()));
      waited += wait;
      continue;
    }

    auto asked = refusalWait(request.method, *answer, doubled(policy.firstBackoff, attempt));
    if (!asked) {
      slot->answered();
      return RetriedResponse{std::move(*answer), {}};
    }
    // With a writer the body went through `pass`, so it is put back for the caller's error text.
    if (writer) answer->body = std::move(refusalBody);

    if (*asked > policy.longestWait) {
      std::string note = fmt::format(
          "the server limited the rate and asked to wait {} before the next request; ozt "
          "waits at most {}, so it stopped: try again later",
          secondsText(*asked), secondsText(policy.longestWait));
      // Stopping the pacer makes waiting and later requests fail with the same note instead of
      // running into the same limit.
      pacer.stop(NewError(note));
      return RetriedResponse{std::move(*answer), std::move(note)};
    }
    const milliseconds wait = withJitter(*asked);
    // Reported even when this was the last attempt, so that the other requests still pause and the
    // limit is halved.
    slot->refused(wait);
    if (attempt >= policy.maxAttempts || waited + *asked > policy.maxTotalWait) {
      const auto spent =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - started);
      std::string note = fmt::format(
          "the server limited the rate: {} attempts in {} were refused; try again later", attempt,
          secondsText(spent));
      return RetriedResponse{std::move(*answer), std::move(note)};
    }
    // There is no sleep here: the next acquire waits out the pause just reported. `waited` sums
    // the pauses, not the time spent sending.
    waited += wait;
  }
}

Error WithLimitNote(Error error, const std::string& limitNote) {
  if (limitNote.empty()) return error;
  return WrapText(error.text() + "\n" + limitNote, error);
}

}  // namespace ozt::hostedapi
