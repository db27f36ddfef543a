// Decoded images and the codecs the derivative pipeline needs: decoders for JPEG, PNG, GIF
// (first frame) and WebP chosen by the leading bytes, the centre-crop resampler and the
// lossy WebP encoder. Pixels are 8-bit RGBA rows without padding.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace ozt::imaging {

// Declared dimensions beyond these are refused before any pixel memory is allocated: a
// 100-megapixel RGBA buffer is 400 MB, which is as much as a build should risk on one
// image, and no format we read encodes a side longer than 65535 pixels.
inline constexpr int64_t kMaxDecodePixels = 100'000'000;
inline constexpr int kMaxDecodeSide = 65535;

// An allocator that leaves new elements uninitialised. Every pixel buffer is written in
// full by whoever fills it (a decoder, the resampler), so zero-filling megabytes first
// would only cost time.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using PixelBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

struct Image {
  int width = 0;
  int height = 0;
  // RGBA, 4 bytes a pixel, width * 4 bytes a row. Straight (non-premultiplied) alpha unless
  // `premultiplied` says otherwise.
  PixelBuffer pixels;
  // Every alpha value is 255 (known from the format, so nobody has to scan for it).
  bool opaque = true;
  bool premultiplied = false;
  // The size the file declares; larger than width/height when the decoder shrank the image
  // on load.
  int sourceWidth = 0;
  int sourceHeight = 0;

  uint8_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * width * 4; }
  const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * width * 4; }
};

enum class Format { Unknown, JPEG, PNG, GIF, WebP };

// The format by the file's leading bytes.
Format SniffFormat(std::string_view data);
std::string_view FormatName(Format format);

struct ImageInfo {
  Format format = Format::Unknown;
  int width = 0;
  int height = 0;
  // More than one frame, as far as the header tells (WebP only).
  bool animated = false;
  // What the decoder holds beside the pixels it returns, while it decodes: a progressive
  // JPEG keeps the coefficients of the whole image, whatever the scale it decodes to.
  int64_t decoderBytes = 0;
};

// Reads only the header (for GIF, up to its first frame): format and the dimensions Decode
// gives the image.
Result<ImageInfo> Probe(std::string_view data);

// The memory Decode of this image takes at its peak with this maxShrink: its RGBA pixels at
// the size it really decodes to (JPEG and WebP shrink on load, PNG and GIF always decode at
// full size) plus the decoder's own buffers.
int64_t DecodeMemory(const ImageInfo& info, int maxShrink);

struct DecodeOptions {
  // The decoder may shrink the image on load by 1/2, 1/4 or 1/8 (JPEG through DCT scaling,
  // WebP through its scaler) but never by more than this denominator. 1 decodes full size.
  int maxShrink = 1;
  // Refuse declarations of more pixels than this (0: kMaxDecodePixels). Fuzzing lowers it.
  int64_t maxPixels = 0;
};

// Decodes the first image of the file into straight RGBA. Unknown formats, truncated or
// corrupt data and oversized declarations fail; nothing here aborts or throws.
Result<Image> Decode(std::string_view data, const DecodeOptions& options = {});

// Converts straight alpha to premultiplied in place (a no-op for opaque images).
void Premultiply(Image& image);
// And back, for encoders that want straight alpha.
void Unpremultiply(Image& image);

// The rectangle of the source to scale, in source pixels; fractional edges are allowed
// (a crop computed on the full-size image maps to fractions of a shrunken one).
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// Scales `area` of a premultiplied (or opaque) source onto a new w x h image with the
// Catmull-Rom kernel. The result is premultiplied like the source.
Image ResizeArea(const Image& src, const Rect& area, int w, int h);

// The centred crop of a source of sw x sh pixels to the target ratio w/h, in integer source
// pixels: the source's own bounds when the ratios are equal.
struct CropBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
CropBox CenterCrop(int sw, int sh, int w, int h);

// Crops `image` around its centre to the ratio of w x h and scales it to exactly that size.
// Accepts straight or premultiplied input; returns straight RGBA.
Image CenterCropResize(const Image& image, int w, int h);

// WebP stores each side in 14 bits. Derivative sizes come from content (slot widths, the
// DAM record's dimensions), so they are checked against this before any pixel is scaled.
inline constexpr int kMaxWebPSide = 16383;
// "derivative size %dx%d is beyond the WebP limit of %d pixels a side" or ok.
Status CheckEncodableSize(int width, int height);

// Lossy WebP of straight RGBA pixels: the default preset at `quality` (0..100).
Result<std::string> EncodeWebP(const Image& image, float quality);

}  // namespace ozt::imaging
