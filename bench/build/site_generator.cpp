#include "site_generator.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/imaging/image.h"
#include "storage/fs_store.h"

namespace ozt::bench {

namespace {

constexpr size_t kFragments = 20;

constexpr const char* kComponents = R"TS(export default [
  { name: "Hero", props: { type: "object", required: ["title"], properties: { title: { type: "string" } } },
    imageSlots: { image: { outputs: [{ aspectRatio: "16:9", widths: [480, 960, 1440] }], formats: ["webp"], sizes: "100vw" } } },
  { name: "Card", props: { type: "object" },
    imageSlots: { image: { outputs: [{ aspectRatio: "1:1", widths: [320] }], formats: ["webp"], sizes: "33vw" } } },
  { name: "Text", props: { type: "object", properties: { body: { type: "string" } } } },
];
)TS";

// A smooth picture with some texture, different for each seed, so the encoder does real work.
imaging::Image photo(int seed, int w, int h) {
  imaging::Image img;
  img.width = w;
  img.height = h;
  img.sourceWidth = w;
  img.sourceHeight = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  uint32_t noise = 2463534242u + seed;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.row(y);
    for (int x = 0; x < w; ++x) {
      noise ^= noise << 13;
      noise ^= noise >> 17;
      noise ^= noise << 5;
      double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      int n = static_cast<int>(noise & 15) - 8;
      row[x * 4 + 0] = static_cast<uint8_t>(std::clamp(128 + 100 * std::sin(6 * fx + seed) + n, 0.0, 255.0));
      row[x * 4 + 1] = static_cast<uint8_t>(std::clamp(128 + 100 * std::cos(5 * fy + seed * 0.7) + n, 0.0, 255.0));
      row[x * 4 + 2] = static_cast<uint8_t>(std::clamp(255 * (fx * fy) + n, 0.0, 255.0));
      row[x * 4 + 3] = 255;
    }
  }
  return img;
}

Status write(const std::string& path, std::string_view text) { return fs::WriteFile(path, text); }

std::string assetRef(size_t image) {
  return fmt::format(R"({{"$type":"dam.assetRef","assetId":"img-{}"}})", image);
}

}  // namespace

Status WriteSiteScaffold(const std::string& site, std::string_view components) {
  if (auto st = write(site + "/.ozt.yaml",
                      "version: \"1\"\nsiteId: bench\nframework: astro\n"
                      "componentRegistry: src/ozt/components.ts\nlayoutRegistry: src/ozt/layouts.ts\n"
                      "rendererEntry: src/render/RenderPage.astro\n");
      !st) {
    return st;
  }
  if (auto st = write(site + "/src/ozt/components.ts", components); !st) return st;
  if (auto st = write(site + "/src/ozt/layouts.ts", "export default [{ name: \"Page\", slots: [{ name: \"main\", required: true }] }];\n"); !st) return st;
  if (auto st = write(site + "/src/render/RenderPage.astro", "<h1>page</h1>\n"); !st) return st;
  if (auto st = write(site + "/node_modules/.bin/tsx", "#!/bin/sh\nexec node \"$@\"\n"); !st) return st;
  ::chmod((site + "/node_modules/.bin/tsx").c_str(), 0755);
  if (auto st = fs::MkdirAll(site + "/node_modules/@corvane"); !st) return st;
  std::error_code ec;
  std::filesystem::copy(std::string(OZT_SOURCE_DIR) + "/examples/corvane-ozt",
                        site + "/node_modules/@corvane/ozt", std::filesystem::copy_options::recursive, ec);
  if (ec) return Fail(NewError("copy SDK stand-in: " + ec.message()));
  return {};
}

Status WriteDamAsset(const std::string& content, const std::string& id, size_t folderNo,
                     std::string_view bytes, std::string_view mime, std::string_view ext,
                     int width, int height) {
  std::string hex = storage::sha256Hex(bytes);
  std::string folder = fmt::format("{}/dam/folders/f{}/{}/", content, folderNo, id);
  if (auto st = write(fmt::format("{}/dam/blobs/{}.{}", content, hex, ext), bytes); !st) return st;
  if (auto st = write(folder + "asset.json", fmt::format(R"({{"$type":"dam.asset","schemaVersion":1,"assetId":"{}","createdAt":"2024-01-01T00:00:00Z"}})", id)); !st) return st;
  if (auto st = write(folder + "editorial.json", fmt::format(R"({{"title":"Image {}","altText":"Picture {}"}})", id, id)); !st) return st;
  if (auto st = write(folder + "governance.json", R"({"asset":{"status":"active"},"versions":{"v1":{"status":"approved"}}})"); !st) return st;
  return write(folder + "versions/v1.json",
               fmt::format(R"({{"versionId":"v1","blob":{{"sha256":"sha256:{}","key":"dam/blobs/{}.{}","byteSize":{},"mime":"{}","originalFilename":"{}.{}"}},"technical":{{"dimensions":{{"width":{},"height":{}}}}}}})",
                           hex, hex, ext, bytes.size(), mime, id, ext, width, height));
}

Result<SiteStats> GenerateBuildSite(const std::string& site, size_t pages, size_t images) {
  SiteStats stats;
  const std::string content = site + "/.content";
  if (auto st = WriteSiteScaffold(site, kComponents); !st) return Fail(st.error());

  if (auto st = write(content + "/config/site.json",
                      R"({"domain":"bench.test","defaultLocale":"en-us","overlayResolution":["locale"]})");
      !st) {
    return Fail(st.error());
  }
  for (size_t i = 0; i < images; ++i) {
    auto webp = imaging::EncodeWebP(photo(static_cast<int>(i), 1600, 1067), 90);
    if (!webp) return Fail(webp.error());
    if (auto st = WriteDamAsset(content, fmt::format("img-{}", i), i % 10, *webp, "image/webp",
                                "webp", 1600, 1067);
        !st) {
      return Fail(st.error());
    }
    stats.imageBytes += webp->size();
  }
  stats.images = images;
  for (size_t i = 0; i < pages; ++i) {
    std::string slug = fmt::format("section-{}/page-{}", i % 20, i);
    std::string page = fmt::format(
        R"({{"title":"Page {}","status":"published","layout":"Page","seo":{{"title":"Page {}","image":{}}},"regions":{{"main":[)"
        R"({{"id":"hero","component":"Hero","props":{{"title":"Welcome {}","image":{}}}}},)"
        R"({{"id":"text","component":"Text","props":{{"body":"Lorem ipsum dolor sit amet, page {}."}}}},)"
        R"({{"id":"card-a","component":"Card","props":{{"image":{},"link":"$ref:page/section-{}/page-{}"}}}},)"
        R"({{"id":"promo","component":"Text","props":{{"teaser":"$fragment:promo-{}"}}}}]}}}})",
        i, i, assetRef((i * 7) % images), i, assetRef(i % images), i, assetRef((i + 1) % images),
        (i + 1) % pages % 20, (i + 1) % pages, i % kFragments);
    if (auto st = write(content + "/pages/" + slug + "/_index.json", page); !st) return Fail(st.error());
    if (i % 3 == 0) {
      if (auto st = write(content + "/overlays/locale/en-us/pages/" + slug + "/_index.json",
                          fmt::format(R"x({{"title":"Page {} (en-us)"}})x", i));
          !st) {
        return Fail(st.error());
      }
    }
  }
  stats.pages = pages;
  for (size_t f = 0; f < kFragments; ++f) {
    if (auto st = write(content + fmt::format("/fragments/promo-{}/_index.json", f),
                        fmt::format(R"({{"component":"Card","props":{{"title":"Promo {}","image":{}}}}})", f,
                                    assetRef((f * 13) % images)));
        !st) {
      return Fail(st.error());
    }
  }
  stats.fragments = kFragments;
  return stats;
}

}  // namespace ozt::bench
