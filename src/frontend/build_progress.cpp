/*
 * Counts the finished steps of a content build and shows them on one terminal line. Each counting
 * call raises an atomic and then asks for a redraw, which a mutex serialises and a minimum
 * interval thins out. The end of the build forces one last redraw and closes the line.
 */
#include "frontend/build_progress.h"

#include <fmt/format.h>
#include <unistd.h>


namespace ozt::frontend {

namespace {
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
}

buildProgress::buildProgress(std::ostream* out) : out_(out) {}

std::unique_ptr<buildProgress> buildProgress::ForStandardError(std::ostream& err) {
  return std::make_unique<buildProgress>(::isatty(STDERR_FILENO) == 1 ? &err : nullptr);
}

void buildProgress::payloadDone(std::string_view owner) {
  if (owner.starts_with("fragment:")) {
    ++fragments_;
  } else {
    ++pages_;
  }
  draw(false);
}

void buildProgress::sourceDecoded() {
  ++sources_;
  draw(false);
}

void buildProgress::derivativeMade() {
  ++derivatives_;
  draw(false);
}

void buildProgress::derivativeDownloaded() {
  ++downloaded_;
  draw(false);
}

void buildProgress::finish() {
  if (out_ == nullptr) return;
  draw(true);
  // Taken only after draw has returned: draw locks the same mutex, which is not recursive.
  std::lock_guard lock(mu_);
  if (drawn_) {
    *out_ << '\n';
    out_->flush();
    drawn_ = false;
  }
}

void buildProgress::draw(bool force) {
  if (out_ == nullptr) return;
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // A skipped draw loses no count, since the counter was raised before the call. After a draw at 0
  // ms, calls at 40 and 90 ms return here and one at 100 ms draws.
  if (!force && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // "\r" and erase-to-end redraw the one line in place.
  *out_ << fmt::format(
      "\rcompiling content: {} pages, {} fragments, {} sources decoded, {} derivatives encoded, "
      "{} downloaded ({:.1f}s)\x1b[K",
      pages_.load(), fragments_.load(), sources_.load(), derivatives_.load(), downloaded_.load(),
      elapsed);
  out_->flush();
  drawn_ = true;
}

Result<std::string> progressTransformer::TransformCompiledPayload(Context& ctx,
                                                                  std::string_view owner,
                                                                  std::string_view payload) {
  auto out = inner_->TransformCompiledPayload(ctx, owner, payload);
  if (out) progress_->payloadDone(owner);
  return out;
}

}  // namespace ozt::frontend
