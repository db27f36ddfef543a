/*
 * Works out which overlay chains apply to a render context and merges overlay documents into a
 * base document. OverlayChain keeps the dimensions that have a value and has combinations build
 * the chains, shorter ones first. The merge is mutually recursive: mergeOverlayInto hands
 * "regions" to mergeRegions, which sends block lists to patchBlockArray, which merges each matched
 * block through MergeOverlay.
 */
#include "compiler/overlay.h"

namespace ozt::compiler {

const std::string& RenderContext::DimensionValue(std::string_view dimension) const {
  // The result is a reference, so the fallback has to outlive the call.
  static const std::string empty;
  if (dimension == "locale") return Locale;
  if (dimension == "audience") return Audience;
  return empty;
}

// Chains that hold the first item come before those that don't: for a, b, c and k = 2 the result
// is ab, ac, bc.
std::vector<OverlayChainT> combinations(const OverlayChainT& list, size_t k) {
  // One empty chain, not an empty list: the recursion puts an item in front of it to form a chain
  // of one.
  if (k == 0) return {OverlayChainT{}};
  if (list.size() < k) return {};
  if (list.size() == k) return {list};
  OverlayChainT rest(list.begin() + 1, list.end());
  std::vector<OverlayChainT> out;
  for (auto& tail : combinations(rest, k - 1)) {
    OverlayChainT chain;
    chain.reserve(tail.size() + 1);
    chain.push_back(list.front());
    chain.insert(chain.end(), tail.begin(), tail.end());
    out.push_back(std::move(chain));
  }
  for (auto& chain : combinations(rest, k)) out.push_back(std::move(chain));
  return out;
}

std::vector<OverlayChainT> OverlayChain(const RenderContext& ctx,
                                        const std::vector<std::string>& dimensions) {
  OverlayChainT pairs;
  for (const auto& name : dimensions) {
    if (name != "locale" && name != "audience") continue;
    const std::string& value = ctx.DimensionValue(name);
    if (!value.empty()) pairs.push_back({name, value});
  }
  std::vector<OverlayChainT> out;
  // With locale and audience listed in that order and both set, this gives locale, audience, then
  // locale with audience.
  for (size_t k = 1; k <= pairs.size(); ++k) {
    for (auto& chain : combinations(pairs, k)) out.push_back(std::move(chain));
  }
  return out;
}

void mergeOverlayInto(json::Object& result, const json::Object& overlay) {
  for (const auto& [name, value] : overlay) {
    if (name == "$type" || name == "base") continue;
    // Tested before the "regions" case, so a null "regions" removes the whole member.
    if (value.isNull()) {
      result.erase(name);
      continue;
    }
    if (value.isObject()) {
      if (json::Value* existing = result.find(name)) {
        // Holds at every depth the merge reaches, not just at the top of the document.
        if (name == "regions") {
          *existing = mergeRegions(*existing, value.asObject());
        } else if (existing->isObject()) {
          mergeOverlayInto(existing->asObject(), value.asObject());
        } else {
          *existing = value;
        }
        continue;
      }
    }
    // An object the result lacks is copied whole, so nulls, "$type" and "base" inside it are kept.
    result.set(name, value);
  }
}

json::Object MergeOverlay(const json::Object& base, const json::Object& overlay) {
  json::Object result = base;
  mergeOverlayInto(result, overlay);
  return result;
}

json::Value mergeRegions(const json::Value& existing, const json::Object& overlayRegions) {
  if (!existing.isObject()) return json::Value(overlayRegions);
  json::Object regions = existing.asObject();
  for (const auto& [name, value] : overlayRegions) {
    if (value.isNull()) {
      regions.erase(name);
      continue;
    }
    if (value.isObject()) {
      if (json::Value* region = regions.find(name)) {
        // An object patches the list by block id, while an array in the overlay skips this branch
        // and replaces the list.
        if (region->isArray()) {
          *region = patchBlockArray(region->asArray(), value.asObject());
        } else if (region->isObject()) {
          mergeOverlayInto(region->asObject(), value.asObject());
        } else {
          *region = value;
        }
        continue;
      }
    }
    regions.set(name, value);
  }
  return regions;
}

json::Array patchBlockArray(const json::Array& blocks, const json::Object& patches) {
  json::Array out;
  out.reserve(blocks.size());
  for (const auto& block : blocks) {
    if (!block.isObject()) {
      out.push_back(block);
      continue;
    }
    const json::Value* id = block.find("id");
    const json::Value* patch = nullptr;
    if (id != nullptr && id->isString() && !id->asString().empty()) {
      patch = patches.find(id->asString());
    }
    // A null patch leaves its block as it is, unlike a null member in mergeOverlayInto. Patches
    // whose id matches no block have no effect.
    if (patch != nullptr && patch->isObject()) {
      out.push_back(MergeOverlay(block.asObject(), patch->asObject()));
    } else {
      out.push_back(deepClone(block.asObject()));
    }
  }
  return out;
}

// Values own their members, so a copy is already deep; these exist for callers that want to
// say so.
json::Object deepClone(const json::Object& object) { return object; }
json::Array deepCloneSlice(const json::Array& list) { return list; }

}  // namespace ozt::compiler
