// A bound on the work of reading one YAML document.
//
// Aliases and merge keys let a small file describe a huge tree: mappings that each merge the
// previous one twice double the work per level, so a kilobyte keeps a reader busy for hours,
// and an anchor may even refer to the mapping that holds it. A depth bound does not bound
// the count, so every YAML loader counts the nodes it visits, aliases and merges expanded,
// against an allowance that grows with the size of the text: far above what any real file
// needs (each node is visited about once, a merged mapping once per merge), far below what
// hurts. Past it the loader stops with kExcessiveAliasing as its parse error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ozt::yaml {

inline constexpr std::string_view kExcessiveAliasing = "document contains excessive aliasing";

// Nodes one document may be expanded into, for a text of `textBytes` bytes.
inline constexpr int64_t ExpansionAllowance(size_t textBytes) {
  return 20'000 + 32 * static_cast<int64_t>(textBytes);
}

// How deeply a loader follows nested mappings; only aliases can nest a tree deeper than the
// parser's own bound, so deeper nesting is excessive aliasing as well.
inline constexpr int kMaxExpansionDepth = 2'000;

class ExpansionBudget {
 public:
  explicit ExpansionBudget(size_t textBytes) : left_(ExpansionAllowance(textBytes)) {}

  // Counts `n` visited nodes; false once the allowance is spent (and from then on).
  bool spend(int64_t n = 1) {
    left_ -= n;
    return left_ >= 0;
  }
  bool exhausted() const { return left_ < 0; }

 private:
  int64_t left_;
};

}  // namespace ozt::yaml
