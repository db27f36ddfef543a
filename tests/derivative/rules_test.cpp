/*
 * Checks the functions beneath the planner with plain values, without a store or an image. Their
 * results build on one another: cleaned widths and a ratio give the height, these enter the
 * transform spec, and the hash of the spec names the stored object. A changed result here can
 * therefore move derivatives to new keys, where existing ones are no longer found.
 */
#include <gtest/gtest.h>

#include "derivative/planner.h"

namespace ozt::derivative {
namespace {

// When no valid width is left the source width is used, as in 1600, and 1200 when that is zero
// too.
TEST(NormalizedWidths, DropsInvalidAndRepeatsThenSorts) {
  struct Case {
    std::vector<int> in;
    int sourceWidth;
    std::vector<int> want;
  } cases[] = {
      {{960, 480, 480}, 2000, {480, 960}},
      {{0, -5, 300, 300, 100}, 2000, {100, 300}},
      {{}, 1600, {1600}},
      {{0}, 0, {1200}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizedWidths(c.in, c.sourceWidth), c.want);
}

// Without outputs there is one in the source's own shape and width. For a source of unknown size
// the ratio text stays empty, and outputRatio then turns it into 1:1.
TEST(NormalizedOutputs, WithoutOutputsUsesSourceShape) {
  auto outputs = normalizedOutputs({}, 1600, 900);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].AspectRatio, "1600:900");
  EXPECT_EQ(outputs[0].Widths, std::vector<int>{1600});
  auto none = normalizedOutputs({}, 0, 0);
  EXPECT_EQ(none[0].AspectRatio, "");
  EXPECT_EQ(none[0].Widths, std::vector<int>{1200});
  EXPECT_EQ(outputRatio(none[0].AspectRatio, 0, 0).Text, "1:1");
}

// Blanks around the text are trimmed but inner ones stay, so 16 : 9 and 16:9 have equal ratios and
// different texts. A zero part or a text that is no ratio falls back to the source size, and to
// 1:1 when a side of that is zero.
TEST(OutputRatio, ParsesOrFallsBackToSource) {
  struct Case {
    std::string text;
    int w, h;
    std::string wantText;
    double wantRatio;
  } cases[] = {
      {"16:9", 100, 100, "16:9", 16.0 / 9},
      {" 16 : 9 ", 100, 100, "16 : 9", 16.0 / 9},
      {"1.5:1", 100, 100, "1.5:1", 1.5},
      {"original", 1600, 900, "1600:900", 1600.0 / 900},
      {"ORIGINAL", 1600, 900, "1600:900", 1600.0 / 900},
      {"0:9", 400, 200, "400:200", 2},
      {"wide", 0, 0, "1:1", 1},
      {"", 0, 50, "1:1", 1},
  };
  for (const auto& c : cases) {
    auto r = outputRatio(c.text, c.w, c.h);
    EXPECT_EQ(r.Text, c.wantText) << c.text;
    EXPECT_DOUBLE_EQ(r.Ratio, c.wantRatio) << c.text;
  }
}

// Height is width divided by ratio: 101 / 1.5 = 67.33 gives 67, and 1 / 100 = 0.01 would round to
// 0 but is raised to 1.
TEST(DerivativeHeight, RoundsHalfAwayFromZeroAndIsAtLeastOne) {
  EXPECT_EQ(derivativeHeight(1000, 4.0 / 3), 750);
  EXPECT_EQ(derivativeHeight(101, 1.5), 67);
  EXPECT_EQ(derivativeHeight(3, 2), 2);  // 1.5 rounds up
  EXPECT_EQ(derivativeHeight(1, 100), 1);
}

// The source is identified by its hash here, so SourceKey stays empty.
derivativeTransformSpec baseSpec() {
  derivativeTransformSpec s;
  s.SourceSHA256 = "abc";
  s.Strategy = "center_crop";
  s.AspectRatio = "16:9";
  s.Width = 960;
  s.Height = 540;
  s.Format = "webp";
  s.Quality = 82;
  s.EncoderVersion = "center-crop-webp-v1";
  return s;
}

TEST(TransformSpec, CanonicalTextIsCompactInFieldOrder) {
  auto s = baseSpec();
  s.AspectRatio = "<&>";
  EXPECT_EQ(canonicalTransformSpec(s),
            R"({"sourceSha256":"abc","strategy":"center_crop","aspectRatio":"\u003c\u0026\u003e",)"
            R"("width":960,"height":540,"format":"webp","quality":82,)"
            R"("encoderVersion":"center-crop-webp-v1"})");
  derivativeTransformSpec byKey = baseSpec();
  byKey.SourceSHA256.clear();
  byKey.SourceKey = "dam/a.png";
  EXPECT_TRUE(canonicalTransformSpec(byKey).starts_with(R"({"sourceKey":"dam/a.png","strategy")"));
}

// Changes one field at a time. Even 16 : 9, the same ratio with other spacing, gives another hash,
// because the text counts.
TEST(TransformSpec, EveryInputChangesTheHash) {
  std::string base = transformHash(baseSpec());
  EXPECT_EQ(base.size(), 64u);
  std::vector<void (*)(derivativeTransformSpec&)> changes = {
      [](derivativeTransformSpec& s) { s.SourceSHA256 = "abd"; },
      [](derivativeTransformSpec& s) { s.AspectRatio = "16 : 9"; },
      [](derivativeTransformSpec& s) { s.Quality = 83; },
      [](derivativeTransformSpec& s) { s.EncoderVersion = "v2"; },
      [](derivativeTransformSpec& s) { s.Width = 961; },
  };
  for (auto change : changes) {
    auto s = baseSpec();
    change(s);
    EXPECT_NE(transformHash(s), base);
  }
  std::string hash = base;
  // The first two pairs of hex digits become directory levels: a hash that starts with abcd is
  // stored under ab/cd/, followed by the full hash.
  EXPECT_EQ(derivativeKey(hash), ".corvane-dam/derivatives/sha256/" + hash.substr(0, 2) + "/" +
                                     hash.substr(2, 2) + "/" + hash + ".webp");
  EXPECT_EQ(originalKey(hash, ".svg"), ".corvane-dam/originals/sha256/" + hash.substr(0, 2) +
                                           "/" + hash.substr(2, 2) + "/" + hash + ".svg");
}

// Blanks around the base, its trailing slashes and the key's leading slashes go before the two are
// joined. An empty base gives a path from the root.
TEST(PublicURL, OneSlashBetweenBaseAndKey) {
  struct Case {
    std::string base, key, want;
  } cases[] = {
      {"", ".corvane-dam/x.webp", "/.corvane-dam/x.webp"},
      {"https://cdn.example/", "k.webp", "https://cdn.example/k.webp"},
      {" https://cdn.example/// ", "/k.webp", "https://cdn.example/k.webp"},
      {"", "//k.webp", "/k.webp"},
  };
  for (const auto& c : cases) EXPECT_EQ(publicURL(c.base, c.key), c.want);
}

// A known MIME type wins over the file name, so image/png with x.gif gives .png. Otherwise the
// name's extension is used in lower case, and .bin when it has none; the dot in dir.v2 belongs to
// the directory and does not count.
TEST(Passthrough, ExtensionContentTypeAndFormat) {
  struct Case {
    std::string mime, filename, wantExt;
  } cases[] = {
      {"image/svg+xml", "x", ".svg"},  {" IMAGE/JPG ", "x", ".jpg"},
      {"image/jpeg", "x", ".jpg"},     {"image/png", "x.gif", ".png"},
      {"", "dir.v2/Photo.TIFF", ".tiff"}, {"application/x-thing", "dir.v2/noext", ".bin"},
  };
  for (const auto& c : cases) {
    compiler::AssetDemandSource s;
    s.MIME = c.mime;
    s.OriginalFilename = c.filename;
    EXPECT_EQ(passthroughExtension(s), c.wantExt) << c.mime << " " << c.filename;
  }
  EXPECT_EQ(contentTypeForExtension(".JPEG"), "image/jpeg");
  EXPECT_EQ(contentTypeForExtension(".tiff"), "");
  EXPECT_EQ(passthroughFormat("image/svg+xml", "k.svg"), "svg");
  EXPECT_EQ(passthroughFormat("image/jpeg", "k.jpg"), "jpg");
  // A MIME type that is no image type leaves the key's extension to decide. With nothing after
  // image/ and no extension in the key, the format is empty.
  EXPECT_EQ(passthroughFormat("application/octet-stream", "a/k.bin"), "bin");
  EXPECT_EQ(passthroughFormat("image/", "a/k"), "");
}

}  // namespace
}  // namespace ozt::derivative
