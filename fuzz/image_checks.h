// The properties every decode must keep, shared by the image fuzz target and the corpus
// regression test: bad data fails with an error (a crash or a sanitizer report is the
// fault), and what decodes is a consistent picture that the resampler can scale.
#pragma once

#include <string>
#include <string_view>

#include "platform/imaging/image.h"

namespace ozt::imaging {

// Small enough that a fuzzed header cannot make one input take seconds or gigabytes.
inline constexpr int64_t kFuzzMaxPixels = 1 << 20;

// Empty when every property holds for `data`, else what failed.
inline std::string CheckDecode(std::string_view data) {
  static constexpr int kShrinks[] = {1, 2, 4, 8};
  DecodeOptions options;
  options.maxShrink = kShrinks[data.size() % 4];
  options.maxPixels = kFuzzMaxPixels;
  auto probe = Probe(data);
  auto image = Decode(data, options);
  if (!image) {
    if (image.error().text().empty()) return "decode failed without a message";
    return {};
  }
  const Image& img = *image;
  if (img.width < 1 || img.height < 1) return "decoded an empty image";
  if (img.pixels.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return "pixel buffer does not match the size";
  }
  if (static_cast<int64_t>(img.width) * img.height > kFuzzMaxPixels) return "limit ignored";
  if (img.premultiplied) return "decoder returned premultiplied pixels";
  if (img.opaque) {
    for (size_t i = 3; i < img.pixels.size(); i += 4) {
      if (img.pixels[i] != 255) return "opaque image with a transparent pixel";
    }
  }
  if (!probe) return "decodes but does not probe";
  if (probe->format != SniffFormat(data)) return "probe and sniff disagree";
  // A GIF's first frame may be smaller than its screen; other formats decode what they
  // declare, shrunk by at most the requested factor.
  if (probe->format != Format::GIF &&
      (img.sourceWidth != probe->width || img.sourceHeight != probe->height)) {
    return "declared and decoded sizes differ";
  }
  if (img.width > img.sourceWidth || img.height > img.sourceHeight ||
      img.width * options.maxShrink < img.sourceWidth ||
      img.height * options.maxShrink < img.sourceHeight) {
    return "shrunk beyond the request";
  }
  for (auto [w, h] : {std::pair(7, 5), std::pair(1, 3)}) {
    Image out = CenterCropResize(img, w, h);
    if (out.width != w || out.height != h || out.pixels.size() != static_cast<size_t>(w) * h * 4) {
      return "resize gave the wrong size";
    }
    if (out.premultiplied) return "resize returned premultiplied pixels";
    if (img.opaque) {
      for (size_t i = 3; i < out.pixels.size(); i += 4) {
        if (out.pixels[i] != 255) return "resize made an opaque image transparent";
      }
    }
  }
  return {};
}

}  // namespace ozt::imaging
