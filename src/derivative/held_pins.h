// HeldPins: the pin manifests of planned payloads, kept until their images exist.
//
// A build plans every payload before it makes any image, and a payload's pins may reach
// the build's collector only once its images are made (those of a payload whose images
// fail, and of every later payload, never do). So every payload's manifest waits here for
// the whole build: 100,000 of them on a large site. They are nearly all alike (each page
// shows the same logo, in the same derivatives, at the same JSON paths), so each distinct
// text, pin identity and derivative record is kept once and a payload holds only indexes
// into those tables: a few hundred bytes a payload where the manifests themselves took
// kilobytes, and as many allocations to free when a build ends.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "derivative/pins.h"
#include "platform/context.h"

namespace ozt::derivative {

class HeldPins {
 public:
  // Keeps the manifest of `payload`; payloads come in increasing order.
  void Hold(size_t payload, const AssetPinManifest& manifest);
  // Rebuilds the manifests of payloads below `bound`, in order, hands each to `each` and
  // forgets it. Stops when `ctx` is cancelled and returns the first payload not handed on.
  std::optional<size_t> Release(Context& ctx, size_t bound,
                                const std::function<void(AssetPinManifest&)>& each);
  // Forgets the manifests of payloads from `payload` on.
  void Drop(size_t payload);
  bool empty() const { return payloads_.empty(); }

 private:
  // Values kept once each, found by a text that identifies them.
  template <typename T>
  struct table {
    std::deque<T> values;
    std::unordered_map<std::string, uint32_t> index;
    uint32_t add(std::string identity, const T& value) {
      auto [it, fresh] = index.try_emplace(std::move(identity), static_cast<uint32_t>(values.size()));
      if (fresh) values.push_back(value);
      return it->second;
    }
  };
  struct heldPin {
    uint32_t identity;                                  // asset, version and source
    std::vector<std::pair<uint32_t, uint32_t>> usedBy;  // payload ID and JSON path texts
    std::vector<uint32_t> derivatives;
  };
  struct heldPayload {
    size_t payload;
    uint32_t releaseID;
    std::vector<heldPin> pins;
  };

  uint32_t text(const std::string& value) { return texts_.add(value, value); }
  AssetPinManifest rebuild(const heldPayload& held) const;

  table<std::string> texts_;
  table<AssetPin> identities_;  // with no usages or derivatives
  table<DerivativeInfo> derivatives_;
  std::deque<heldPayload> payloads_;
};

}  // namespace ozt::derivative
