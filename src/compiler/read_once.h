// ReadOnce: a thread-safe table that computes the value of each key at most once and then
// hands out that same value for the rest of its life. The first caller of a key computes it;
// callers of the same key meanwhile wait for that value instead of computing their own, so
// every caller sees one version even when the computation reads a file that changes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ozt::compiler {

template <typename T>
class ReadOnce {
 public:
  // The value of `key`, computed by `load()` on the first call for that key.
  template <typename Load>
  const T& get(std::string_view key, Load&& load) {
    slot* s;
    {
      std::lock_guard lock(mu_);
      auto& entry = slots_[std::string(key)];
      if (!entry) entry = std::make_unique<slot>();
      s = entry.get();
    }
    std::call_once(s->once, [&] { s->value.emplace(load()); });
    return *s->value;
  }

 private:
  struct slot {
    std::once_flag once;
    std::optional<T> value;
  };
  std::mutex mu_;
  // Slots live on the heap, so a reference handed out stays valid while the table grows.
  std::unordered_map<std::string, std::unique_ptr<slot>> slots_;
};

}  // namespace ozt::compiler
