// Scheduling: the work is a list in serial order, each source's decode followed by its
// derivatives. Every worker (the caller plus helper threads) repeatedly takes the earliest
// task that can start: a derivative once its source is decoded, a decode while fewer than
// MaxLiveSources decoded sources are held. A source's pixels are dropped as soon as its last
// derivative is encoded, so memory stays bounded by a few decoded sources whatever the
// batch size, while a second core decodes the next source or encodes a sibling derivative.
// After a failure no task later in the list starts, and the earliest failed task's error is
// reported: the same error a serial run would give.
#include "derivative/render_batch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/imaging/image.h"

namespace ozt::derivative {

namespace {

// Workers of all fulfilments in the process together; helpers are only started while this
// stays within the core count, so parallel fulfilments do not oversubscribe the machine.
std::atomic<int> gActiveWorkers{0};

// Image work allocates and frees buffers of megabytes many times a second (ours and
// libwebp's). glibc serves those from fresh mmap regions by default, so every one is
// page-faulted in and zeroed by the kernel again; on this kind of virtual machine that cost
// a quarter of the CPU time. Keeping blocks up to 32 MB in the heap and not trimming it
// eagerly lets them be reused. Process-wide, set once, before the first image is touched.
void keepLargeBlocksInHeap() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
#endif
}

int coreCount() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

struct Task {
  size_t source;
  std::optional<size_t> job;  // empty: the source's decode
  bool started = false;
  bool done = false;
  std::optional<Error> error;
};

struct SourceState {
  std::shared_ptr<const imaging::Image> image;
  bool decoded = false;
  bool failed = false;
  size_t remaining = 0;  // derivatives not yet finished
  size_t bytes = 0;
};

class Scheduler {
 public:
  Scheduler(Context& ctx, const std::vector<SourceBatch>& batches, const RenderOptions& options,
            const DerivativeSink& sink)
      : ctx_(ctx), batches_(batches), options_(options), sink_(sink) {
    for (size_t s = 0; s < batches.size(); ++s) {
      if (batches[s].Jobs.empty()) continue;
      tasks_.push_back(Task{s, std::nullopt});
      for (size_t j = 0; j < batches[s].Jobs.size(); ++j) tasks_.push_back(Task{s, j});
    }
    sources_.resize(batches.size());
    for (size_t s = 0; s < batches.size(); ++s) sources_[s].remaining = batches[s].Jobs.size();
    threads_ = options.Threads > 0 ? options.Threads : coreCount();
    maxLive_ = options.MaxLiveSources > 0 ? options.MaxLiveSources : threads_ + 1;
  }

  Result<RenderStats> Run() {
    if (tasks_.empty()) return stats_;
    // Helpers only when there is more than one task and cores to spare.
    std::vector<std::thread> helpers;
    int wanted = std::min<int>(threads_, static_cast<int>(tasks_.size())) - 1;
    gActiveWorkers.fetch_add(1);
    for (int i = 0; i < wanted; ++i) {
      int active = gActiveWorkers.load();
      if (active >= coreCount() && options_.Threads <= 0) break;
      gActiveWorkers.fetch_add(1);
      helpers.emplace_back([this] {
        work();
        gActiveWorkers.fetch_sub(1);
      });
    }
    work();
    gActiveWorkers.fetch_sub(1);
    for (auto& t : helpers) t.join();
    if (failIndex_ < tasks_.size()) return Fail(*tasks_[failIndex_].error);
    return stats_;
  }

 private:
  bool ready(const Task& t) const {
    const SourceState& s = sources_[t.source];
    if (t.job) return s.decoded || s.failed;
    return live_ < maxLive_;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      size_t next = tasks_.size();
      for (size_t i = 0; i < tasks_.size() && i < failIndex_; ++i) {
        if (!tasks_[i].started && ready(tasks_[i])) {
          next = i;
          break;
        }
      }
      if (next == tasks_.size()) {
        if (running_ == 0) {
          cv_.notify_all();
          return;
        }
        cv_.wait(lock);
        continue;
      }
      Task& task = tasks_[next];
      task.started = true;
      ++running_;
      if (!task.job) ++live_;
      lock.unlock();
      std::optional<Error> err = task.job ? encode(task) : decode(task);
      lock.lock();
      --running_;
      task.done = true;
      finish(task, std::move(err), next);
      cv_.notify_all();
    }
  }

  // Called with the lock held.
  void finish(Task& task, std::optional<Error> err, size_t index) {
    SourceState& s = sources_[task.source];
    if (!task.job) {
      if (err || !s.image) {
        s.failed = true;
        --live_;
      } else {
        s.decoded = true;
        ++stats_.Decoded;
        liveBytes_ += s.bytes;
        stats_.PeakSourceBytes = std::max(stats_.PeakSourceBytes, liveBytes_);
      }
    } else {
      if (!err && !s.failed) ++stats_.Encoded;
      if (--s.remaining == 0 && s.decoded) {
        s.image.reset();
        liveBytes_ -= s.bytes;
        --live_;
      }
    }
    if (err) {
      task.error = std::move(err);
      failIndex_ = std::min(failIndex_, index);
    }
  }

  std::optional<Error> decode(Task& task) {
    const SourceBatch& batch = batches_[task.source];
    auto wrap = [&](Error e) { return batch.WrapLoadError ? batch.WrapLoadError(e) : e; };
    if (auto done = ctx_.Check(); !done) return done.error();
    auto bytes = batch.Load(ctx_);
    if (!bytes) return wrap(bytes.error());
    auto info = imaging::Probe(*bytes);
    imaging::DecodeOptions opts;
    if (info) opts.maxShrink = maxShrinkFor(info->width, info->height, batch.Jobs);
    auto image = imaging::Decode(*bytes, opts);
    if (!image) return wrap(Errorf("decode {}: {}", batch.Name, image.error()));
    imaging::Premultiply(*image);
    SourceState& s = sources_[task.source];
    s.bytes = image->pixels.size();
    s.image = std::make_shared<const imaging::Image>(std::move(*image));
    return std::nullopt;
  }

  std::optional<Error> encode(Task& task) {
    std::shared_ptr<const imaging::Image> image;
    {
      std::lock_guard lock(mu_);
      image = sources_[task.source].image;
    }
    if (!image) return std::nullopt;  // the decode failed and reported it
    if (auto done = ctx_.Check(); !done) return done.error();
    const DerivativeJob& job = batches_[task.source].Jobs[*task.job];
    // Sizes come from content; refuse an impossible one before allocating it.
    if (auto ok = imaging::CheckEncodableSize(job.Width, job.Height); !ok) return ok.error();
    imaging::Image out = imaging::CenterCropResize(*image, job.Width, job.Height);
    image.reset();
    auto webp = imaging::EncodeWebP(out, options_.Quality);
    if (!webp) return webp.error();
    if (auto ok = sink_(task.source, *task.job, std::move(*webp)); !ok) return ok.error();
    return std::nullopt;
  }

  Context& ctx_;
  const std::vector<SourceBatch>& batches_;
  const RenderOptions& options_;
  const DerivativeSink& sink_;
  int threads_ = 1;
  int maxLive_ = 2;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  std::vector<SourceState> sources_;
  int running_ = 0;
  int live_ = 0;
  size_t liveBytes_ = 0;
  size_t failIndex_ = static_cast<size_t>(-1);
  RenderStats stats_;
};

}  // namespace

int maxShrinkFor(int sw, int sh, const std::vector<DerivativeJob>& jobs) {
  if (sw < 1 || sh < 1 || jobs.empty()) return 1;
  double allowed = 8;
  for (const DerivativeJob& job : jobs) {
    imaging::CropBox box = imaging::CenterCrop(sw, sh, std::max(job.Width, 1), std::max(job.Height, 1));
    double fx = static_cast<double>(box.x1 - box.x0) / std::max(job.Width, 1);
    double fy = static_cast<double>(box.y1 - box.y0) / std::max(job.Height, 1);
    allowed = std::min({allowed, fx, fy});
  }
  for (int d : {8, 4, 2}) {
    if (allowed >= d) return d;
  }
  return 1;
}

Result<RenderStats> RenderDerivatives(Context& ctx, const std::vector<SourceBatch>& batches,
                                      const RenderOptions& options, const DerivativeSink& sink) {
  keepLargeBlocksInHeap();
  Scheduler scheduler(ctx, batches, options, sink);
  return scheduler.Run();
}

}  // namespace ozt::derivative
