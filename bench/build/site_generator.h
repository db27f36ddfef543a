// A generated site for the build benchmark: manifest, registry sources, the frontend SDK
// stand-in with a tsx stand-in (node runs the .mjs scripts), and a content tree of N pages
// and 20 fragments whose blocks use M DAM images (synthetic photos, 1600x1067 WebP) through a
// 16:9 hero slot (three widths), a square card slot (one width) and the default slot.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace ozt::bench {

struct SiteStats {
  size_t pages = 0;
  size_t fragments = 0;
  size_t images = 0;
  size_t imageBytes = 0;
};

// Writes the site into `siteDir` (created); the same arguments give the same bytes.
Result<SiteStats> GenerateBuildSite(const std::string& siteDir, size_t pages, size_t images);

// What surrounds a content tree in every generated site: .ozt.yaml, the registry sources
// (`components` is the component registry's TypeScript), the renderer, the SDK stand-in and
// a tsx stand-in.
Status WriteSiteScaffold(const std::string& siteDir, std::string_view components);

// One DAM asset `id` (folder f<folder>) whose single approved version v1 stores `bytes` under
// dam/blobs/<sha256>.<ext> of the content tree.
Status WriteDamAsset(const std::string& contentDir, const std::string& id, size_t folder,
                     std::string_view bytes, std::string_view mime, std::string_view ext,
                     int width, int height);

}  // namespace ozt::bench
