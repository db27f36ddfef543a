// Centre crop and Catmull-Rom scaling.
//
// A derivative is a rectangle of the source (the largest one of the target's aspect ratio,
// centred) scaled to the target size. Scaling is a convolution: each output pixel is a
// weighted sum of the source pixels near the point it maps to, the weights coming from the
// Catmull-Rom cubic (Keys' kernel with a = -0.5, which is zero beyond a distance of 2).
// When shrinking by a factor s > 1 the kernel is stretched by s, so every source pixel
// contributes and fine detail is averaged rather than aliased; enlarging keeps the kernel
// at its natural width and interpolates.
//
// The kernel is separable, so the work is two one-dimensional passes: first every needed
// source row is scaled horizontally into an intermediate image that has the output's width,
// then every output row is a weighted sum of intermediate rows. For a source of W x H
// shrunk to w x h that costs about H*w*taps + w*h*taps multiplications instead of
// w*h*taps^2. The weights of each output column and row depend only on geometry, so they
// are computed once per pass, normalised to sum to one (taps that would fall outside the
// crop are left out, which keeps edges from darkening), and stored as integers with 22
// fraction bits: the sums stay exact in 32-bit arithmetic and the inner loops are plain
// integer multiply-adds that the compiler vectorises.
//
// Pixels are filtered with premultiplied alpha. Filtering straight RGBA would let the
// colour of invisible pixels bleed into the visible edge of a cut-out; premultiplied
// values weight each colour by its coverage, which is also what compositing the result
// over a transparent canvas gives. The negative lobes of the kernel can overshoot, so
// results are clamped to 0..255 and colour to at most the alpha.
#include <algorithm>
#include <cmath>

#include "platform/imaging/image.h"

namespace ozt::imaging {

namespace {

constexpr int kPrecisionBits = 22;
constexpr int32_t kOne = 1 << kPrecisionBits;

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of every output position along one axis.
struct Weights {
  std::vector<int> first;       // first source index per output position
  std::vector<int> count;       // number of taps per output position
  std::vector<int32_t> values;  // maxTaps per output position
  int maxTaps = 0;
};

// Output positions 0..n-1 cover [a0, a1) of a source axis of `size` pixels.
Weights computeWeights(double a0, double a1, int n, int size) {
  Weights wt;
  double scale = (a1 - a0) / n;
  double stretch = std::max(scale, 1.0);
  double support = 2 * stretch;
  int lo = std::clamp(static_cast<int>(std::floor(a0)), 0, size - 1);
  int hi = std::clamp(static_cast<int>(std::ceil(a1)) - 1, lo, size - 1);
  wt.maxTaps = static_cast<int>(std::ceil(support)) * 2 + 1;
  wt.first.resize(n);
  wt.count.resize(n);
  wt.values.assign(static_cast<size_t>(n) * wt.maxTaps, 0);
  std::vector<double> taps(wt.maxTaps);
  for (int i = 0; i < n; ++i) {
    double center = a0 + (i + 0.5) * scale;  // in continuous coordinates
    int j0 = std::max(lo, static_cast<int>(std::ceil(center - support - 0.5)));
    int j1 = std::min(hi, static_cast<int>(std::floor(center + support - 0.5)));
    if (j1 - j0 + 1 > wt.maxTaps) j1 = j0 + wt.maxTaps - 1;
    if (j1 < j0) {  // the crop is thinner than a pixel: take the nearest one
      j0 = j1 = std::clamp(static_cast<int>(center), lo, hi);
    }
    double sum = 0;
    for (int j = j0; j <= j1; ++j) {
      taps[j - j0] = catmullRom((j + 0.5 - center) / stretch);
      sum += taps[j - j0];
    }
    if (sum == 0) {
      taps[0] = 1, sum = 1, j1 = j0;
    }
    int count = j1 - j0 + 1;
    int32_t* out = &wt.values[static_cast<size_t>(i) * wt.maxTaps];
    for (int k = 0; k < count; ++k) {
      out[k] = static_cast<int32_t>(std::lround(taps[k] / sum * kOne));
    }
    wt.first[i] = j0;
    wt.count[i] = count;
  }
  return wt;
}

inline uint8_t clamp8(int32_t v) {
  v = (v + (kOne >> 1)) >> kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Scales rows [y0, y1) of src horizontally into dst (w wide, y1 - y0 rows).
void horizontalPass(const Image& src, int y0, int y1, const Weights& wt, int w,
                    std::vector<uint8_t>& dst) {
  dst.resize(static_cast<size_t>(w) * (y1 - y0) * 4);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* in = src.row(y);
    uint8_t* out = dst.data() + static_cast<size_t>(y - y0) * w * 4;
    for (int x = 0; x < w; ++x) {
      const int32_t* k = &wt.values[static_cast<size_t>(x) * wt.maxTaps];
      const uint8_t* p = in + static_cast<size_t>(wt.first[x]) * 4;
      int32_t r = 0, g = 0, b = 0, a = 0;
      for (int t = 0, n = wt.count[x]; t < n; ++t, p += 4) {
        r += p[0] * k[t];
        g += p[1] * k[t];
        b += p[2] * k[t];
        a += p[3] * k[t];
      }
      out[0] = clamp8(r), out[1] = clamp8(g), out[2] = clamp8(b), out[3] = clamp8(a);
      out += 4;
    }
  }
}

// Combines rows of the intermediate image (starting at source row `rowBase`) into dst.
void verticalPass(const std::vector<uint8_t>& tmp, int rowBase, int w, const Weights& wt,
                  Image& dst) {
  size_t rowLen = static_cast<size_t>(w) * 4;
  std::vector<int32_t> acc(rowLen);
  for (int y = 0; y < dst.height; ++y) {
    std::fill(acc.begin(), acc.end(), 0);
    const int32_t* k = &wt.values[static_cast<size_t>(y) * wt.maxTaps];
    for (int t = 0, n = wt.count[y]; t < n; ++t) {
      const uint8_t* in = tmp.data() + static_cast<size_t>(wt.first[y] + t - rowBase) * rowLen;
      int32_t kt = k[t];
      int32_t* a = acc.data();
      for (size_t i = 0; i < rowLen; ++i) a[i] += in[i] * kt;
    }
    uint8_t* out = dst.row(y);
    for (size_t i = 0; i < rowLen; ++i) out[i] = clamp8(acc[i]);
  }
}

}  // namespace

CropBox CenterCrop(int sw, int sh, int w, int h) {
  CropBox box{0, 0, sw, sh};
  double target = static_cast<double>(w) / h;
  double source = static_cast<double>(sw) / sh;
  if (target < source) {
    int cropW = static_cast<int>(std::round(sh * target));
    box.x0 += (sw - cropW) / 2;
    box.x1 = box.x0 + cropW;
  } else if (target > source) {
    int cropH = static_cast<int>(std::round(sw / target));
    box.y0 += (sh - cropH) / 2;
    box.y1 = box.y0 + cropH;
  }
  return box;
}

Image ResizeArea(const Image& src, const Rect& area, int w, int h) {
  Image dst;
  dst.width = dst.sourceWidth = w;
  dst.height = dst.sourceHeight = h;
  dst.opaque = src.opaque;
  dst.premultiplied = src.premultiplied;
  dst.pixels.resize(static_cast<size_t>(w) * h * 4);
  Weights wx = computeWeights(area.x0, area.x1, w, src.width);
  Weights wy = computeWeights(area.y0, area.y1, h, src.height);
  int rowLo = wy.first.front();
  int rowHi = rowLo;
  for (int y = 0; y < h; ++y) {
    rowLo = std::min(rowLo, wy.first[y]);
    rowHi = std::max(rowHi, wy.first[y] + wy.count[y]);
  }
  std::vector<uint8_t> tmp;
  horizontalPass(src, rowLo, rowHi, wx, w, tmp);
  verticalPass(tmp, rowLo, w, wy, dst);
  if (!dst.opaque) {
    // Overshoot can leave colour above coverage, which has no meaning premultiplied.
    for (size_t i = 0; i < dst.pixels.size(); i += 4) {
      uint8_t a = dst.pixels[i + 3];
      for (int c = 0; c < 3; ++c) dst.pixels[i + c] = std::min(dst.pixels[i + c], a);
    }
  } else {
    for (size_t i = 3; i < dst.pixels.size(); i += 4) dst.pixels[i] = 255;
  }
  return dst;
}

void Premultiply(Image& image) {
  if (image.premultiplied) return;
  image.premultiplied = true;
  if (image.opaque) return;
  uint8_t* p = image.pixels.data();
  for (size_t i = 0, n = image.pixels.size(); i < n; i += 4) {
    uint32_t a = p[i + 3];
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) p[i + c] = static_cast<uint8_t>((p[i + c] * a + 127) / 255);
  }
}

void Unpremultiply(Image& image) {
  if (!image.premultiplied) return;
  image.premultiplied = false;
  if (image.opaque) return;
  uint8_t* p = image.pixels.data();
  for (size_t i = 0, n = image.pixels.size(); i < n; i += 4) {
    uint32_t a = p[i + 3];
    if (a == 255) continue;
    if (a == 0) {
      p[i] = p[i + 1] = p[i + 2] = 0;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      p[i + c] = static_cast<uint8_t>(std::min<uint32_t>(255, (p[i + c] * 255 + a / 2) / a));
    }
  }
}

Image CenterCropResize(const Image& image, int w, int h) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  int sw = image.sourceWidth > 0 ? image.sourceWidth : image.width;
  int sh = image.sourceHeight > 0 ? image.sourceHeight : image.height;
  CropBox box = CenterCrop(sw, sh, w, h);
  // The crop is defined on the declared size; a shrunken decode maps it proportionally.
  double fx = static_cast<double>(image.width) / sw;
  double fy = static_cast<double>(image.height) / sh;
  Rect area{box.x0 * fx, box.y0 * fy, box.x1 * fx, box.y1 * fy};
  Image out;
  if (!image.opaque && !image.premultiplied) {
    Image copy = image;
    Premultiply(copy);
    out = ResizeArea(copy, area, w, h);
  } else {
    out = ResizeArea(image, area, w, h);
  }
  Unpremultiply(out);
  return out;
}

}  // namespace ozt::imaging
