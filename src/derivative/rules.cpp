// The pure rules of the planner: output and width normalisation, ratios, transform specs,
// keys, URLs and the pass-through naming.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>

#include "compiler/text.h"
#include "derivative/planner.h"
#include "platform/ascii_text.h"
#include "platform/mime.h"
#include "storage/fs_store.h"

namespace ozt::derivative {

namespace {

// A decimal number greater than zero, or nothing.
std::optional<double> positiveNumber(std::string_view text) {
  text = compiler::trimSpace(text);
  if (text.empty()) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  // from_chars stops at the first character it can't use, so comparing end with the end of the
  // text rejects "16px". It also parses "inf" and "nan", which isfinite turns away; a NaN would
  // slip past d <= 0.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d) || d <= 0) {
    return std::nullopt;
  }
  return d;
}

// Spreads keys over two directory levels taken from the hash: "abcd12" gives prefix/ab/cd/abcd12
// plus the suffix. The hash needs at least two characters, or the second substr throws.
std::string shardedKey(std::string_view prefix, std::string_view hash, std::string_view suffix) {
  std::string key(prefix);
  key += '/';
  key += hash.substr(0, 2);
  key += '/';
  key += hash.substr(2, 2);
  key += '/';
  key += hash;
  key += suffix;
  return key;
}

}  // namespace

// Returns a sorted list without duplicates that is never empty: {800, 400, 800, 2000} for a source
// 1000 wide gives {400, 800}. A source width below 1 means unknown and lifts the upper limit.
std::vector<int> normalizedWidths(const std::vector<int>& widths, int sourceWidth) {
  std::vector<int> out;
  std::set<int> seen;
  for (int w : widths) {
    // Never wider than the source: scaling up only makes a bigger file of the same picture.
    if (sourceWidth >= 1 && w > sourceWidth) continue;
    if (w >= 1 && seen.insert(w).second) out.push_back(w);
  }
  // Reached when nothing was asked for or every width was dropped: {2000} for a source 1000 wide
  // becomes {1000}.
  if (out.empty()) out.push_back(sourceWidth > 0 ? sourceWidth : 1200);
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order of the outputs, one result for each. An empty list still yields one output, in
// the source's own ratio and width.
std::vector<NormalizedOutput> normalizedOutputs(const std::vector<compiler::SlotOutput>& outputs,
                                                int sourceWidth, int sourceHeight) {
  std::vector<NormalizedOutput> out;
  if (outputs.empty()) {
    NormalizedOutput only;
    if (sourceWidth >= 1 && sourceHeight >= 1) {
      only.AspectRatio = std::to_string(sourceWidth) + ":" + std::to_string(sourceHeight);
    }
    only.Widths = normalizedWidths({}, sourceWidth);
    out.push_back(std::move(only));
    return out;
  }
  for (const auto& o : outputs) {
    out.push_back(NormalizedOutput{o.AspectRatio, normalizedWidths(o.Widths, sourceWidth),
                                   o.Media.value_or("")});
  }
  return out;
}

// The label keeps the trimmed text as written, while the number is the quotient: "16:9" gives
// 1.777. Text that doesn't parse, such as "16:0" or "wide", is treated like "original" and takes
// the source's ratio, or 1:1 when the dimensions are unknown.
OutputRatio outputRatio(std::string_view text, int sourceWidth, int sourceHeight) {
  std::string_view trimmed = compiler::trimSpace(text);
  if (!EqualFoldASCII(trimmed, "original")) {
    size_t colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      auto a = positiveNumber(trimmed.substr(0, colon));
      auto b = positiveNumber(trimmed.substr(colon + 1));
      if (a && b) return OutputRatio{std::string(trimmed), *a / *b};
    }
  }
  if (sourceWidth > 0 && sourceHeight > 0) {
    return OutputRatio{std::to_string(sourceWidth) + ":" + std::to_string(sourceHeight),
                       static_cast<double>(sourceWidth) / sourceHeight};
  }
  return OutputRatio{"1:1", 1};
}

int derivativeHeight(int width, double ratio) {
  double h = std::round(width / ratio);
  // Written as a negation so that a NaN also ends up as 1. A width of 1200 at 16:9 gives 675.
  if (!(h >= 1)) return 1;
  // Must come before the cast: converting a double outside the range of int is undefined
  // behaviour.
  if (h > 1e9) return 1000000000;
  return static_cast<int>(h);
}

// This text is what transformHash digests, so the field order, the names and the lack of spaces
// are part of every derivative key. Changing any of them gives existing derivatives new keys.
std::string canonicalTransformSpec(const derivativeTransformSpec& spec) {
  std::string out = "{";
  auto key = [&](std::string_view name) {
    if (out.size() > 1) out += ',';
    json::AppendString(out, name);
    out += ':';
  };
  // An empty source field is left out entirely, not written as "", which makes a different text
  // and so a different hash.
  if (!spec.SourceSHA256.empty()) {
    key("sourceSha256");
    json::AppendString(out, spec.SourceSHA256);
  }
  if (!spec.SourceKey.empty()) {
    key("sourceKey");
    json::AppendString(out, spec.SourceKey);
  }
  key("strategy");
  json::AppendString(out, spec.Strategy);
  key("aspectRatio");
  json::AppendString(out, spec.AspectRatio);
  key("width");
  out += std::to_string(spec.Width);
  key("height");
  out += std::to_string(spec.Height);
  key("format");
  json::AppendString(out, spec.Format);
  key("quality");
  out += std::to_string(spec.Quality);
  key("encoderVersion");
  json::AppendString(out, spec.EncoderVersion);
  out += '}';
  return out;
}

std::string transformHash(const derivativeTransformSpec& spec) {
  return storage::sha256Hex(canonicalTransformSpec(spec));
}

std::string derivativeKey(std::string_view hash) {
  return shardedKey(".corvane-dam/derivatives/sha256", hash, ".webp");
}

std::string originalKey(std::string_view hash, std::string_view ext) {
  return shardedKey(".corvane-dam/originals/sha256", hash, ext);
}

// Exactly one slash joins the two: "/media//" and "/a/b.webp" give "/media/a/b.webp". An empty
// base gives a path from the root.
std::string publicURL(std::string_view base, std::string_view key) {
  base = compiler::trimSpace(base);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  std::string url(base);
  url += '/';
  url += key;
  return url;
}

bool isSVGSource(const compiler::AssetDemandSource& source) {
  return EqualFoldASCII(compiler::trimSpace(source.MIME), "image/svg+xml");
}

// The declared type wins over the filename, whose extension counts only for types not listed here.
std::string passthroughExtension(const compiler::AssetDemandSource& source) {
  std::string type = LowerASCII(compiler::trimSpace(source.MIME));
  if (type == "image/gif") return ".gif";
  if (type == "image/jpg" || type == "image/jpeg") return ".jpg";
  if (type == "image/png") return ".png";
  if (type == "image/avif") return ".avif";
  if (type == "image/webp") return ".webp";
  if (type == "image/svg+xml") return ".svg";
  std::string_view ext = mime::Extension(source.OriginalFilename);
  if (ext.empty()) return ".bin";
  return LowerASCII(ext);
}

// Expects the leading dot, in any letter case; an unknown extension gives an empty string.
std::string contentTypeForExtension(std::string_view ext) {
  std::string e = LowerASCII(ext);
  if (e == ".png") return "image/png";
  if (e == ".svg") return "image/svg+xml";
  if (e == ".gif") return "image/gif";
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".avif") return "image/avif";
  if (e == ".webp") return "image/webp";
  return "";
}

// The subtype serves as the format, except that jpeg and svg+xml are shortened to jpg and svg.
// Without an image type, the key's extension is used, minus its dot.
std::string passthroughFormat(std::string_view contentType, std::string_view key) {
  if (contentType.starts_with("image/")) {
    std::string_view rest = contentType.substr(6);
    if (rest == "jpeg") return "jpg";
    if (rest == "svg+xml") return "svg";
    if (!rest.empty()) return std::string(rest);
  }
  std::string_view ext = mime::Extension(key);
  if (ext.empty()) return "";
  return std::string(ext.substr(1));
}

}  // namespace ozt::derivative
