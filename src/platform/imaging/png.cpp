// PNG through libpng's progressive-free reader. Like libjpeg, libpng reports errors by
// longjmp; the functions that hold a setjmp own no C++ objects (see jpeg.cpp). Every colour
// type ends as 8-bit RGBA: palettes and low bit depths are expanded, tRNS becomes alpha,
// grey becomes RGB and 16-bit samples keep their high byte.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <png.h>

#include "platform/imaging/decoders.h"

namespace ozt::imaging::detail {

namespace {

struct PngReader {
  png_structp png;
  png_infop info;
  const unsigned char* data;
  size_t size;
  size_t pos;
  char message[256];
};

void onError(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "%s", message ? message : "invalid data");
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void readBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  if (count > r->size - r->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data + r->pos, count);
  r->pos += count;
}

bool readHeader(PngReader* r) {
  r->message[0] = '\0';
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, onError, onWarning);
  if (r->png == nullptr) {
    std::snprintf(r->message, sizeof r->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(r->png))) return false;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) png_error(r->png, "out of memory");
  // Our own limit applies after the header; lift libpng's lower default so it does not
  // refuse first with a different message.
  png_set_user_limits(r->png, 0x7fffffff, 0x7fffffff);
  png_set_read_fn(r->png, r, readBytes);
  png_read_info(r->png, r->info);
  return true;
}

// Sets the transforms to 8-bit RGBA; false with the message on failure.
bool prepareOutput(PngReader* r, bool* opaque) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  int colorType = png_get_color_type(r->png, r->info);
  bool hasTRNS = png_get_valid(r->png, r->info, PNG_INFO_tRNS) != 0;
  *opaque = (colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTRNS;
  png_set_expand(r->png);
  png_set_strip_16(r->png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(r->png);
  if ((colorType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTRNS) {
    png_set_add_alpha(r->png, 0xff, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  if (png_get_rowbytes(r->png, r->info) != static_cast<size_t>(png_get_image_width(r->png, r->info)) * 4) {
    png_error(r->png, "unexpected row size after conversion");
  }
  return true;
}

bool readPixels(PngReader* r, png_bytepp rows) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_image(r->png, rows);
  // Up to IEND, so that a file cut short after its pixel data still counts as truncated.
  png_read_end(r->png, nullptr);
  return true;
}

struct ReaderGuard {
  PngReader* r;
  ~ReaderGuard() {
    if (r->png != nullptr) png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr);
  }
};

Error pngError(const PngReader& r) {
  return Errorf("png: {}", r.message[0] ? r.message : "invalid data");
}

}  // namespace

Result<ImageInfo> probePNG(std::string_view data) {
  PngReader r{};
  r.data = reinterpret_cast<const unsigned char*>(data.data());
  r.size = data.size();
  ReaderGuard guard{&r};
  if (!readHeader(&r)) return Fail(pngError(r));
  return ImageInfo{Format::PNG, static_cast<int>(png_get_image_width(r.png, r.info)),
                   static_cast<int>(png_get_image_height(r.png, r.info))};
}

Result<Image> decodePNG(std::string_view data, const Limits& limits) {
  PngReader r{};
  r.data = reinterpret_cast<const unsigned char*>(data.data());
  r.size = data.size();
  ReaderGuard guard{&r};
  if (!readHeader(&r)) return Fail(pngError(r));
  int64_t width = png_get_image_width(r.png, r.info);
  int64_t height = png_get_image_height(r.png, r.info);
  if (auto ok = checkDimensions(width, height, limits); !ok) {
    return Fail(Errorf("png: {}", ok.error()));
  }
  Image image;
  if (!prepareOutput(&r, &image.opaque)) return Fail(pngError(r));
  image.width = image.sourceWidth = static_cast<int>(width);
  image.height = image.sourceHeight = static_cast<int>(height);
  image.pixels.resize(static_cast<size_t>(width) * height * 4);
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < image.height; ++y) rows[y] = image.row(y);
  if (!readPixels(&r, rows.data())) return Fail(pngError(r));
  return image;
}

}  // namespace ozt::imaging::detail
