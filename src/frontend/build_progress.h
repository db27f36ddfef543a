// Progress of a content build: pages and fragments compiled, image sources read and
// derivatives encoded, with the time so far. The counts come from two thin wrappers, one
// around the payload transformer (called once per payload) and one around the planner's
// store (a source read is a decode, a derivative written is an encode), so the content
// build itself knows nothing of it. Lines are redrawn in place and only on a terminal; the
// counts are kept either way.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string_view>

#include "contentbuild/payload_transformer.h"
#include "derivative/object_store.h"

namespace ozt::frontend {

class buildProgress {
 public:
  // `out` null keeps counts only.
  explicit buildProgress(std::ostream* out);
  // Draws on `err` only when the process's standard error is a terminal.
  static std::unique_ptr<buildProgress> ForStandardError(std::ostream& err);

  void payloadDone(std::string_view owner);
  void sourceRead();
  void derivativeWritten();
  // Ends the line drawn so far (nothing when nothing was drawn).
  void finish();

  int64_t pages() const { return pages_; }
  int64_t fragments() const { return fragments_; }
  int64_t sourcesRead() const { return sources_; }
  int64_t derivativesWritten() const { return derivatives_; }

 private:
  void draw(bool force);

  std::ostream* out_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> pages_{0}, fragments_{0}, sources_{0}, derivatives_{0};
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

 private:
  contentbuild::PayloadTransformer* inner_;
  buildProgress* progress_;
};

// Passes every call to `inner`, counting source reads and derivative writes.
class progressDerivativeStore final : public derivative::ObjectStore {
 public:
  progressDerivativeStore(std::shared_ptr<derivative::ObjectStore> inner, buildProgress* progress)
      : inner_(std::move(inner)), progress_(progress) {}
  Result<storage::GetResult> GetObject(Context& ctx, std::string_view key,
                                       const storage::GetOptions& options) override;
  Result<storage::ObjectInfo> HeadObject(Context& ctx, std::string_view key) override;
  Result<storage::PutResult> PutObject(Context& ctx, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions& options) override;

 private:
  std::shared_ptr<derivative::ObjectStore> inner_;
  buildProgress* progress_;
};

}  // namespace ozt::frontend
