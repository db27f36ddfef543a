// The site of the scale benchmark: what a large catalogue or news archive looks like to the
// build. N pages in 50 sections; every page shows one shared image (a logo) in its hero and
// one of 1,000 masters in a card, links to the next page, names an author (one of 50 data
// documents) and a promo (one of 20 fragments); one page in ten has a locale overlay. The
// masters are small PNGs, so that image work stays small and the content path shows.
#pragma once

#include <cstddef>
#include <string>

#include "platform/error.h"

namespace ozt::bench {

inline constexpr size_t kScaleMasters = 1000;

// Writes the site into `siteDir` (created); the same arguments give the same bytes.
Status GenerateScaleSite(const std::string& siteDir, size_t pages);

}  // namespace ozt::bench
