// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which
// must not return; we longjmp back. To keep that well-defined, the code between setjmp and
// any libjpeg call is plain C: the functions holding a setjmp own no C++ objects, and the
// pixel buffer is allocated between the phases.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>

#include "platform/imaging/decoders.h"

namespace ozt::imaging::detail {

namespace {

// A progressive file may hold any number of scans; real encoders use about ten.
constexpr int kMaxScans = 500;

struct JpegReader {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  jpeg_progress_mgr progress;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool created;
};

void onError(j_common_ptr cinfo) {
  auto* r = reinterpret_cast<JpegReader*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, r->message);
  std::longjmp(r->jump, 1);
}

// Warnings that mean the data is damaged (truncation above all) fail the decode, as they
// would otherwise yield a grey-filled picture; stray bytes between markers are harmless.
void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  int code = cinfo->err->msg_code;
  if (code == JWRN_EXTRANEOUS_DATA) return;
  onError(cinfo);
}

void onProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* r = reinterpret_cast<JpegReader*>(cinfo->client_data);
    std::snprintf(r->message, sizeof r->message, "too many progressive scans (more than %d)",
                  kMaxScans);
    std::longjmp(r->jump, 1);
  }
}

void silence(j_common_ptr) {}

// Header phase: returns false with r->message set on failure.
bool readHeader(JpegReader* r, const unsigned char* data, unsigned long size) {
  std::memset(&r->cinfo, 0, sizeof r->cinfo);
  r->created = false;
  r->message[0] = '\0';
  r->cinfo.err = jpeg_std_error(&r->err);
  r->err.error_exit = onError;
  r->err.emit_message = onMessage;
  r->err.output_message = silence;
  r->cinfo.client_data = r;
  if (setjmp(r->jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  r->progress.progress_monitor = onProgress;
  r->cinfo.progress = &r->progress;
  jpeg_mem_src(&r->cinfo, data, size);
  jpeg_read_header(&r->cinfo, TRUE);
  return true;
}

bool prepareOutput(JpegReader* r, int denom, bool cmyk) {
  if (setjmp(r->jump)) return false;
  r->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  r->cinfo.scale_num = 1;
  r->cinfo.scale_denom = static_cast<unsigned int>(denom);
  r->cinfo.dct_method = JDCT_ISLOW;
  jpeg_calc_output_dimensions(&r->cinfo);
  return true;
}

bool readPixels(JpegReader* r, unsigned char* pixels, size_t stride) {
  if (setjmp(r->jump)) return false;
  jpeg_start_decompress(&r->cinfo);
  while (r->cinfo.output_scanline < r->cinfo.output_height) {
    JSAMPROW row = pixels + static_cast<size_t>(r->cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&r->cinfo, &row, 1);
  }
  jpeg_finish_decompress(&r->cinfo);
  return true;
}

struct ReaderGuard {
  JpegReader* r;
  ~ReaderGuard() {
    if (r->created) jpeg_destroy_decompress(&r->cinfo);
  }
};

Error jpegError(const JpegReader& r) {
  return Errorf("jpeg: {}", r.message[0] ? r.message : "invalid data");
}

// CMYK as Adobe writes it (inverted) or plain, to RGB, in place.
void cmykToRGBA(uint8_t* p, size_t pixels, bool inverted) {
  for (size_t i = 0; i < pixels; ++i, p += 4) {
    int c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) {
      c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    }
    p[0] = static_cast<uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

}  // namespace

Result<ImageInfo> probeJPEG(std::string_view data) {
  JpegReader r;
  ReaderGuard guard{&r};
  if (!readHeader(&r, reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    return Fail(jpegError(r));
  }
  ImageInfo info{Format::JPEG, static_cast<int>(r.cinfo.image_width),
                 static_cast<int>(r.cinfo.image_height)};
  if (r.cinfo.progressive_mode) {
    // Every scan refines the whole image, so libjpeg keeps all coefficients (64 of 2 bytes a
    // block, blocks padded to whole MCUs) until the last one.
    for (int c = 0; c < r.cinfo.num_components; ++c) {
      const jpeg_component_info& comp = r.cinfo.comp_info[c];
      auto roundUp = [](int64_t n, int64_t m) { return m > 0 ? (n + m - 1) / m * m : n; };
      int64_t blocks = roundUp(comp.width_in_blocks, comp.h_samp_factor) *
                       roundUp(comp.height_in_blocks, comp.v_samp_factor);
      info.decoderBytes += blocks * DCTSIZE2 * static_cast<int64_t>(sizeof(JCOEF));
    }
  }
  return info;
}

Result<Image> decodeJPEG(std::string_view data, int maxShrink, const Limits& limits) {
  JpegReader r;
  ReaderGuard guard{&r};
  if (!readHeader(&r, reinterpret_cast<const unsigned char*>(data.data()), data.size())) {
    return Fail(jpegError(r));
  }
  if (auto ok = checkDimensions(r.cinfo.image_width, r.cinfo.image_height, limits); !ok) {
    return Fail(Errorf("jpeg: {}", ok.error()));
  }
  bool cmyk = r.cinfo.jpeg_color_space == JCS_CMYK || r.cinfo.jpeg_color_space == JCS_YCCK;
  if (!prepareOutput(&r, maxShrink, cmyk)) return Fail(jpegError(r));
  Image image;
  image.width = static_cast<int>(r.cinfo.output_width);
  image.height = static_cast<int>(r.cinfo.output_height);
  image.sourceWidth = static_cast<int>(r.cinfo.image_width);
  image.sourceHeight = static_cast<int>(r.cinfo.image_height);
  image.opaque = true;
  size_t stride = static_cast<size_t>(image.width) * 4;
  image.pixels.resize(stride * image.height);
  if (!readPixels(&r, image.pixels.data(), stride)) return Fail(jpegError(r));
  if (cmyk) {
    cmykToRGBA(image.pixels.data(), static_cast<size_t>(image.width) * image.height,
               r.cinfo.saw_Adobe_marker);
  }
  return image;
}

}  // namespace ozt::imaging::detail
