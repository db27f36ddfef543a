// A frontend site on disk for the dev and doctor command tests: its manifest, registry
// sources, a tsx stand-in that hands .mjs scripts to the real node, and a stand-in of the
// frontend SDK's compile and verify scripts whose answers each test chooses.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ozt::testing {

// Answers success and writes a registry of one component, Hero, with its schema.
inline constexpr const char* kCompileScript = R"JS(
import fs from "node:fs";
const out = process.argv[process.argv.indexOf("--output") + 1];
fs.mkdirSync(out + "/schemas", { recursive: true });
fs.writeFileSync(out + "/schemas/Hero.json", JSON.stringify({ type: "object" }));
fs.writeFileSync(out + "/registry.json", JSON.stringify({ manifestVersion: "1",
  components: [{ name: "Hero", schemaFile: "schemas/Hero.json", renderModes: { static: true } }],
  layouts: [] }));
console.log(JSON.stringify({ success: true, registry: out + "/registry.json",
  schemas: [out + "/schemas/Hero.json"] }));
)JS";

// Succeeds when the renderer file named by --renderer exists and the resolve root is set.
inline constexpr const char* kVerifyScript = R"JS(
import fs from "node:fs";
const renderer = process.argv[process.argv.indexOf("--renderer") + 1];
const errors = [];
if (!fs.existsSync(renderer)) errors.push("renderer not found");
if (!process.env.OZT_NODE_RESOLVE_ROOT) errors.push("no resolve root");
if (fs.existsSync(renderer) && fs.readFileSync(renderer, "utf8").includes("BROKEN")) {
  errors.push("missing export render", "bad");
}
console.log(JSON.stringify({ success: errors.length === 0, errors }));
)JS";

class FrontendSite {
 public:
  FrontendSite() {
    auto dir = fs::TempDir::Create("ozt-site-");
    EXPECT_TRUE(dir);
    root_ = fs::stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
    site_ = root_ + "/site";
  }
  const std::string& root() const { return root_; }
  const std::string& site() const { return site_; }
  std::string path(const std::string& relative) const { return site_ + "/" + relative; }

  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(path(relative), text)) << relative;
  }
  void remove(const std::string& relative) { ASSERT_TRUE(fs::RemoveAll(path(relative))); }
  void writeExecutable(const std::string& relative, const std::string& text) {
    write(relative, text);
    ASSERT_EQ(::chmod(path(relative).c_str(), 0755), 0);
  }

  // .ozt.yaml for `framework`, with `extra` YAML appended, and the files it names.
  void manifest(const std::string& framework, const std::string& extra = "") {
    write(".ozt.yaml", "version: \"1\"\nsiteId: demo\nframework: " + framework +
                           "\ncomponentRegistry: src/ozt/components.ts\n"
                           "layoutRegistry: src/ozt/layouts.ts\n"
                           "rendererEntry: src/render/entry.ts\n" + extra);
  }
  void registrySources() {
    write("src/ozt/components.ts", "export const components = {};\n");
    write("src/ozt/layouts.ts", "export const layouts = {};\n");
    write("src/render/entry.ts", "export const renderer = {};\n");
  }
  // What `ozt build` needs besides the manifest and the SDK: a build script, the framework's
  // package (`frameworkPackage`, a stand-in holding only its package.json) and a content tree.
  void buildInputs(const std::string& frameworkPackage) {
    write("package.json", R"({"name":"site","private":true,"scripts":{"build":"astro build"}})");
    write("node_modules/" + frameworkPackage + "/package.json",
          R"({"name":")" + frameworkPackage + R"(","version":"0.0.0-test"})");
    write(".content/config/site.json", R"({"domain":"example.test","defaultLocale":"en-us"})");
    write(".content/pages/home/_index.json", R"({"title":"Home","regions":{"main":[]}})");
  }
  // tsx stand-in plus the SDK package with both scripts.
  void sdk(const std::string& compile = kCompileScript, const std::string& verify = kVerifyScript) {
    writeExecutable("node_modules/.bin/tsx", "#!/bin/sh\nexec node \"$@\"\n");
    write("node_modules/@corvane/ozt/package.json", R"({"name":"@corvane/ozt","version":"0.0.0-test"})");
    write("node_modules/@corvane/ozt/src/cli/compile-registry.mjs", compile);
    write("node_modules/@corvane/ozt/src/cli/verify-renderer.mjs", verify);
  }

 private:
  std::string root_;
  std::string site_;
  std::optional<fs::TempDir> dir_;
};

}  // namespace ozt::testing
