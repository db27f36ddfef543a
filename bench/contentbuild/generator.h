// A deterministic generator of content trees for the content build benchmark.
//
// N pages under 20 sections (nested slugs), each with a "main" region of blocks (a hero with
// an image slot, text with a page link, a promo with a fragment reference, a card list with
// nested images and data references) and a "sidebar" region; a third of the pages have a
// locale overlay, an audience overlay and (every sixth page) a combined one. Data documents
// nest three deep (author -> company -> region) and some carry locale overlays. 200
// fragments, each linking a page and another fragment.
#pragma once

#include <cstddef>
#include <string>

namespace ozt::bench {

struct TreeStats {
  size_t files = 0;
  size_t bytes = 0;
};

// Writes the tree under `root` (which must exist); the same N always gives the same bytes.
TreeStats GenerateContentTree(const std::string& root, size_t pages, size_t fragments = 200);

}  // namespace ozt::bench
