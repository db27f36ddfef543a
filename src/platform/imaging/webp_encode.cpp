// Lossy WebP encoding into memory: the default preset at the caller's quality, RGBA pixels
// imported into an ARGB picture.
#include <webp/encode.h>

#include "platform/imaging/image.h"

namespace ozt::imaging {

namespace {

// Frees the picture's pixel memory on each return after WebPPictureInit, including the failed
// import.
struct PictureGuard {
  WebPPicture* picture;
  ~PictureGuard() { WebPPictureFree(picture); }
};

// Releases the buffer that WebPMemoryWrite grows, whether encoding succeeds or fails partway.
struct WriterGuard {
  WebPMemoryWriter* writer;
  ~WriterGuard() { WebPMemoryWriterClear(writer); }
};

}  // namespace

Status CheckEncodableSize(int width, int height) {
  if (width < 1 || height < 1 || width > kMaxWebPSide || height > kMaxWebPSide) {
    return Fail(Errorf("derivative size {}x{} is beyond the WebP limit of {} pixels a side", width,
                       height, kMaxWebPSide));
  }
  return {};
}

Result<std::string> EncodeWebP(const Image& image, float quality) {
  if (auto ok = CheckEncodableSize(image.width, image.height); !ok) return Fail(ok.error());
  // Opaque images pass even when marked premultiplied, because with alpha 255 the premultiplied
  // and straight colours are the same.
  if (image.premultiplied && !image.opaque) {
    return Fail(NewError("webp encode: pixels must have straight alpha"));
  }
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, quality) || !WebPValidateConfig(&config)) {
    return Fail(Errorf("webp encode: invalid configuration (quality {})", quality));
  }
  WebPPicture picture;
  if (!WebPPictureInit(&picture)) return Fail(NewError("webp encode: library version mismatch"));
  PictureGuard pictureGuard{&picture};
  // The ARGB flag, width and height must be set before the import, which allocates and fills the
  // picture according to them.
  picture.use_argb = 1;
  picture.width = image.width;
  picture.height = image.height;
  if (!WebPPictureImportRGBA(&picture, image.pixels.data(), image.width * 4)) {
    return Fail(NewError("webp encode: out of memory importing pixels"));
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  WriterGuard writerGuard{&writer};
  // WebPEncode hands its output to this callback in pieces, and custom_ptr tells the callback
  // which writer to append to.
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  if (!WebPEncode(&config, &picture)) {
    return Fail(Errorf("webp encode: error code {}", static_cast<int>(picture.error_code)));
  }
  // The string copies the bytes before the guards run and free writer.mem. The explicit length
  // matters because the encoded data can contain zero bytes.
  return std::string(reinterpret_cast<const char*>(writer.mem), writer.size);
}

}  // namespace ozt::imaging
