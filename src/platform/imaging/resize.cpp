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
// are computed once per pass, normalised (taps that would fall outside the crop are left
// out, which keeps edges from darkening) and stored as 16-bit integers with 14 fraction
// bits whose sum is exactly 1.0, so a flat area stays exactly flat. Sums of 8-bit samples
// times such weights fit in 32 bits, which is what SSE2's pmaddwd computes: two samples
// times two weights, added, in each of four lanes. The vector and the plain loops do the
// same integer arithmetic, so every machine gets the same pixels.
//
// Pixels are filtered with premultiplied alpha. Filtering straight RGBA would let the
// colour of invisible pixels bleed into the visible edge of a cut-out; premultiplied
// values weight each colour by its coverage, which is also what compositing the result
// over a transparent canvas gives. The negative lobes of the kernel can overshoot, so
// results are clamped to 0..255 and colour to at most the alpha.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/imaging/image.h"

namespace ozt::imaging {

namespace {

constexpr int kPrecisionBits = 14;
constexpr int32_t kOne = 1 << kPrecisionBits;
constexpr int32_t kHalf = kOne >> 1;

double catmullRom(double x) {
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// The taps of every output position along one axis. Weights are stored in pairs, each
// pair packed into one 32-bit word (low half first) as pmaddwd takes them; an odd last tap
// is paired with a zero weight.
struct Weights {
  std::vector<int> first;        // first source index per output position
  std::vector<int> count;        // number of taps per output position
  std::vector<int32_t> pairs;    // pairStride words per output position
  int pairStride = 0;
};

inline int32_t packPair(int32_t k0, int32_t k1) {
  return static_cast<int32_t>((static_cast<uint32_t>(k0) & 0xFFFF) |
                              (static_cast<uint32_t>(k1) << 16));
}
inline int32_t lowWeight(int32_t pair) { return static_cast<int16_t>(pair & 0xFFFF); }
inline int32_t highWeight(int32_t pair) { return static_cast<int16_t>(static_cast<uint32_t>(pair) >> 16); }

// Output positions 0..n-1 cover [a0, a1) of a source axis of `size` pixels.
Weights computeWeights(double a0, double a1, int n, int size) {
  Weights wt;
  double scale = (a1 - a0) / n;
  double stretch = std::max(scale, 1.0);
  double support = 2 * stretch;
  int lo = std::clamp(static_cast<int>(std::floor(a0)), 0, size - 1);
  int hi = std::clamp(static_cast<int>(std::ceil(a1)) - 1, lo, size - 1);
  int maxTaps = static_cast<int>(std::ceil(support)) * 2 + 1;
  wt.pairStride = (maxTaps + 1) / 2;
  wt.first.resize(n);
  wt.count.resize(n);
  wt.pairs.assign(static_cast<size_t>(n) * wt.pairStride, 0);
  std::vector<double> taps(maxTaps);
  std::vector<int32_t> fixed(maxTaps + 1);
  for (int i = 0; i < n; ++i) {
    double center = a0 + (i + 0.5) * scale;  // in continuous coordinates
    int j0 = std::max(lo, static_cast<int>(std::ceil(center - support - 0.5)));
    int j1 = std::min(hi, static_cast<int>(std::floor(center + support - 0.5)));
    if (j1 - j0 + 1 > maxTaps) j1 = j0 + maxTaps - 1;
    if (j1 < j0) {  // the crop is thinner than a pixel: take the nearest one
      j0 = j1 = std::clamp(static_cast<int>(center), lo, hi);
    }
    double sum = 0;
    for (int j = j0; j <= j1; ++j) {
      taps[j - j0] = catmullRom((j + 0.5 - center) / stretch);
      sum += taps[j - j0];
    }
    int count = j1 - j0 + 1;
    // Rounded weights, with the rounding residue given to the largest so they sum to one.
    int32_t total = 0;
    int largest = 0;
    bool usable = sum > 1e-3;
    for (int k = 0; usable && k < count; ++k) {
      double v = taps[k] / sum * kOne;
      if (std::fabs(v) > 2.0 * kOne) usable = false;
      fixed[k] = static_cast<int32_t>(std::lround(v));
      total += fixed[k];
      if (fixed[k] > fixed[largest]) largest = k;
    }
    if (usable) {
      fixed[largest] += kOne - total;
    } else {  // degenerate geometry: the nearest source pixel
      j0 = std::clamp(static_cast<int>(center), lo, hi);
      count = 1;
      fixed[0] = kOne;
    }
    fixed[count] = 0;
    int32_t* out = &wt.pairs[static_cast<size_t>(i) * wt.pairStride];
    for (int k = 0; k < count; k += 2) out[k / 2] = packPair(fixed[k], fixed[k + 1]);
    wt.first[i] = j0;
    wt.count[i] = count;
  }
  return wt;
}

inline uint8_t clamp8(int32_t v) {
  v >>= kPrecisionBits;
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One output pixel of the horizontal pass: taps of whole RGBA pixels starting at p.
inline void horizontalPixel(const uint8_t* p, const int32_t* pairs, int count, uint8_t* out) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_set1_epi32(kHalf);
  int t = 0;
  for (; t + 1 < count; t += 2, p += 8) {
    __m128i px = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    // r0 g0 b0 a0 r1 g1 b1 a1 -> r0 r1 g0 g1 b0 b1 a0 a1, widened to 16 bits.
    __m128i mixed = _mm_unpacklo_epi8(px, _mm_srli_si128(px, 4));
    acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_unpacklo_epi8(mixed, zero),
                                            _mm_set1_epi32(pairs[t / 2])));
  }
  if (t < count) {
    int32_t last;
    std::memcpy(&last, p, 4);
    // r 0 g 0 b 0 a 0 as 16-bit pairs with a zero partner weight.
    __m128i px = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(last), zero), zero);
    acc = _mm_add_epi32(acc, _mm_madd_epi16(px, _mm_set1_epi32(pairs[t / 2])));
  }
  acc = _mm_srai_epi32(acc, kPrecisionBits);
  acc = _mm_packus_epi16(_mm_packs_epi32(acc, acc), acc);
  int32_t packed = _mm_cvtsi128_si32(acc);
  std::memcpy(out, &packed, 4);
#else
  int32_t r = kHalf, g = kHalf, b = kHalf, a = kHalf;
  for (int t = 0; t < count; ++t, p += 4) {
    int32_t pair = pairs[t / 2];
    int32_t k = (t & 1) ? highWeight(pair) : lowWeight(pair);
    r += p[0] * k;
    g += p[1] * k;
    b += p[2] * k;
    a += p[3] * k;
  }
  out[0] = clamp8(r), out[1] = clamp8(g), out[2] = clamp8(b), out[3] = clamp8(a);
#endif
}

// Scales rows [y0, y1) of src horizontally into dst (w wide, y1 - y0 rows).
void horizontalPass(const Image& src, int y0, int y1, const Weights& wt, int w,
                    PixelBuffer& dst) {
  dst.resize(static_cast<size_t>(w) * (y1 - y0) * 4);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* in = src.row(y);
    uint8_t* out = dst.data() + static_cast<size_t>(y - y0) * w * 4;
    for (int x = 0; x < w; ++x, out += 4) {
      horizontalPixel(in + static_cast<size_t>(wt.first[x]) * 4,
                      &wt.pairs[static_cast<size_t>(x) * wt.pairStride], wt.count[x], out);
    }
  }
}

// Bytes [from, to) of one output row: each byte is the weighted sum of the same byte of
// `count` consecutive intermediate rows starting at `rows`.
void verticalBytesScalar(const uint8_t* rows, size_t rowLen, const int32_t* pairs, int count,
                         size_t from, size_t to, uint8_t* out) {
  for (size_t i = from; i < to; ++i) {
    int32_t acc = kHalf;
    for (int t = 0; t < count; ++t) {
      int32_t pair = pairs[t / 2];
      acc += rows[static_cast<size_t>(t) * rowLen + i] * ((t & 1) ? highWeight(pair) : lowWeight(pair));
    }
    out[i] = clamp8(acc);
  }
}

void verticalRow(const uint8_t* rows, size_t rowLen, const int32_t* pairs, int count,
                 uint8_t* out) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= rowLen; i += 16) {
    __m128i acc0 = _mm_set1_epi32(kHalf), acc1 = acc0, acc2 = acc0, acc3 = acc0;
    const uint8_t* p = rows + i;
    int t = 0;
    for (; t < count; t += 2, p += 2 * rowLen) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      __m128i b = t + 1 < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + rowLen))
                                : zero;
      __m128i k = _mm_set1_epi32(pairs[t / 2]);
      __m128i lo = _mm_unpacklo_epi8(a, b);  // a0 b0 a1 b1 ... a7 b7
      __m128i hi = _mm_unpackhi_epi8(a, b);
      acc0 = _mm_add_epi32(acc0, _mm_madd_epi16(_mm_unpacklo_epi8(lo, zero), k));
      acc1 = _mm_add_epi32(acc1, _mm_madd_epi16(_mm_unpackhi_epi8(lo, zero), k));
      acc2 = _mm_add_epi32(acc2, _mm_madd_epi16(_mm_unpacklo_epi8(hi, zero), k));
      acc3 = _mm_add_epi32(acc3, _mm_madd_epi16(_mm_unpackhi_epi8(hi, zero), k));
    }
    __m128i w0 = _mm_packs_epi32(_mm_srai_epi32(acc0, kPrecisionBits), _mm_srai_epi32(acc1, kPrecisionBits));
    __m128i w1 = _mm_packs_epi32(_mm_srai_epi32(acc2, kPrecisionBits), _mm_srai_epi32(acc3, kPrecisionBits));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w0, w1));
  }
#endif
  verticalBytesScalar(rows, rowLen, pairs, count, i, rowLen, out);
}

// Combines rows of the intermediate image (starting at source row `rowBase`) into dst.
void verticalPass(const PixelBuffer& tmp, int rowBase, int w, const Weights& wt,
                  Image& dst) {
  size_t rowLen = static_cast<size_t>(w) * 4;
  for (int y = 0; y < dst.height; ++y) {
    const uint8_t* rows = tmp.data() + static_cast<size_t>(wt.first[y] - rowBase) * rowLen;
    verticalRow(rows, rowLen, &wt.pairs[static_cast<size_t>(y) * wt.pairStride], wt.count[y],
                dst.row(y));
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
  PixelBuffer tmp;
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
