// Scheduling: the work is a list in serial order, each source's decode followed by its
// derivatives. Every worker (the caller plus helper threads) repeatedly takes the earliest
// task that can start: a derivative once its source is decoded; a decode once its file is
// read and its header says the pixels fit in the byte budget beside the sources already
// held (or nothing else is held: an image larger than the budget is decoded alone), counting
// what the decoder really allocates, not what the derivatives need. A file
// that does not fit yet waits, read, while the worker encodes siblings. A source's pixels
// are dropped as soon as its last derivative is encoded, so memory stays bounded by the
// budget whatever the batch size, while a second core decodes the next source or encodes a
// sibling derivative. After a failure only tasks ranked before it still start, and the
// failure ranked first is reported: the error a serial run in rank order would give.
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
  size_t rank = 0;
  bool started = false;
  bool done = false;
  std::optional<Error> error;
};

struct SourceState {
  std::shared_ptr<const imaging::Image> image;
  bool decoded = false;
  bool failed = false;
  size_t remaining = 0;  // derivatives not yet finished
  size_t bytes = 0;      // counted against the budget while held
  // Read and measured, waiting for room in the budget.
  std::optional<std::string> waitingBytes;
  int shrink = 1;
};

class Scheduler {
 public:
  Scheduler(Context& ctx, const std::vector<SourceBatch>& batches, const RenderOptions& options,
            const DerivativeSink& sink)
      : ctx_(ctx), batches_(batches), options_(options), sink_(sink) {
    for (size_t s = 0; s < batches.size(); ++s) {
      if (batches[s].Jobs.empty()) continue;
      size_t rank = static_cast<size_t>(-1);
      for (const DerivativeJob& job : batches[s].Jobs) rank = std::min(rank, job.Rank);
      tasks_.push_back(Task{s, std::nullopt, rank});
      for (size_t j = 0; j < batches[s].Jobs.size(); ++j) {
        tasks_.push_back(Task{s, j, batches[s].Jobs[j].Rank});
      }
    }
    sources_.resize(batches.size());
    for (size_t s = 0; s < batches.size(); ++s) sources_[s].remaining = batches[s].Jobs.size();
    threads_ = options.Threads > 0 ? options.Threads : coreCount();
    maxLive_ = options.MaxLiveSources > 0 ? options.MaxLiveSources : threads_ + 1;
    budget_ = options.MaxSourceBytes > 0 ? options.MaxSourceBytes : kDefaultSourceBudget;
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
    if (failIndex_ < tasks_.size()) {
      if (options_.FailedRank != nullptr) *options_.FailedRank = tasks_[failIndex_].rank;
      return Fail(*tasks_[failIndex_].error);
    }
    return stats_;
  }

 private:
  // Tasks ordered after the chosen failure need not run.
  bool beforeFailure(size_t index) const {
    if (failIndex_ >= tasks_.size()) return true;
    const Task& t = tasks_[index];
    size_t failRank = tasks_[failIndex_].rank;
    return t.rank < failRank || (t.rank == failRank && index < failIndex_);
  }

  bool fits(size_t bytes) const { return held_ == 0 || held_ + bytes <= budget_; }

  bool ready(const Task& t) const {
    const SourceState& s = sources_[t.source];
    if (t.job) return s.decoded || s.failed;
    if (s.waitingBytes) return fits(s.bytes);
    // Read another file only while there may be room for it, and hold few read files.
    return live_ < maxLive_ && held_ < budget_ && waiting_ < threads_;
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      size_t next = tasks_.size();
      for (size_t i = 0; i < tasks_.size(); ++i) {
        if (!beforeFailure(i)) continue;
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
      std::optional<Error> err;
      if (task.job) {
        lock.unlock();
        err = encode(task);
        lock.lock();
      } else {
        SourceState& s = sources_[task.source];
        if (!s.waitingBytes) {
          ++live_;
          lock.unlock();
          auto bytes = load(task);
          lock.lock();
          if (!bytes) {
            err = bytes.error();
          } else if (!fits(s.bytes)) {
            // No room yet: keep the file and let the worker take other work.
            s.waitingBytes = std::move(*bytes);
            ++waiting_;
            --live_;
            task.started = false;
            --running_;
            cv_.notify_all();
            continue;
          } else {
            s.waitingBytes = std::move(*bytes);
            ++waiting_;
          }
        } else {
          ++live_;
        }
        if (!err) {
          std::string data = std::move(*s.waitingBytes);
          s.waitingBytes.reset();
          --waiting_;
          held_ += s.bytes;
          lock.unlock();
          err = decode(task, data);
          lock.lock();
        }
      }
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
        held_ -= s.bytes;
        s.bytes = 0;
      } else {
        s.decoded = true;
        ++stats_.Decoded;
        stats_.PeakSourceBytes = std::max(stats_.PeakSourceBytes, held_);
      }
    } else {
      if (!err && !s.failed) ++stats_.Encoded;
      if (--s.remaining == 0 && s.decoded) {
        s.image.reset();
        held_ -= s.bytes;
        s.bytes = 0;
        --live_;
      }
    }
    if (err) {
      task.error = std::move(err);
      if (failIndex_ >= tasks_.size() || task.rank < tasks_[failIndex_].rank ||
          (task.rank == tasks_[failIndex_].rank && index < failIndex_)) {
        failIndex_ = index;
      }
    }
  }

  Error wrap(const SourceBatch& batch, Error e) const {
    return batch.WrapLoadError ? batch.WrapLoadError(e) : e;
  }

  // Reads the file and measures what its pixels will take, from its header. Runs unlocked;
  // only this task touches its source's measurements until it is decoded.
  Result<std::string> load(Task& task) {
    const SourceBatch& batch = batches_[task.source];
    if (auto done = ctx_.Check(); !done) return Fail(done.error());
    auto bytes = batch.Load(ctx_);
    if (!bytes) return Fail(wrap(batch, bytes.error()));
    SourceState& s = sources_[task.source];
    auto info = imaging::Probe(*bytes);
    if (info) {
      s.shrink = maxShrinkFor(info->width, info->height, batch.Jobs);
      // What the decoder really allocates: PNG and GIF ignore the shrink, and a progressive
      // JPEG holds its coefficients besides.
      s.bytes = static_cast<size_t>(imaging::DecodeMemory(*info, s.shrink));
    }
    return std::move(*bytes);
  }

  std::optional<Error> decode(Task& task, const std::string& bytes) {
    const SourceBatch& batch = batches_[task.source];
    SourceState& s = sources_[task.source];
    imaging::DecodeOptions opts;
    opts.maxShrink = s.shrink;
    auto image = imaging::Decode(bytes, opts);
    if (!image) return wrap(batch, Errorf("decode {}: {}", batch.Name, image.error()));
    imaging::Premultiply(*image);
    size_t actual = image->pixels.size();
    {
      std::lock_guard lock(mu_);
      held_ = held_ - s.bytes + actual;
      s.bytes = actual;
    }
    s.image = std::make_shared<const imaging::Image>(std::move(*image));
    if (options_.OnDecoded) options_.OnDecoded();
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
    const SourceBatch& batch = batches_[task.source];
    const DerivativeJob& job = batch.Jobs[*task.job];
    // Sizes come from content; refuse an impossible one before allocating it.
    if (auto ok = imaging::CheckEncodableSize(job.Width, job.Height); !ok) return ok.error();
    // The record of a source may claim a size its file does not have: the file decides.
    if (job.Width > image->sourceWidth) {
      return wrap(batch, Errorf("derivative {}x{} of {} is wider than the file ({}x{}); the DAM "
                                "record's technical.dimensions do not match its stored file",
                                job.Width, job.Height, batch.Name, image->sourceWidth,
                                image->sourceHeight));
    }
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
  size_t budget_ = kDefaultSourceBudget;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Task> tasks_;
  std::vector<SourceState> sources_;
  int running_ = 0;
  int live_ = 0;     // sources being decoded or held decoded
  int waiting_ = 0;  // sources read and measured, waiting for room
  size_t held_ = 0;  // bytes of pixels of the sources being decoded or held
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
