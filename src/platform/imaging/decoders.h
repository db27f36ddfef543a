// The per-format decoders behind Decode and Probe. Each one checks the declared size with
// checkDimensions before it allocates pixel memory.
#pragma once

#include <string_view>

#include "platform/imaging/image.h"

namespace ozt::imaging::detail {

struct Limits {
  int64_t maxPixels = kMaxDecodePixels;
};

// "image too large: %dx%d pixels (limit %d pixels, %d per side)" or ok.
Status checkDimensions(int64_t width, int64_t height, const Limits& limits);

Result<ImageInfo> probeJPEG(std::string_view data);
Result<ImageInfo> probePNG(std::string_view data);
Result<ImageInfo> probeGIF(std::string_view data);
Result<ImageInfo> probeWebP(std::string_view data);

Result<Image> decodeJPEG(std::string_view data, int maxShrink, const Limits& limits);
Result<Image> decodePNG(std::string_view data, const Limits& limits);
Result<Image> decodeGIF(std::string_view data, const Limits& limits);
Result<Image> decodeWebP(std::string_view data, int maxShrink, const Limits& limits);

// The size a side has after shrinking by `denom`, rounded up as the JPEG scaler does.
inline int shrunkSide(int side, int denom) { return (side + denom - 1) / denom; }

}  // namespace ozt::imaging::detail
