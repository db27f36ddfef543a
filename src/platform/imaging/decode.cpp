/*
 * Picks a codec by an image's leading bytes and hands the data on to it. Probe and Decode both
 * switch on SniffFormat, so they agree on the format of the same data, and a format that is not
 * recognised falls out of the switch to one shared error. Decode and DecodeMemory both round the
 * shrink limit through clampShrink, which keeps the estimate in step with the scale passed to the
 * decoder. There is no shared state.
 */
#include <cstring>

#include "platform/imaging/decoders.h"
#include "platform/imaging/image.h"

namespace ozt::imaging {

namespace detail {

Status checkDimensions(int64_t width, int64_t height, const Limits& limits) {
  if (width < 1 || height < 1) {
    return Fail(Errorf("invalid image size {}x{}", width, height));
  }
  // The sides are tested first, so the product is computed only for sides up to 65535 and cannot
  // overflow int64_t.
  if (width > kMaxDecodeSide || height > kMaxDecodeSide || width * height > limits.maxPixels) {
    return Fail(Errorf("image too large: {}x{} pixels (limit {} pixels, {} per side)", width,
                       height, limits.maxPixels, kMaxDecodeSide));
  }
  return {};
}

}  // namespace detail

Format SniffFormat(std::string_view data) {
  auto startsWith = [&](std::string_view magic) {
    return data.size() >= magic.size() && std::memcmp(data.data(), magic.data(), magic.size()) == 0;
  };
  if (startsWith("\xFF\xD8\xFF")) return Format::JPEG;
  if (startsWith("\x89PNG\r\n\x1A\n")) return Format::PNG;
  if (startsWith("GIF87a") || startsWith("GIF89a")) return Format::GIF;
  // RIFF is a general container, so the tag at offset 8 decides; the length test keeps substr from
  // throwing on short data.
  if (data.size() >= 12 && startsWith("RIFF") && data.substr(8, 4) == "WEBP") return Format::WebP;
  return Format::Unknown;
}

std::string_view FormatName(Format format) {
  switch (format) {
    case Format::JPEG: return "jpeg";
    case Format::PNG: return "png";
    case Format::GIF: return "gif";
    case Format::WebP: return "webp";
    case Format::Unknown: break;
  }
  return "unknown";
}

namespace {
Error unknownFormat(std::string_view data) {
  if (data.empty()) return NewError("image: empty data");
  return NewError("image: unknown format");
}

// Rounds down, so the caller's limit is never exceeded: 7 gives 4, and zero or a negative value
// gives 1.
int clampShrink(int maxShrink) {
  // Only the power-of-two scales have fast paths in libjpeg-turbo.
  if (maxShrink >= 8) return 8;
  if (maxShrink >= 4) return 4;
  if (maxShrink >= 2) return 2;
  return 1;
}
}  // namespace

Result<ImageInfo> Probe(std::string_view data) {
  switch (SniffFormat(data)) {
    case Format::JPEG: return detail::probeJPEG(data);
    case Format::PNG: return detail::probePNG(data);
    case Format::GIF: return detail::probeGIF(data);
    case Format::WebP: return detail::probeWebP(data);
    case Format::Unknown: break;
  }
  return Fail(unknownFormat(data));
}

int64_t DecodeMemory(const ImageInfo& info, int maxShrink) {
  int shrink =
      info.format == Format::JPEG || info.format == Format::WebP ? clampShrink(maxShrink) : 1;
  // Sides round up: a 4001x3000 JPEG with maxShrink 5 shrinks by 4 to 1001x750, so 3,003,000 bytes
  // plus decoderBytes.
  int64_t w = detail::shrunkSide(info.width, shrink);
  int64_t h = detail::shrunkSide(info.height, shrink);
  return w * h * 4 + info.decoderBytes;
}

Result<Image> Decode(std::string_view data, const DecodeOptions& options) {
  // A negative maxPixels selects the default too, just as 0 does.
  detail::Limits limits{options.maxPixels > 0 ? options.maxPixels : kMaxDecodePixels};
  int shrink = clampShrink(options.maxShrink);
  switch (SniffFormat(data)) {
    case Format::JPEG: return detail::decodeJPEG(data, shrink, limits);
    case Format::PNG: return detail::decodePNG(data, limits);
    case Format::GIF: return detail::decodeGIF(data, limits);
    case Format::WebP: return detail::decodeWebP(data, shrink, limits);
    case Format::Unknown: break;
  }
  return Fail(unknownFormat(data));
}

}  // namespace ozt::imaging
