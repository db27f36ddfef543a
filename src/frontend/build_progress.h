// Progress of a content build: pages and fragments compiled, image sources decoded,
// derivatives encoded (or originals copied) and objects taken from the remote cache, with
// the time so far. Pages are counted by a thin wrapper around the payload transformer, the
// image work by the build's image hooks, so the content build itself knows nothing of it.
// Lines are redrawn in place and only on a terminal; the counts are kept either way.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "contentbuild/payload_transformer.h"

namespace ozt::frontend {

class buildProgress {
 public:
  // `out` null keeps counts only.
  explicit buildProgress(std::ostream* out);
  // Draws on `err` only when the process's standard error is a terminal.
  static std::unique_ptr<buildProgress> ForStandardError(std::ostream& err);

  void payloadDone(std::string_view owner);
  void sourceDecoded();
  void derivativeMade();
  void derivativeDownloaded();
  // Ends the line drawn so far (nothing when nothing was drawn).
  void finish();

  int64_t pages() const { return pages_; }
  int64_t fragments() const { return fragments_; }
  int64_t sourcesDecoded() const { return sources_; }
  int64_t derivativesMade() const { return derivatives_; }
  int64_t derivativesDownloaded() const { return downloaded_; }

 private:
  void draw(bool force);

  std::ostream* out_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> pages_{0}, fragments_{0}, sources_{0}, derivatives_{0}, downloaded_{0};
  std::mutex mu_;
  std::chrono::steady_clock::time_point lastDraw_{};
  bool drawn_ = false;
};

// Hands every payload to `inner`, then counts it.
class progressTransformer final : public contentbuild::PayloadTransformer {
 public:
  progressTransformer(contentbuild::PayloadTransformer* inner, buildProgress* progress)
      : inner_(inner), progress_(progress) {}
  Result<std::string> TransformCompiledPayload(Context& ctx, std::string_view owner,
                                               std::string_view payload) override;
  std::optional<contentbuild::DeferredFailure> CompleteDeferred(Context& ctx,
                                                                size_t payloads) override {
    return inner_->CompleteDeferred(ctx, payloads);
  }

 private:
  contentbuild::PayloadTransformer* inner_;
  buildProgress* progress_;
};

}  // namespace ozt::frontend
