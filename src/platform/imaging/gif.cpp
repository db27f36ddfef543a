// GIF through giflib: the first frame only, as its own rectangle, with the transparent
// index of the graphic control extension that precedes it.
#include <cstring>
#include <vector>

#include <gif_lib.h>

#include "platform/imaging/decoders.h"

namespace ozt::imaging::detail {

namespace {

struct MemoryInput {
  const unsigned char* data;
  size_t size;
  size_t pos;
};

int readBytes(GifFileType* gif, GifByteType* out, int count) {
  auto* in = static_cast<MemoryInput*>(gif->UserData);
  size_t n = count < 0 ? 0 : static_cast<size_t>(count);
  if (n > in->size - in->pos) n = in->size - in->pos;
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  GifFileType* gif;
  ~GifCloser() {
    if (gif != nullptr) DGifCloseFile(gif, nullptr);
  }
};

Error gifError(int code) {
  const char* text = GifErrorString(code);
  return Errorf("gif: {}", text ? text : "invalid data");
}

Result<GifFileType*> open(MemoryInput& input, GifCloser& closer) {
  int err = 0;
  GifFileType* gif = DGifOpen(&input, readBytes, &err);
  if (gif == nullptr) return Fail(gifError(err));
  closer.gif = gif;
  return gif;
}

// Reads the records up to the first frame's descriptor (gif->Image), noting the transparent
// index of a graphic control extension on the way.
Status toFirstFrame(GifFileType* gif, int* transparent) {
  *transparent = -1;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Fail(gifError(gif->Error));
    if (type == TERMINATE_RECORD_TYPE) return Fail(NewError("gif: no image in file"));
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) return Fail(gifError(gif->Error));
      if (code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        *transparent = (ext[1] & 0x01) ? ext[4] : -1;
      }
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) return Fail(gifError(gif->Error));
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(gifError(gif->Error));
    return {};
  }
}

}  // namespace

// The first frame's size, which is what Decode returns (the logical screen may differ).
Result<ImageInfo> probeGIF(std::string_view data) {
  MemoryInput input{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  GifCloser closer{nullptr};
  auto gif = open(input, closer);
  if (!gif) return Fail(gif.error());
  int transparent = -1;
  if (auto ok = toFirstFrame(*gif, &transparent); !ok) return Fail(ok.error());
  return ImageInfo{Format::GIF, (*gif)->Image.Width, (*gif)->Image.Height};
}

// Rows are read one at a time (in interlace order) and turned into RGBA at once, so the
// decoder holds nothing of the size of the image beside the pixels it returns.
Result<Image> decodeGIF(std::string_view data, const Limits& limits) {
  MemoryInput input{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0};
  GifCloser closer{nullptr};
  auto opened = open(input, closer);
  if (!opened) return Fail(opened.error());
  GifFileType* gif = *opened;
  int transparent = -1;
  if (auto ok = toFirstFrame(gif, &transparent); !ok) return Fail(ok.error());
  const GifImageDesc& desc = gif->Image;
  if (auto ok = checkDimensions(desc.Width, desc.Height, limits); !ok) {
    return Fail(Errorf("gif: {}", ok.error()));
  }
  const ColorMapObject* map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr || map->Colors == nullptr) return Fail(NewError("gif: no color table"));
  int w = desc.Width, h = desc.Height;
  Image image;
  image.width = image.sourceWidth = w;
  image.height = image.sourceHeight = h;
  image.pixels.resize(static_cast<size_t>(w) * h * 4);
  image.opaque = true;
  std::vector<GifPixelType> indices(static_cast<size_t>(w));
  auto readRow = [&](int y) -> Status {
    if (DGifGetLine(gif, indices.data(), w) == GIF_ERROR) return Fail(gifError(gif->Error));
    uint8_t* out = image.row(y);
    for (GifPixelType index : indices) {
      if (index >= map->ColorCount) return Fail(NewError("gif: invalid pixel value"));
      if (index == transparent) {
        out[0] = out[1] = out[2] = out[3] = 0;
        image.opaque = false;
      } else {
        const GifColorType& c = map->Colors[index];
        out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
      }
      out += 4;
    }
    return {};
  };
  if (desc.Interlace) {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < h; y += kStep[pass]) {
        if (auto ok = readRow(y); !ok) return Fail(ok.error());
      }
    }
  } else {
    for (int y = 0; y < h; ++y) {
      if (auto ok = readRow(y); !ok) return Fail(ok.error());
    }
  }
  return image;
}

}  // namespace ozt::imaging::detail
