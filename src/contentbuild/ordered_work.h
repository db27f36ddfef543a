// OrderedWork: computes one result per index 0..count-1 on worker threads and hands the
// results to one consumer in index order. Workers run at most `window` indexes ahead of the
// consumer, which bounds the results held at once; destroying the object stops the workers
// after the indexes they are on and waits for them, so a consumer that gives up early (on the
// first failure, say) keeps the side effects of later indexes to that window.
//
// Workers walk documents, so they get the walks' stack budget (platform/stack.h) rather than
// the system's default for threads. When the system refuses threads, the consumer computes
// what no worker took up itself.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/stack.h"
#include <vector>

namespace ozt::contentbuild {

template <typename T>
class OrderedWork {
 public:
  OrderedWork(size_t count, size_t threads, size_t window, std::function<T(size_t)> compute)
      : compute_(std::move(compute)), results_(count), window_(window < 1 ? 1 : window) {
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) {
      auto thread = stack::WorkerThread::Start([this] { work(); });
      if (!thread) break;
      threads_.push_back(std::move(*thread));
    }
  }

  ~OrderedWork() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    space_.notify_all();
    for (auto& thread : threads_) thread.join();
  }

  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // The result of `index`, waiting for it; each index is taken once, in increasing order.
  T take(size_t index) {
    std::unique_lock lock(mu_);
    if (threads_.empty() && next_ <= index) {
      next_ = index + 1;
      lock.unlock();
      T out = compute_(index);
      lock.lock();
      taken_ = index + 1;
      return out;
    }
    ready_.wait(lock, [&] { return results_[index].has_value(); });
    T out = std::move(*results_[index]);
    results_[index].reset();
    taken_ = index + 1;
    lock.unlock();
    space_.notify_all();
    return out;
  }

 private:
  void work() {
    while (true) {
      size_t index;
      {
        std::unique_lock lock(mu_);
        space_.wait(lock, [&] {
          return stopped_ || next_ >= results_.size() || next_ < taken_ + window_;
        });
        if (stopped_ || next_ >= results_.size()) return;
        index = next_++;
      }
      T result = compute_(index);
      {
        std::lock_guard lock(mu_);
        results_[index].emplace(std::move(result));
      }
      ready_.notify_all();
    }
  }

  std::function<T(size_t)> compute_;
  std::mutex mu_;
  std::condition_variable ready_;  // a result arrived
  std::condition_variable space_;  // the consumer moved on, or the work stopped
  std::vector<std::optional<T>> results_;
  size_t window_;
  size_t next_ = 0;   // the next index a worker takes up
  size_t taken_ = 0;  // indexes below this were handed to the consumer
  bool stopped_ = false;
  std::vector<stack::WorkerThread> threads_;
};

}  // namespace ozt::contentbuild
