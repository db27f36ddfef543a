/*
 * Checks the decoders, the crop, the resampler and the WebP encoder end to end. Real files come in
 * through fixture() and go through Probe and Decode, while damaged or oversized inputs are patched
 * or built byte by byte in memory. Resizing is tested on images made by solid(), where the right
 * answer is known outright, and on noise, where referenceResize() computes it slowly in floating
 * point. Pixels are read back with pixel() and compared with expectNear(), which allows colour a
 * tolerance but alpha none.
 */
#include "platform/imaging/image.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ozt::imaging {
namespace {

// A file that can't be read records a failure here but doesn't end the test, since ASSERT needs a
// void function. The caller then goes on with an empty string.
std::string fixture(const std::string& name) {
  auto data = fs::ReadFile(std::string(OZT_SOURCE_DIR) + "/tests/fixtures/images/" + name);
  EXPECT_TRUE(data) << name;
  return data ? *data : std::string();
}

// Channels are ints, so a difference can go below zero without wrapping and failures print as
// numbers rather than characters.
struct RGBA {
  int r, g, b, a;
};

// Does no bounds check: x must be below the width and y below the height. Pixels are four bytes
// each, so x = 20 starts at byte 80 of its row.
RGBA pixel(const Image& img, int x, int y) {
  const uint8_t* p = img.row(y) + x * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Lossy coding and rounding may move a colour, but alpha must match exactly whatever the
// tolerance, so a pixel that turns slightly transparent fails.
void expectNear(RGBA got, RGBA want, int tolerance, const std::string& what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
  EXPECT_EQ(got.a, want.a) << what;
}

constexpr RGBA kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kBlack{0, 0, 0, 255},
    kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

// Every fixture is 24x16 with a distinct left and right half.
TEST(Decode, EveryFormatAndColourTypeToStraightRGBA) {
  struct Case {
    std::string file;
    Format format;
    bool opaque;
    RGBA left, right;
    // Allowed error per colour channel: 0 where the format stores these colours exactly, more for
    // JPEG and lossy WebP.
    int tolerance;
  } cases[] = {
      {"rgb.jpg", Format::JPEG, true, kRed, kBlue, 12},
      {"progressive.jpg", Format::JPEG, true, kRed, kBlue, 12},
      {"grey.jpg", Format::JPEG, true, kBlack, kWhite, 6},
      {"cmyk.jpg", Format::JPEG, true, kRed, kBlue, 16},
      {"palette.png", Format::PNG, true, kRed, kBlue, 0},
      {"grey.png", Format::PNG, true, kBlack, kWhite, 0},
      {"grey16.png", Format::PNG, true, kBlack, kWhite, 0},
      {"rgb16.png", Format::PNG, true, kRed, kBlue, 0},
      {"rgba.png", Format::PNG, false, kRed, kClear, 0},
      {"rgba16.png", Format::PNG, false, kRed, kClear, 0},
      {"trns.png", Format::PNG, false, kRed, kClear, 0},
      {"interlaced.png", Format::PNG, true, kRed, kBlue, 0},
      {"transparent.gif", Format::GIF, false, kRed, kClear, 0},
      {"interlaced.gif", Format::GIF, true, kRed, kBlue, 0},
      {"lossy.webp", Format::WebP, true, kRed, kBlue, 16},
      {"alpha.webp", Format::WebP, false, kRed, kClear, 0},
  };
  for (const auto& c : cases) {
    std::string data = fixture(c.file);
    EXPECT_EQ(SniffFormat(data), c.format) << c.file;
    // Probe and Decode must report the same size, because DecodeMemory works out a decode's cost
    // from what Probe returned.
    auto info = Probe(data);
    ASSERT_TRUE(info) << c.file << ": " << info.error().text();
    EXPECT_EQ(std::pair(info->width, info->height), std::pair(24, 16)) << c.file;
    auto img = Decode(data);
    ASSERT_TRUE(img) << c.file << ": " << img.error().text();
    EXPECT_EQ(std::pair(img->width, img->height), std::pair(24, 16)) << c.file;
    EXPECT_EQ(img->opaque, c.opaque) << c.file;
    EXPECT_FALSE(img->premultiplied);
    // Columns 3 and 20 lie well inside their halves. The edge is at column 12, where lossy
    // compression blends the two colours.
    RGBA right = pixel(*img, 20, 8);
    if (c.right.a == 0) right.r = right.g = right.b = 0;  // colour under alpha 0 is free
    expectNear(pixel(*img, 3, 8), c.left, c.tolerance, c.file + " left");
    expectNear(right, c.right, c.tolerance, c.file + " right");
  }
}

TEST(Decode, JPEGAndWebPShrinkOnLoad) {
  for (std::string file : {"rgb.jpg", "lossy.webp"}) {
    DecodeOptions options;
    // Allows halving each side, so 24x16 comes out as 12x8 while sourceWidth and sourceHeight keep
    // the full size.
    options.maxShrink = 2;
    auto img = Decode(fixture(file), options);
    ASSERT_TRUE(img) << file;
    EXPECT_EQ(std::pair(img->width, img->height), std::pair(12, 8)) << file;
    EXPECT_EQ(std::pair(img->sourceWidth, img->sourceHeight), std::pair(24, 16)) << file;
    expectNear(pixel(*img, 1, 4), kRed, 16, file);
  }
  // Formats without a scaler ignore the request.
  DecodeOptions options;
  // Were this applied, the PNG would come out 3 pixels wide.
  options.maxShrink = 8;
  EXPECT_EQ(Decode(fixture("rgba.png"), options)->width, 24);
}

// The memory a decode takes, known from the header before any pixel is allocated: what
// the decoder really allocates, not what the derivatives will need. PNG and GIF decode at
// full size whatever shrink is allowed; a progressive JPEG holds every coefficient besides.
TEST(Decode, DecodeMemoryIsWhatTheDecoderAllocates) {
  struct Case {
    std::string file;
    int maxShrink;
    // Bytes of the decoded pixel buffer, at four per pixel: 24 * 16 * 4 = 1536 at full size, 12 *
    // 8 * 4 = 384 when halved.
    int64_t pixels;
  } cases[] = {
      {"rgb.jpg", 2, 12 * 8 * 4},          {"progressive.jpg", 2, 12 * 8 * 4},
      {"lossy.webp", 2, 12 * 8 * 4},       {"rgba.png", 8, 24 * 16 * 4},
      {"interlaced.png", 2, 24 * 16 * 4},  {"interlaced.gif", 8, 24 * 16 * 4},
      {"transparent.gif", 2, 24 * 16 * 4},
  };
  for (const Case& c : cases) {
    // Probe isn't told about shrinking. The limit goes to DecodeMemory later, so one probe can
    // answer for several limits.
    auto info = Probe(fixture(c.file));
    ASSERT_TRUE(info) << c.file;
    DecodeOptions options;
    options.maxShrink = c.maxShrink;
    auto img = Decode(fixture(c.file), options);
    ASSERT_TRUE(img) << c.file;
    EXPECT_EQ(static_cast<int64_t>(img->pixels.size()), c.pixels) << c.file;
    // The bound is 2304 bytes, six times the 384 bytes of shrunk pixels, so leaving the
    // coefficients out would badly understate the cost.
    if (c.file == "progressive.jpg") {
      // Three components of at least 3x2 blocks of 64 two-byte coefficients.
      EXPECT_GE(info->decoderBytes, 3 * 6 * 128) << c.file;
    } else {
      EXPECT_EQ(info->decoderBytes, 0) << c.file;
    }
    // The decoder's own memory is added whole, not scaled down by the shrink.
    EXPECT_EQ(DecodeMemory(*info, c.maxShrink), c.pixels + info->decoderBytes) << c.file;
  }

  // A GIF's first frame may be larger than the screen it declares: the frame decides.
  std::string gif = fixture("interlaced.gif");
  // Bytes 6 to 9 of a GIF hold the screen width and height, low byte first. This declares a 1x1
  // screen and leaves the 24x16 frame as it was.
  gif[6] = 1, gif[7] = 0, gif[8] = 1, gif[9] = 0;
  auto info = Probe(gif);
  ASSERT_TRUE(info);
  EXPECT_EQ(std::pair(info->width, info->height), std::pair(24, 16));
  EXPECT_EQ(DecodeMemory(*info, 8), 24 * 16 * 4);
  auto img = Decode(gif);
  ASSERT_TRUE(img) << img.error().text();
  EXPECT_EQ(std::pair(img->width, img->height), std::pair(24, 16));
  expectNear(pixel(*img, 3, 8), kRed, 0, "patched gif");
}

TEST(Decode, DamagedDataFailsWithoutCrashing) {
  for (std::string file : {"rgb.jpg", "progressive.jpg", "palette.png", "rgba.png",
                           "interlaced.png", "transparent.gif", "interlaced.gif", "lossy.webp",
                           "alpha.webp"}) {
    std::string data = fixture(file);
    // The cuts go from nothing at all to nearly complete. Losing the last 12 bytes takes away just
    // the closing IEND chunk of a PNG that ends with it (length, type and CRC, no data), so a file
    // with all its rows but no end must still fail.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{8}, size_t{20}, data.size() / 2,
                        data.size() - 12}) {
      auto img = Decode(data.substr(0, keep));
      EXPECT_FALSE(img) << file << " truncated to " << keep;
    }
  }
  struct Case {
    // want is only the start of the message: it pins which decoder refused the data and leaves the
    // rest of the wording free.
    std::string name, data, want;
  } cases[] = {
      {"empty", "", "image: empty data"},
      {"text with an image extension", "hello, I am not a PNG", "image: unknown format"},
      {"jpeg without frame", std::string("\xFF\xD8\xFF\xD9", 4), "jpeg: "},
      {"png bad crc", [] {
         // Each damaged input is built by a lambda called on the spot. XOR with a non-zero value
         // is certain to change the byte, whatever it held.
         std::string d = fixture("rgb16.png");
         d[d.size() / 2] ^= 0x55;
         return d;
       }(), "png: "},
      {"gif bad lzw size", [] {
         std::string d = fixture("interlaced.gif");
         // Finds the first comma byte, which marks the image descriptor only if no earlier byte,
         // such as a palette entry, has the same value. The descriptor takes 10 bytes with its
         // comma, so desc + 10 is the code size as long as the frame has no colour table of its
         // own.
         size_t desc = d.find(',');
         // The first codes are one bit wider than this value, so 15 asks for 16 bits where GIF
         // allows at most 12.
         d[desc + 10] = 15;  // LZW minimum code size after the image descriptor
         return d;
       }(), "gif: "},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.data);
    ASSERT_FALSE(img) << c.name;
    EXPECT_TRUE(img.error().text().starts_with(c.want)) << c.name << ": " << img.error().text();
  }
}

// High byte first, as PNG stores its numbers. Each cast keeps only the low eight bits of the
// shifted value.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Takes the four-letter type and the data joined, so the input must be at least 4 bytes long. The
// length field counts the data alone, hence the - 4, while the CRC covers both: "IEND" by itself
// gives length 0.
std::string pngChunk(const std::string& typeAndData) {
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typeAndData.data()), typeAndData.size());
  return be32(static_cast<uint32_t>(typeAndData.size() - 4)) + typeAndData +
         be32(static_cast<uint32_t>(crc));
}

// The checksums are right, so a refusal can't be blamed on a bad CRC. Binary literals are given
// their length because a std::string built from a plain literal would stop at the first zero byte.
std::string pngHeader(uint32_t w, uint32_t h) {
  return std::string("\x89PNG\r\n\x1A\n", 8) +
         pngChunk("IHDR" + be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
         pngChunk("IDAT" + std::string("\x78\x9c\x03\x00", 4)) + pngChunk("IEND");
}

// Just enough markers to declare a frame and start a scan, with no image data after them. JPEG
// puts height before width, both high byte first.
std::string jpegHeader(uint16_t w, uint16_t h) {
  std::string s("\xFF\xD8", 2);
  s += std::string("\xFF\xC0\x00\x0B\x08", 5);
  s += static_cast<char>(h >> 8), s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8), s += static_cast<char>(w & 0xFF);
  s += std::string("\x01\x01\x11\x00", 4);
  s += std::string("\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00", 10);
  return s;
}

// Writes the size twice, for the screen and for the frame, since the frame's size is the one that
// counts. It stops after the LZW code size, before any pixel data.
std::string gifHeader(uint16_t w, uint16_t h) {
  auto le = [](uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  return "GIF89a" + le(w) + le(h) + std::string("\x00\x00\x00", 3) + "," + le(0) + le(0) + le(w) +
         le(h) + std::string("\x00\x08", 2);
}

// The canvas size is stored as three bytes, low byte first, holding the value minus one: 16383 is
// written as 16382. Both sides must therefore be at least 1, or the subtraction wraps.
std::string webpHeader(uint32_t w, uint32_t h) {
  auto le24 = [](uint32_t v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                       static_cast<char>((v >> 16) & 0xFF)};
  };
  std::string vp8x = "VP8X" + std::string("\x0A\x00\x00\x00", 4) + std::string(4, '\0') +
                     le24(w - 1) + le24(h - 1);
  std::string body = "WEBP" + vp8x;
  // The body is 22 bytes, so the two low bytes written below hold its size and the upper two can
  // be plain zeros.
  uint32_t size = static_cast<uint32_t>(body.size());
  return "RIFF" + std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8), 0, 0} + body;
}

// Declared sizes beyond the limit are refused from the header alone: the data behind them
// would not even fill a row, so any allocation first would be the bug.
TEST(Decode, RefusesOversizedDeclarationsBeforeAllocating) {
  // 100000x100000 would need 40 GB as RGBA, but 70000x1 needs only 280,000 bytes, so that case
  // checks that a single side is limited too.
  struct Case {
    std::string name, data;
  } cases[] = {
      {"png", pngHeader(100000, 100000)},
      {"png one long side", pngHeader(70000, 1)},
      {"jpeg", jpegHeader(60000, 60000)},
      {"gif", gifHeader(65535, 65535)},
      {"webp", webpHeader(16383, 16383)},
  };
  for (const auto& c : cases) {
    auto img = Decode(c.data);
    ASSERT_FALSE(img) << c.name;
    // These inputs have no usable pixel data and would fail anyway. The message shows that the
    // size was the reason.
    EXPECT_NE(img.error().text().find("image too large"), std::string::npos)
        << c.name << ": " << img.error().text();
  }
}

TEST(CenterCrop, KeepsTheLargestCentredRectangleOfTheTargetRatio) {
  struct Case {
    int sw, sh, w, h;
    // x1 and y1 are one past the last pixel kept. For 4000x3000 at 16:9 the height is 4000 * 9 /
    // 16 = 2250, and (3000 - 2250) / 2 = 375 rows go from the top, so the box ends at 2625.
    CropBox want;
  } cases[] = {
      {4000, 3000, 16, 9, {0, 375, 4000, 2625}},
      {3000, 2000, 1, 1, {500, 0, 2500, 2000}},
      {101, 50, 2, 1, {0, 0, 100, 50}},  // 50*2 = 100: one column left over, offset truncated
      {1600, 900, 16, 9, {0, 0, 1600, 900}},
  };
  for (const auto& c : cases) {
    CropBox got = CenterCrop(c.sw, c.sh, c.w, c.h);
    EXPECT_EQ(std::tuple(got.x0, got.y0, got.x1, got.y1),
              std::tuple(c.want.x0, c.want.y0, c.want.x1, c.want.y1))
        << c.sw << "x" << c.sh << " to " << c.w << ":" << c.h;
  }
}

// Every pixel gets the same colour, and opaque follows from its alpha. Channels must be 0 to 255,
// as they are narrowed to bytes. It also serves as a blank canvas for referenceResize().
Image solid(int w, int h, RGBA c) {
  Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.opaque = c.a == 255;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < img.pixels.size(); i += 4) {
    img.pixels[i] = c.r, img.pixels[i + 1] = c.g, img.pixels[i + 2] = c.b, img.pixels[i + 3] = c.a;
  }
  return img;
}

TEST(CenterCropResize, FlatColourStaysFlatAtAnyScale) {
  Image src = solid(37, 23, {10, 200, 90, 255});
  // Covers shrinking, enlarging and both at once: 300x7 widens 37 columns and squeezes 23 rows.
  // With no tolerance, weights that don't add up to exactly one would show as a shifted colour.
  for (auto [w, h] : {std::pair(5, 5), std::pair(80, 45), std::pair(1, 1), std::pair(300, 7)}) {
    Image out = CenterCropResize(src, w, h);
    ASSERT_EQ(std::pair(out.width, out.height), std::pair(w, h));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) expectNear(pixel(out, x, y), {10, 200, 90, 255}, 0, "flat");
    }
  }
}

TEST(CenterCropResize, TransparentPixelsDoNotBleedColour) {
  // Red on the left; the transparent right half carries bright green, which must never show.
  Image src = solid(40, 20, {0, 255, 0, 0});
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      uint8_t* p = src.row(y) + x * 4;
      p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 255;
    }
  }
  src.opaque = false;
  // The edge between red and clear falls inside output column 6 of 13, not between two columns, so
  // some pixels must get partial alpha.
  Image out = CenterCropResize(src, 13, 7);
  EXPECT_FALSE(out.premultiplied);
  bool sawEdge = false;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      RGBA p = pixel(out, x, y);
      // Colour under zero alpha can't be seen and may be anything.
      if (p.a == 0) continue;
      EXPECT_GE(p.r, 250) << x << "," << y;
      EXPECT_LE(p.g, 2) << x << "," << y;
      if (p.a > 0 && p.a < 255) sawEdge = true;
    }
  }
  // Without this the loop would also pass on an image with no blended pixels, where bleeding could
  // never show.
  EXPECT_TRUE(sawEdge);
}

TEST(CenterCropResize, CropsTheCentre) {
  // Three vertical bands; a square crop of the 3:1 image keeps only the middle one.
  Image src = solid(30, 10, {0, 0, 255, 255});
  for (int y = 0; y < 10; ++y) {
    // Turns blue into red by swapping which of the two channels is full, in columns 10 to 19.
    for (int x = 10; x < 20; ++x) src.row(y)[x * 4] = 255, src.row(y)[x * 4 + 2] = 0;
  }
  // Shrinking 10 columns to 4 stretches the kernel to reach 5 source pixels each way. The first
  // output column is centred at 11.25 and would reach back to 6.25, into the blue band, so exact
  // red proves that sampling stops at the crop's edge.
  Image out = CenterCropResize(src, 4, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) expectNear(pixel(out, x, y), kRed, 0, "centre");
  }
}

// The resampler against a plain double-precision evaluation of the same two passes
// (Catmull-Rom stretched by the scale, weights renormalised at the crop's edges, the
// intermediate rounded and clamped to 8 bits). Noise makes every lane and tap count; odd
// widths and tap counts reach the tails that the vector loops leave to plain code.
double catmullRomRef(double x) {
  x = std::fabs(x);
  // The two pieces meet at zero when x is 1, and the kernel is zero again at 2. Between them it
  // dips below zero, to -0.0625 at 1.5, which is why results can overshoot and need clamping.
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// For each of n output pixels, gives the first source index and the weights from there on. a0 and
// a1 bound the crop in source coordinates and may be fractional; size is the source's length along
// that axis.
std::vector<std::pair<int, std::vector<double>>> referenceTaps(double a0, double a1, int n,
                                                                int size) {
  std::vector<std::pair<int, std::vector<double>>> out;
  // Shrinking widens the kernel so that no source pixel is skipped: 203 to 50 gives scale 4.06 and
  // a reach of 8.12. Enlarging keeps the reach at 2.
  double scale = (a1 - a0) / n, stretch = std::max(scale, 1.0), support = 2 * stretch;
  // Taps stay within the pixels the crop touches, even partly: 0.5 to 200.5 allows indices 0 to
  // 200.
  int lo = std::max(0, static_cast<int>(std::floor(a0)));
  int hi = std::min(size - 1, static_cast<int>(std::ceil(a1)) - 1);
  for (int i = 0; i < n; ++i) {
    // Pixel centres sit at half positions, in the source as in the output. Enlarging 10..31 to 97
    // puts the first centre near 10.11; its reach would start at pixel 8, but the crop's edge cuts
    // it to 10 and 11.
    double center = a0 + (i + 0.5) * scale;
    int j0 = std::max(lo, static_cast<int>(std::ceil(center - support - 0.5)));
    int j1 = std::min(hi, static_cast<int>(std::floor(center + support - 0.5)));
    std::vector<double> w;
    double sum = 0;
    for (int j = j0; j <= j1; ++j) {
      w.push_back(catmullRomRef((j + 0.5 - center) / stretch));
      sum += w.back();
    }
    // Taps cut off at an edge leave a sum other than one, which would darken or brighten the
    // border.
    for (double& v : w) v /= sum;
    out.emplace_back(j0, std::move(w));
  }
  return out;
}

Image referenceResize(const Image& src, const Rect& area, int w, int h) {
  auto tx = referenceTaps(area.x0, area.x1, w, src.width);
  auto ty = referenceTaps(area.y0, area.y1, h, src.height);
  // The clamp has to come before the cast, since converting an out-of-range double to a byte is
  // undefined.
  auto clampRound = [](double v) { return static_cast<uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); };
  // Holds all source rows, including those outside the crop, so the vertical taps can use source
  // row numbers as they are.
  std::vector<uint8_t> mid(static_cast<size_t>(w) * src.height * 4);
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 4; ++c) {
        double v = 0;
        for (size_t t = 0; t < tx[x].second.size(); ++t) {
          v += src.row(y)[(tx[x].first + t) * 4 + c] * tx[x].second[t];
        }
        mid[(static_cast<size_t>(y) * w + x) * 4 + c] = clampRound(v);
      }
    }
  }
  Image out = solid(w, h, kClear);
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < w * 4; ++i) {
      double v = 0;
      for (size_t t = 0; t < ty[y].second.size(); ++t) {
        v += mid[(ty[y].first + t) * static_cast<size_t>(w) * 4 + i] * ty[y].second[t];
      }
      out.row(y)[i] = clampRound(v);
    }
    for (int x = 0; x < w; ++x) {  // premultiplied colour never exceeds its alpha
      uint8_t* p = out.row(y) + x * 4;
      // Colour and alpha overshoot separately, so rounding and clamping alone could leave a colour
      // above its alpha.
      for (int c = 0; c < 3; ++c) p[c] = std::min(p[c], p[3]);
    }
  }
  return out;
}

TEST(ResizeArea, MatchesADirectEvaluationOfTheKernel) {
  Image src = solid(203, 77, kClear);
  // A fixed seed gives the same noise on every run. The top byte is used because the low bits of
  // such a generator repeat after short cycles.
  uint32_t state = 12345;
  for (auto& byte : src.pixels) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  // Colour at most alpha, as premultiplied pixels are, so the alpha clamp does not interfere.
  for (size_t i = 0; i < src.pixels.size(); i += 4) {
    for (int c = 0; c < 3; ++c) src.pixels[i + c] = std::min(src.pixels[i + c], src.pixels[i + 3]);
  }
  src.opaque = false;
  // The reference filters the bytes as they stand, so the source has to be marked as already
  // multiplied by alpha for the two results to be comparable.
  src.premultiplied = true;
  struct Case {
    Rect area;
    int w, h;
  } cases[] = {
      {{0, 0, 203, 77}, 50, 19},      // shrink, many taps
      {{0, 0, 203, 77}, 13, 3},       // strong shrink
      {{10, 5, 31, 20}, 97, 61},      // enlarge a crop: few taps, odd count
      {{0.5, 1.25, 200.5, 76}, 203, 77},  // fractional edges, near 1:1
      {{100, 0, 101, 77}, 5, 9},      // a crop one pixel wide
  };
  for (const auto& c : cases) {
    Image got = ResizeArea(src, c.area, c.w, c.h);
    Image want = referenceResize(src, c.area, c.w, c.h);
    ASSERT_EQ(got.pixels.size(), want.pixels.size());
    int worst = 0;
    for (size_t i = 0; i < got.pixels.size(); ++i) {
      // Bytes are promoted to int before the subtraction, so the difference keeps its sign until
      // abs.
      worst = std::max(worst, std::abs(got.pixels[i] - want.pixels[i]));
    }
    // One step from the weights' 14-bit rounding, which the negative lobes can double.
    EXPECT_LE(worst, 2) << c.w << "x" << c.h;
  }
}

TEST(EncodeWebP, RoundTripsSizeAndAlpha) {
  auto src = Decode(fixture("rgba.png"));
  ASSERT_TRUE(src);
  auto webp = EncodeWebP(*src, 82);
  ASSERT_TRUE(webp) << webp.error().text();
  auto back = Decode(*webp);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::pair(back->width, back->height), std::pair(24, 16));
  EXPECT_FALSE(back->opaque);
  // Only alpha is checked here, since the colour of a fully clear pixel carries no meaning.
  EXPECT_EQ(pixel(*back, 20, 8).a, 0);
  expectNear(pixel(*back, 3, 8), kRed, 24, "encoded red");
}

}  // namespace
}  // namespace ozt::imaging
