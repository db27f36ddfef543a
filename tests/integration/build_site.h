// A small site for the `ozt build` tests: an Astro-style manifest, registry sources that
// the frontend SDK stand-in (examples/corvane-ozt, copied in) compiles, a tsx stand-in that
// hands .mjs scripts to the real node, a package.json whose build script reads the compiled
// content back through the SDK and reports what it saw, and a content tree with two pages,
// a fragment and a DAM image.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>

#include "contentbuild/build.h"
#include "integration/frontend_site.h"
#include "platform/fs.h"

namespace ozt::testing {

inline constexpr const char* kComponentsSource = R"TS(import { defineComponents } from "@corvane/ozt";
export const components = defineComponents([
  {
    name: "Hero",
    props: {
      type: "object",
      required: ["title"],
      properties: { title: { type: "string" }, count: { type: "integer" } },
    },
    imageSlots: {
      image: { outputs: [{ aspectRatio: "1:1", widths: [8, 16] }], formats: ["webp"], sizes: "50vw" },
    },
  },
  { name: "Text", props: { type: "object" } },
] satisfies ComponentDefinition[]);
)TS";

inline constexpr const char* kLayoutsSource =
    "export default [{ name: \"Page\", slots: [{ name: \"main\", required: true }] }] as const;\n";

// The framework build: reads every route through the SDK (which checks each digest) and
// writes what it saw to dist/report.json; exits 3 when FAIL_BUILD is set.
inline constexpr const char* kFrameworkBuild = R"JS(
import fs from "node:fs";
import { contentRoot, listRoutes, loadRoute } from "@corvane/ozt";
if (process.env.FAIL_BUILD) process.exit(3);
const report = { static: process.env.OZT_STATIC_BUILD, root: process.env.OZT_CONTENT_ROOT,
  cwd: process.cwd(), routes: {} };
if (fs.existsSync(contentRoot() + "/manifest.json")) {
  for (const r of listRoutes()) report.routes[r.slug] = loadRoute(r.slug).title;
}
fs.mkdirSync("dist", { recursive: true });
fs.writeFileSync("dist/report.json", JSON.stringify(report));
console.log("framework build done");
)JS";

inline bool pathExists(const std::string& path) { return fs::stdfs::exists(path); }

// What an earlier build of no pages leaves in `dir`: its manifest and the mark that names it,
// so that a build may replace the folder.
inline void writeEarlierOutput(const std::string& dir) {
  contentbuild::CompiledManifest manifest;
  manifest.ManifestVersion = "1";
  manifest.SiteConfigRef = "config/site.json";
  manifest.BuildDigest = *contentbuild::manifestDigest(manifest);
  EXPECT_TRUE(fs::WriteFile(dir + "/manifest.json", contentbuild::encodeManifest(manifest, 2)));
  EXPECT_TRUE(fs::WriteFile(dir + "/config/site.json", "{}"));
  EXPECT_TRUE(
      fs::WriteFile(dir + "/.ozt-compiled",
                    "This folder is written by ozt build, which replaces it on every build.\n"
                    "build " +
                        manifest.BuildDigest + "\n"));
}

class BuildSite : public FrontendSite {
 public:
  // The site lives in `sub` under the temporary directory's site folder when given, its
  // content tree in `contentDir` (relative to the site directory).
  explicit BuildSite(std::string sub = "", const std::string& contentDir = ".content")
      : sub_(std::move(sub)) {
    put(".ozt.yaml",
          "version: \"1\"\nsiteId: demo\nframework: astro\n"
          "componentRegistry: src/ozt/components.ts\nlayoutRegistry: src/ozt/layouts.ts\n"
          "rendererEntry: src/render/RenderPage.astro\n");
    put("src/ozt/components.ts", kComponentsSource);
    put("src/ozt/layouts.ts", kLayoutsSource);
    put("src/render/RenderPage.astro", "---\nconst { page } = Astro.props;\n---\n<h1>{page.title}</h1>\n");
    put("package.json", R"({"name":"build-fixture","private":true,"type":"module",)"
                          R"("scripts":{"build":"node build.mjs"}})");
    put("build.mjs", kFrameworkBuild);
    FrontendSite::writeExecutable(at("node_modules/.bin/tsx"), "#!/bin/sh\nexec node \"$@\"\n");
    EXPECT_TRUE(fs::MkdirAll(dir() + "/node_modules/@corvane"));
    std::error_code ec;
    fs::stdfs::copy(std::string(OZT_SOURCE_DIR) + "/examples/corvane-ozt",
                    dir() + "/node_modules/@corvane/ozt",
                    fs::stdfs::copy_options::recursive, ec);
    EXPECT_FALSE(ec) << ec.message();
    content(contentDir);
  }

  // The content tree under `dir` (relative to the site directory).
  void content(const std::string& dir) {
    contentDir_ = dir;
    writeContent("config/site.json",
                 R"({"domain":"example.test","defaultLocale":"en-us","overlayResolution":["locale"]})");
    writeContent("pages/home/_index.json", R"({
  "title": "Home", "status": "published", "layout": "Page",
  "regions": {"main": [
    {"id": "hero", "component": "Hero",
     "props": {"title": "Hello", "count": 3, "image": {"$type": "dam.assetRef", "assetId": "hill"}}},
    {"id": "promo", "component": "Text", "props": {"body": "$fragment:footer"}}
  ]}})");
    writeContent("pages/about/_index.json",
                 R"({"title": "About", "status": "published", "layout": "Page", "regions": {"main": []}})");
    writeContent("overlays/locale/en-us/pages/about/_index.json", R"({"title": "About us"})");
    writeContent("fragments/footer/_index.json",
                 R"({"component": "Text", "props": {"text": "Bye", "logo": {"$type": "dam.assetRef", "assetId": "hill"}}})");
    image("hill", "hill.jpg", std::string(OZT_SOURCE_DIR) + "/tests/fixtures/images/rgb.jpg");
  }

  // A DAM asset with one approved version whose blob is a copy of `fixture`.
  void image(const std::string& id, const std::string& name, const std::string& fixture) {
    auto bytes = fs::ReadFile(fixture);
    ASSERT_TRUE(bytes);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), digest);
    std::string hex;
    for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
    const std::string folder = "dam/folders/" + id + "/";
    writeContent("dam/blobs/" + hex + ".jpg", *bytes);
    writeContent(folder + "asset.json", R"({"$type":"dam.asset","schemaVersion":1,"assetId":")" + id +
                                            R"(","createdAt":"2024-01-01T00:00:00Z"})");
    writeContent(folder + "editorial.json", R"({"title":"A hill","altText":"A green hill"})");
    writeContent(folder + "governance.json",
                 R"({"asset":{"status":"active"},"versions":{"v1":{"status":"approved"}}})");
    writeContent(folder + "versions/v1.json",
                 R"({"versionId":"v1","blob":{"sha256":"sha256:)" + hex + R"(","key":"dam/blobs/)" + hex +
                     R"(.jpg","byteSize":)" + std::to_string(bytes->size()) +
                     R"(,"mime":"image/jpeg","originalFilename":")" + name +
                     R"("},"technical":{"dimensions":{"width":24,"height":16}}})");
  }

  void writeContent(const std::string& relative, const std::string& text) {
    put(contentDir_ + "/" + relative, text);
  }
  // The site directory and a path inside it.
  std::string dir() const { return sub_.empty() ? site() : path(sub_); }
  std::string in(const std::string& relative) const { return dir() + "/" + relative; }
  std::string at(const std::string& relative) const {
    return sub_.empty() ? relative : sub_ + "/" + relative;
  }
  void put(const std::string& relative, const std::string& text) { write(at(relative), text); }
  std::string read(const std::string& relative) const {
    auto text = fs::ReadFile(in(relative));
    return text ? *text : std::string("<missing>");
  }

 private:
  std::string sub_;
  std::string contentDir_;
};

}  // namespace ozt::testing
