// A w x h RGB PNG of smooth content (libpng's simple writer), so that the file stays small
// while its decoded size is w x h: each pixel is (x/16 + red, y/16 + green, blue).
#pragma once

#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ozt::testing {

inline std::string SmoothPng(int w, int h, int red, int green, int blue) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * w + x) * 3];
      p[0] = static_cast<uint8_t>(x / 16 + red);
      p[1] = static_cast<uint8_t>(y / 16 + green);
      p[2] = static_cast<uint8_t>(blue);
    }
  }
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

}  // namespace ozt::testing
