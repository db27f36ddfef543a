// WebP through libwebp's advanced decoding API, which can scale while decoding.
#include <webp/decode.h>

#include "platform/imaging/decoders.h"

namespace ozt::imaging::detail {

namespace {

// Turns a failed libwebp status into a message with the format prefix. VP8_STATUS_OK has no case
// and would come out as "decoding failed", so callers compare against it first.
Error webpError(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return NewError("webp: out of memory");
    case VP8_STATUS_INVALID_PARAM: return NewError("webp: invalid parameter");
    case VP8_STATUS_BITSTREAM_ERROR: return NewError("webp: invalid bitstream");
    case VP8_STATUS_UNSUPPORTED_FEATURE: return NewError("webp: unsupported feature");
    case VP8_STATUS_SUSPENDED: return NewError("webp: suspended");
    case VP8_STATUS_NOT_ENOUGH_DATA: return NewError("webp: not enough data");
    default: break;
  }
  return NewError("webp: decoding failed");
}

}  // namespace

Result<ImageInfo> probeWebP(std::string_view data) {
  // The struct is uninitialised until WebPGetFeatures succeeds, so the status check has to come
  // before any field is read. An animated file passes here with its flag set, although decodeWebP
  // refuses it.
  WebPBitstreamFeatures features;
  VP8StatusCode status =
      WebPGetFeatures(reinterpret_cast<const uint8_t*>(data.data()), data.size(), &features);
  if (status != VP8_STATUS_OK) return Fail(webpError(status));
  return ImageInfo{Format::WebP, features.width, features.height, features.has_animation != 0};
}

Result<Image> decodeWebP(std::string_view data, int maxShrink, const Limits& limits) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  WebPDecoderConfig config;
  // This fills the whole config with defaults, so it has to run before the input features and
  // options are written.
  if (!WebPInitDecoderConfig(&config)) return Fail(NewError("webp: library version mismatch"));
  VP8StatusCode status = WebPGetFeatures(bytes, data.size(), &config.input);
  if (status != VP8_STATUS_OK) return Fail(webpError(status));
  if (config.input.has_animation) return Fail(NewError("webp: animated images are not supported"));
  // The check uses the size from the header, so an oversized image is refused before its pixel
  // buffer is allocated.
  if (auto ok = checkDimensions(config.input.width, config.input.height, limits); !ok) {
    return Fail(Errorf("webp: {}", ok.error()));
  }
  Image image;
  image.sourceWidth = config.input.width;
  image.sourceHeight = config.input.height;
  image.width = shrunkSide(config.input.width, maxShrink);
  image.height = shrunkSide(config.input.height, maxShrink);
  image.opaque = !config.input.has_alpha;
  if (maxShrink > 1) {
    config.options.use_scaling = 1;
    config.options.scaled_width = image.width;
    config.options.scaled_height = image.height;
  }
  image.pixels.resize(static_cast<size_t>(image.width) * image.height * 4);
  config.output.colorspace = MODE_RGBA;
  // The decoder writes straight into image.pixels, so the vector must not be resized between here
  // and WebPDecode. Stride and size describe tightly packed rows of four bytes per pixel.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image.pixels.data();
  config.output.u.RGBA.stride = image.width * 4;
  config.output.u.RGBA.size = image.pixels.size();
  status = WebPDecode(bytes, data.size(), &config);
  // Runs before the status check so that both outcomes release the decoder's own buffers; external
  // memory is left alone and stays with the image.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return Fail(webpError(status));
  if (image.opaque) {
    // A lossless bitstream's "no alpha" flag is only a hint, and the decoder returns the
    // alpha it decodes; believe the pixels.
    for (size_t i = 3; i < image.pixels.size(); i += 4) {
      if (image.pixels[i] != 255) {
        image.opaque = false;
        break;
      }
    }
  }
  return image;
}

}  // namespace ozt::imaging::detail
