/*
 * Fills a folder with a synthetic site whose content comes from loop counters. After the scaffold
 * and site config, it writes images, then authors, fragments and pages. Pages refer to the rest by
 * names rebuilt from the same counters, so the id formats and count constants must agree across
 * the loops. The first write that fails ends the run with its error, and nothing already written
 * is removed here.
 */
#include "scale/scale_site.h"

#include <png.h>

#include <fmt/format.h>

#include "build/site_generator.h"
#include "platform/fs.h"

namespace ozt::bench {

namespace {

constexpr size_t kFragments = 20;
constexpr size_t kAuthors = 50;
constexpr int kMasterWidth = 320, kMasterHeight = 240;

constexpr const char* kComponents = R"TS(export default [
  { name: "Hero", props: { type: "object", required: ["title"], properties: { title: { type: "string" } } },
    imageSlots: { image: { outputs: [{ aspectRatio: "16:9", widths: [160, 320] }], formats: ["webp"], sizes: "100vw" } } },
  { name: "Card", props: { type: "object" },
    imageSlots: { image: { outputs: [{ aspectRatio: "1:1", widths: [120] }], formats: ["webp"], sizes: "33vw" } } },
  { name: "Text", props: { type: "object" } },
];
)TS";

// A small opaque gradient, different for each seed.
Result<std::string> smallPNG(size_t seed) {
  std::vector<uint8_t> rgb(static_cast<size_t>(kMasterWidth) * kMasterHeight * 3);
  for (int y = 0; y < kMasterHeight; ++y) {
    for (int x = 0; x < kMasterWidth; ++x) {
      // Rows are packed with no padding, three bytes per pixel. The casts below keep the low eight
      // bits, so values wrap: x = 319 with seed 0 stores 63.
      uint8_t* p = &rgb[(static_cast<size_t>(y) * kMasterWidth + x) * 3];
      p[0] = static_cast<uint8_t>(x + seed * 7);
      p[1] = static_cast<uint8_t>(y + seed * 13);
      p[2] = static_cast<uint8_t>((x ^ y) + seed);
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kMasterWidth;
  image.height = kMasterHeight;
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the bytes needed in size. A row stride of 0 means
  // tightly packed rows, matching how rgb was filled.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) {
    return Fail(NewError(std::string("png size: ") + image.message));
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgb.data(), 0, nullptr)) {
    return Fail(NewError(std::string("png write: ") + image.message));
  }
  // The second call sets size to the bytes really written, so the string is cut to that length.
  out.resize(size);
  return out;
}

// The id goes in without JSON escaping, so it must hold no quotes or backslashes. Doubled braces
// are fmt's escape for literal ones.
std::string assetRef(std::string_view id) {
  return fmt::format(R"({{"$type":"dam.assetRef","assetId":"{}"}})", id);
}

// Page 123 becomes section-23/page-123.
std::string slugOf(size_t page) { return fmt::format("section-{}/page-{}", page % 50, page); }

}  // namespace

Status GenerateScaleSite(const std::string& site, size_t pages) {
  const std::string content = site + "/.content";
  if (auto st = WriteSiteScaffold(site, kComponents); !st) return st;
  if (auto st = fs::WriteFile(content + "/config/site.json",
                              R"({"domain":"scale.test","defaultLocale":"en-us","overlayResolution":["locale"]})");
      !st) {
    return st;
  }
  // The bound is inclusive: indexes 0 to 999 make m-0 to m-999, and index 1000 makes the logo.
  for (size_t i = 0; i <= kScaleMasters; ++i) {
    auto png = smallPNG(i);
    if (!png) return Fail(png.error());
    std::string id = i == kScaleMasters ? "logo" : fmt::format("m-{}", i);
    if (auto st = WriteDamAsset(content, id, i % 10, *png, "image/png", "png", kMasterWidth,
                                kMasterHeight);
        !st) {
      return st;
    }
  }
  for (size_t a = 0; a < kAuthors; ++a) {
    if (auto st = fs::WriteFile(content + fmt::format("/data/authors/a{}/_index.json", a),
                                fmt::format(R"({{"name":"Author {}","bio":"Writes about section {}."}})", a, a));
        !st) {
      return st;
    }
  }
  // Multiplying by 37 spreads the promos over the masters: promo 2 uses m-74 and promo 19 uses
  // m-703.
  for (size_t f = 0; f < kFragments; ++f) {
    if (auto st = fs::WriteFile(content + fmt::format("/fragments/promo-{}/_index.json", f),
                                fmt::format(R"({{"component":"Card","props":{{"title":"Promo {}","image":{}}}}})",
                                            f, assetRef(fmt::format("m-{}", f * 37 % kScaleMasters))));
        !st) {
      return st;
    }
  }
  // With zero pages the body never runs, so the modulo by pages below cannot divide by zero. The
  // last page links back to page 0, and a single page links to itself.
  for (size_t i = 0; i < pages; ++i) {
    std::string slug = slugOf(i);
    std::string page = fmt::format(
        R"({{"title":"Page {}","status":"published","layout":"Page","author":"$ref:data/authors/a{}","regions":{{"main":[)"
        R"({{"id":"hero","component":"Hero","props":{{"title":"Welcome {}","image":{}}}}},)"
        R"({{"id":"text","component":"Text","props":{{"body":"Lorem ipsum dolor sit amet, page {}."}}}},)"
        R"({{"id":"card","component":"Card","props":{{"image":{},"link":"$ref:page/{}"}}}},)"
        R"({{"id":"promo","component":"Text","props":{{"teaser":"$fragment:promo-{}"}}}}]}}}})",
        i, i % kAuthors, i, assetRef("logo"), i, assetRef(fmt::format("m-{}", i % kScaleMasters)),
        slugOf((i + 1) % pages), i % kFragments);
    if (auto st = fs::WriteFile(content + "/pages/" + slug + "/_index.json", page); !st) return st;
    if (i % 10 == 0) {
      // The overlay path repeats the page's slug under the locale folder. The raw string needs its
      // x delimiter because the title's closing parenthesis and quote would end a plain one.
      if (auto st = fs::WriteFile(content + "/overlays/locale/en-us/pages/" + slug + "/_index.json",
                                  fmt::format(R"x({{"title":"Page {} (en-us)"}})x", i));
          !st) {
        return st;
      }
    }
  }
  return {};
}

}  // namespace ozt::bench
