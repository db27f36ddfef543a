/*
 * Assembles a config::Config for validating a site locally. The manifest is loaded first and
 * supplies the site directory; from that the content directory is chosen, and its site file
 * supplies domain and locale. The remaining fields get fixed defaults, then paths are normalised
 * and the whole is validated. The first step that fails ends the chain with its error.
 */
#include "frontend/local_preview.h"

#include "compiler/text.h"
#include "frontend/manifest_loader.h"
#include "frontend/sdk_runner.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "platform/json_record.h"

namespace ozt::frontend {

namespace {

// Where each framework's starter keeps its renderer entry.
std::string rendererEntryFor(std::string_view framework) {
  if (framework == "next") return "./src/render/entry.tsx";
  if (framework == "astro") return "./src/render/RenderPage.astro";
  if (framework == "sveltekit") return "./src/render/renderPage.ts";
  // Any framework name not matched above, the empty one included, gets this entry.
  return "./src/cms/renderer.ts";
}

}  // namespace

// The result stays relative to the site directory; callers resolve it with absFromSiteDir before
// opening files.
std::string localContentDir(const std::string& siteDir) {
  if (pathIsDir(absFromSiteDir(siteDir, "../.content"))) return "../.content";
  return "./.content";
}

std::string absFromSiteDir(const std::string& siteDir, const std::string& path) {
  return config::absFromSite(siteDir, path);
}

Result<localSiteMetadata> loadLocalSiteMetadata(const std::string& siteDir,
                                                const std::string& runtimeDir) {
  std::string file = absFromSiteDir(siteDir, runtimeDir) + "/config/site.json";
  auto text = fs::ReadFile(file);
  if (!text) return Fail(Errorf("read {}: {}", file, text.error()));
  localSiteMetadata metadata;
  auto value = json::ParseDocument(*text);
  if (!value) return Fail(Errorf("parse {}: {}", file, value.error()));
  json::RecordDecoder decoder;
  json::RecordReader site = decoder.record(*value, "localSiteMetadata");
  site.text("domain", metadata.Domain);
  site.text("defaultLocale", metadata.DefaultLocale);
  // One check covers both members, since decoding errors are held in the decoder; metadata is not
  // to be relied on before it.
  if (!decoder.ok()) return Fail(Errorf("parse {}: {}", file, decoder.error()));
  // Trimmed only for the test, so a domain of spaces fails while the stored text keeps its
  // spacing.
  if (compiler::trimSpace(metadata.Domain).empty()) {
    return Fail(Errorf("{} is missing domain", file));
  }
  if (compiler::trimSpace(metadata.DefaultLocale).empty()) {
    return Fail(Errorf("{} is missing defaultLocale", file));
  }
  return metadata;
}

Result<config::Config> loadLocalPreviewConfig(const std::string& siteDir) {
  auto manifest = loadFrontendConfig(siteDir);
  if (!manifest) return Fail(manifest.error());
  // Uses the manifest's SiteDir, not the argument, which may be empty when the working directory
  // is the starting point.
  std::string runtimeDir = localContentDir(manifest->SiteDir);
  auto metadata = loadLocalSiteMetadata(manifest->SiteDir, runtimeDir);
  if (!metadata) return Fail(metadata.error());

  config::Config cfg;
  cfg.SiteDir = manifest->SiteDir;
  cfg.ConfigPath = manifest->ConfigPath;
  cfg.Domain = metadata->Domain;
  cfg.Locale = metadata->DefaultLocale;
  cfg.Framework = manifest->Framework.str();
  cfg.Content.Source = "manual";
  cfg.Content.RuntimeDir = runtimeDir;
  // Reads cfg.Framework, so it must come after that field is set.
  cfg.Renderer.Entry = rendererEntryFor(cfg.Framework);
  cfg.Renderer.OutputDir = "./.ozt/rendered";
  cfg.Renderer.BundleCommand = "npm run build";
  // Runs before Validate so that validation sees the paths in their final form.
  cfg.NormalizePaths();
  if (auto st = cfg.Validate(); !st) return Fail(st.error());
  return cfg;
}

}  // namespace ozt::frontend
