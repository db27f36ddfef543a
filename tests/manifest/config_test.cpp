/*
 * Checks how a site's .ozt.yaml is found, decoded, validated and turned into paths. FindConfigFile
 * walks up from a start directory, LoadConfig hands what it finds to LoadConfigFile, and that
 * reads, decodes and validates in this order. Each stage has its own form of error: "read" or
 * "parse" with the path in front, or the bare validation lines. Tests that need files write them
 * below root_, while the validation and path tests build a KeelstoneConfig or its parts in memory.
 */
#include "manifest/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures/yaml_expansion.h"
#include "frontend/manifest_loader.h"
#include "site_fixture.h"

namespace ozt::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kMinimal =
    "version: 1\n"
    "siteId: demo\n"
    "framework: astro\n"
    "componentRegistry: src/registry.ts\n"
    "layoutRegistry: src/layouts.ts\n"
    "rendererEntry: src/render.ts\n";

// The base class supplies root_ and write(), which the tests use to lay out a site. Tests that
// touch no files use plain TEST instead.
class ManifestConfigTest : public testing::SiteTest {};

// Runs a block with the working directory changed, restoring it afterwards.
template <typename F>
void inDirectory(const std::string& dir, F&& body) {
  // Saved before the change, as it cannot be asked for afterwards. A failed chdir returns before
  // the body runs. A fatal assertion inside the body leaves just the lambda, so the old directory
  // is still restored.
  std::string saved = fs::stdfs::current_path().string();
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(::chdir(saved.c_str()), 0);
}

// The start may be a directory, a file or the site directory itself. All three lead to the same
// file, and dir is the folder that holds it, not the place where the search began.
TEST_F(ManifestConfigTest, FindsFileFromNestedDirectoryOrFilePath) {
  write(".ozt.yaml", kMinimal);
  write("a/b/c/file.txt", "");
  for (const std::string& start : {root_ + "/a/b/c", root_ + "/a/b/c/file.txt", root_}) {
    auto found = FindConfigFile(start);
    ASSERT_TRUE(found) << start << ": " << found.error().text();
    EXPECT_EQ(found->path, root_ + "/.ozt.yaml");
    EXPECT_EQ(found->dir, root_);
  }
}

// The search must look at the kind of entry and not just its name: web/.ozt.yaml is a directory,
// so the walk goes on to the parent and finds the real file there.
TEST_F(ManifestConfigTest, DirectoryNamedLikeTheFileIsPassedOver) {
  write(".ozt.yaml", kMinimal);
  ASSERT_TRUE(fs::MkdirAll(root_ + "/web/.ozt.yaml"));
  auto found = FindConfigFile(root_ + "/web");
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->dir, root_);
}

// These searches run up through the parents of root_ as well, so the test needs a place with no
// .ozt.yaml in any folder above it.
TEST_F(ManifestConfigTest, NotFoundNamesTheStartDirectoryAsGiven) {
  ASSERT_TRUE(fs::MkdirAll(root_ + "/empty/deeper"));
  // The working directory is changed so that "deeper" exists as a relative path. The message must
  // quote it as given, not as an absolute path, and an empty start is shown as a dot.
  inDirectory(root_ + "/empty", [&] {
    auto relative = FindConfigFile("deeper");
    ASSERT_FALSE(relative);
    EXPECT_EQ(relative.error().text(),
              "not an OZT site: .ozt.yaml not found in deeper or any parent");
    auto dot = FindConfigFile("");
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error().text(), "not an OZT site: .ozt.yaml not found in . or any parent");
  });
  // A start that does not exist fails before the walk begins, with an error of its own instead of
  // "not found in ... or any parent".
  auto missing = FindConfigFile(root_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("stat start dir: "));
  // LoadConfig passes the search's error through unchanged.
  auto load = LoadConfig(root_ + "/empty");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().text(),
            "not an OZT site: .ozt.yaml not found in " + root_ + "/empty or any parent");
}

// The load starts in pages, yet SiteDir is root_, since paths hang on the folder of the file
// found. What kMinimal leaves out must come from defaults.
TEST_F(ManifestConfigTest, MinimalFileLoadsWithDefaults) {
  write(".ozt.yaml", kMinimal);
  write("pages/x.txt", "");
  auto cfg = LoadConfig(root_ + "/pages");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->SiteDir, root_);
  EXPECT_EQ(cfg->ConfigPath, root_ + "/.ozt.yaml");
  EXPECT_EQ(cfg->Version, "1");  // an unquoted number reads as text
  EXPECT_EQ(cfg->SiteID, "demo");
  EXPECT_EQ(cfg->Framework.str(), "astro");
  // The default is kept as "./", while SourceRootAbs joins it to the site directory and cleans the
  // result, so no "./" or trailing slash is left in the absolute path.
  EXPECT_EQ(cfg->Source.Root, "./");
  EXPECT_EQ(cfg->RendererProtocol, "stdio-json");
  EXPECT_EQ(cfg->SourceRootAbs(), root_);
  EXPECT_EQ(cfg->ComponentRegistryAbs(), root_ + "/src/registry.ts");
  EXPECT_TRUE(cfg->DAM.AutoApproveUploadsEnabled());
}

// Every text here must fail while it is decoded, before validation. The name labels the case in a
// failure, since all cases use the same path.
TEST_F(ManifestConfigTest, DecodingFailuresNameTheFile) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // in the message after "parse <path>: "
    std::string absent = "content pull";
  };
  const std::vector<Case> cases = {
      // The content pull's own keys say where the build takes that setting from.
      {"cli key at top level", std::string(kMinimal) + "domain: example.com\n",
       "line 7: field domain not found in type manifest.KeelstoneConfig (domain is a key of ozt "
       "content pull, not of build, dev and doctor; the site's domain belongs in "
       ".content/config/site.json (\"domain\"))",
       "locale"},
      {"cli locale", std::string(kMinimal) + "locale: fr-fr\n",
       "field locale not found in type manifest.KeelstoneConfig (locale is a key of ozt content "
       "pull, not of build, dev and doctor; the default locale belongs in "
       ".content/config/site.json (\"defaultLocale\"))",
       "domain"},
      {"cli key without a value", std::string(kMinimal) + "content:\n",
       "line 7: field content not found in type manifest.KeelstoneConfig (content is a key of "
       "ozt content pull",
       "renderer"},
      {"cli renderer section", std::string(kMinimal) + "renderer:\n  entry: x.ts\n",
       "field renderer not found in type manifest.KeelstoneConfig (renderer is a key of ozt "
       "content pull, not of build, dev and doctor; the build's renderer entry is rendererEntry)",
       "field entry"},
      // A misspelt key names the key of its record it most likely meant, at any level.
      {"misspelt key", std::string(kMinimal) + "siteid: x\n",
       "field siteid not found in type manifest.KeelstoneConfig (did you mean siteId?)"},
      {"misspelt registry", std::string(kMinimal) + "componentsRegistry: x\n",
       "line 7: field componentsRegistry not found in type manifest.KeelstoneConfig (did you mean "
       "componentRegistry?)"},
      {"misspelt nested key", std::string(kMinimal) + "capabilities:\n  sr: true\n",
       "line 8: field sr not found in type manifest.RenderCapabilities (did you mean ssr?)"},
      // A key near none, and a content pull key name below the top level, get no hint.
      {"cli key name nested", std::string(kMinimal) + "source:\n  domain: x\n",
       "field domain not found in type manifest.SourceConfig", "did you mean"},
      {"unknown nested key", std::string(kMinimal) + "capabilities:\n  ssr: true\n  edge: true\n",
       "line 9: field edge not found in type manifest.RenderCapabilities", "did you mean"},
      {"unknown key of a dependency",
       std::string(kMinimal) + "externalDependencies:\n  - name: a\n    host: b\n    port: 1\n",
       "field port not found in type manifest.ExternalDependency"},
      {"empty file", "", "empty document"},
      {"only a comment", "# nothing\n", "empty document"},
      {"not YAML", "version: [1\n", "yaml: "},
      {"list where text goes", std::string(kMinimal) + "rendererProtocol: [http]\n",
       "cannot unmarshal !!seq into string"},
      {"bad boolean", std::string(kMinimal) + "capabilities:\n  ssr: maybe\n",
       "cannot unmarshal !!str `maybe` into bool"},
      {"fractional cache time",
       std::string(kMinimal) + "externalDependencies:\n  - {name: a, host: b, cacheTTL: 1.5}\n",
       "into int"},
      {"repeated key", std::string(kMinimal) + "siteId: again\n", "mapping key \"siteId\" already defined"},
      {"environment variable as a list",
       std::string(kMinimal) + "environment:\n  build:\n    FOO: [a, b]\n",
       "environment variable must be a scalar or mapping"},
      {"document is a list", "- a\n", "into manifest.KeelstoneConfig"},
      // yaml-cpp never gets past a stray flow entry; it must fail, not hang.
      {"stray comma", ",\n", "did not find expected node content"},
      {"stray comma after a NUL", std::string("\0,", 2), "yaml: "},
  };
  // Each round overwrites the same file, so no case sees the text of the one before.
  // LoadConfigFile is called directly, as the search has no part in these errors.
  for (const Case& c : cases) {
    write(".ozt.yaml", c.text);
    auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_THAT(cfg.error().text(), StartsWith("parse " + root_ + "/.ozt.yaml: ")) << c.name;
    EXPECT_THAT(cfg.error().text(), HasSubstr(c.want)) << c.name;
    // The forbidden text catches a hint given to the wrong key, which the check for the wanted
    // text would let through.
    EXPECT_THAT(cfg.error().text(), Not(HasSubstr(c.absent))) << c.name;
  }
}

// Decoding goes on after the first unknown key, so a user sees both mistakes in one run.
TEST_F(ManifestConfigTest, UnknownKeysAreAllReported) {
  write(".ozt.yaml", std::string(kMinimal) + "domain: x\nlocale: en\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().text(), HasSubstr("field domain not found"));
  EXPECT_THAT(cfg.error().text(), HasSubstr("field locale not found"));
}

// A file that cannot be opened is reported with "read", which sets it apart from one that was read
// but has bad content.
TEST_F(ManifestConfigTest, UnreadableFileIsAReadError) {
  auto cfg = LoadConfigFile(root_ + "/missing.yaml", root_);
  ASSERT_FALSE(cfg);
  EXPECT_THAT(cfg.error().text(), StartsWith("read " + root_ + "/missing.yaml: "));
}

// The file decodes well, so the error has no "parse" prefix and no path. The version, the missing
// siteId and the framework each give one line, and the three paths are set to keep their rules
// silent. The site directory comes from the second argument.
TEST_F(ManifestConfigTest, ValidationErrorIsReturnedUnwrappedAndLinesAreInRuleOrder) {
  write(".ozt.yaml",
        "version: 2\nframework: react\ncomponentRegistry: a\nlayoutRegistry: b\nrendererEntry: c\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "version must be \"1\"\n"
            "siteId is required\n"
            "framework must be one of astro, next, sveltekit, custom");
}

// One config breaks every listed rule at once, and the whole text is compared, so the order of the
// lines is fixed too. Nothing stops at the first failure. SiteDir, LayoutRegistry and
// RendererEntry are left unset on purpose to bring out their "is required" lines.
TEST(ManifestValidate, EveryRuleInOrder) {
  KeelstoneConfig c;
  // Versions are compared as text: 1.0 equals 1 as a number but is still refused.
  c.Version = "1.0";
  // Blank text counts as missing, for this field as for ComponentRegistry below.
  c.SiteID = "  ";
  c.Framework = "Next";
  c.ComponentRegistry = " ";
  c.RendererProtocol = "grpc";
  // Two sources for one variable are refused, and the message carries the scope and the name of
  // the variable in front.
  c.Environment.Build["FOO"] = EnvironmentVariable{.Value = "x", .FromEnv = "BAR"};
  // The first entry is valid and adds no line. The second is reported as [1], so the index counts
  // from zero, and its blank name is treated like a missing one.
  c.ExternalDependencies = {{.Name = "ok", .Host = "h", .Kind = "api"},
                            {.Name = " ", .Host = "", .Kind = "script"}};
  auto st = c.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "site directory is required\n"
            "version must be \"1\"\n"
            "siteId is required\n"
            "framework must be one of astro, next, sveltekit, custom\n"
            "componentRegistry is required\n"
            "layoutRegistry is required\n"
            "rendererEntry is required\n"
            "rendererProtocol must be http or stdio-json\n"
            "environment.build.FOO: only one of value, fromEnv, fromGitHubVariable, or "
            "fromGitHubSecret may be set\n"
            "externalDependencies[1].name is required\n"
            "externalDependencies[1].host is required\n"
            "externalDependencies[1].kind must be api or client-script");
  // Each line stays a part of its own.
  EXPECT_EQ(st.error().causes().size(), 12u);
}

// Names are neither trimmed nor folded to lower case, so " astro" and "Next" both fail.
TEST(ManifestValidate, FrameworkNamesAreExactAndLowerCase) {
  for (const char* ok : {"astro", "next", "sveltekit", "custom"}) EXPECT_TRUE(Framework(ok).Valid()) << ok;
  for (const char* bad : {"Next", "ASTRO", "react", "", " astro"}) EXPECT_FALSE(Framework(bad).Valid()) << bad;
}

// A variable needs exactly one source. Value is optional, so an empty text that was set counts as
// a source, while the GitHub sources count when they hold more than blanks.
TEST(ManifestValidate, EnvironmentVariableRules) {
  struct Case {
    std::string name;
    EnvironmentVariable v;
    std::string want;  // empty: valid
  };
  const std::string none = "one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret is required";
  const std::string many = "only one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret may be set";
  // A fromEnv of two spaces beside a value gives the pattern error and not the "only one" error:
  // blanks do not count as a second source, but text that is not empty must still match the
  // pattern. The pattern has to cover the whole text, so a newline at the end fails as well.
  const std::vector<Case> cases = {
      {"empty value counts as set", {.Value = ""}, ""},
      {"nothing", {}, none},
      {"blank sources do not count", {.FromGitHubVariable = " ", .FromGitHubSecret = "\t"}, none},
      {"two sources", {.FromGitHubVariable = "A", .FromGitHubSecret = "B"}, many},
      {"fromEnv alone", {.FromEnv = "_HOME"}, ""},
      {"fromEnv bad name", {.FromEnv = "1X"}, "fromEnv must match ^[A-Za-z_][A-Za-z0-9_]*$"},
      {"fromEnv with a newline", {.FromEnv = "HOME\n"}, "fromEnv must match ^[A-Za-z_][A-Za-z0-9_]*$"},
      {"spaces-only fromEnv beside a value", {.Value = "v", .FromEnv = "  "},
       "fromEnv must match ^[A-Za-z_][A-Za-z0-9_]*$"},
  };
  for (const Case& c : cases) {
    auto st = c.v.Validate();
    // An empty want marks a valid case, so the two outcomes are checked in separate branches.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
  // The second part of the pair tells an empty default from no default at all; the text alone is
  // empty in both cases.
  EXPECT_EQ(EnvironmentVariable{.Default = ""}.DefaultValue(), std::make_pair(std::string(), true));
  EXPECT_EQ(EnvironmentVariable{}.DefaultValue(), std::make_pair(std::string(), false));
}

// A leading underscore is allowed, a leading digit or a hyphen is not. BAD-NAME breaks two rules
// and gets two lines, the name first and then the missing source, so a bad name does not stop the
// check of its entry.
TEST(ManifestValidate, EnvironmentNamesAndScopes) {
  EnvironmentConfig env;
  env.Build["_PORT"] = {.Value = "1"};
  env.Runtime["1PORT"] = {.Value = "1"};
  env.Runtime["BAD-NAME"] = {};
  auto st = env.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "environment.runtime.1PORT name must match ^[A-Za-z_][A-Za-z0-9_]*$\n"
            "environment.runtime.BAD-NAME name must match ^[A-Za-z_][A-Za-z0-9_]*$\n"
            "environment.runtime.BAD-NAME: one of value, fromEnv, fromGitHubVariable, or "
            "fromGitHubSecret is required");
}

// A scalar entry becomes the Value as text: 3000 reads as "3000" and true as "true". A mapping
// fills the fields by key, and the alias under runtime yields the same source as the anchor under
// build. The key notes passes, unlike an unknown key in the other records, which is an error.
TEST_F(ManifestConfigTest, EnvironmentEntriesAsScalarsMappingsAndAliases) {
  write(".ozt.yaml", std::string(kMinimal) +
                         "environment:\n"
                         "  build:\n"
                         "    PORT: 3000\n"
                         "    DEBUG: true\n"
                         "    QUOTED: \"0x10\"\n"
                         "    EMPTY_VALUE: \"\"\n"
                         "    API_KEY:\n"
                         "      fromGitHubSecret: API_KEY\n"
                         "      optional: yes\n"
                         "      default: fallback\n"
                         "      description: the key\n"
                         "      notes: ignored inside a variable\n"
                         "    SHARED: &shared\n"
                         "      fromEnv: HOME\n"
                         "  runtime:\n"
                         "    SHARED: *shared\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& build = cfg->Environment.Build;
  EXPECT_EQ(build.at("PORT").Value, "3000");
  EXPECT_EQ(build.at("DEBUG").Value, "true");
  EXPECT_EQ(build.at("QUOTED").Value, "0x10");
  // Value is optional, and an unset one does not equal an empty text, so this also proves that the
  // value was set.
  EXPECT_EQ(build.at("EMPTY_VALUE").Value, "");
  const EnvironmentVariable& key = build.at("API_KEY");
  // Value must stay unset here. If it were an empty text, it would count as a second source beside
  // fromGitHubSecret and the load would fail.
  EXPECT_FALSE(key.Value.has_value());
  EXPECT_EQ(key.FromGitHubSecret, "API_KEY");
  // The file says yes, which must be read as a boolean just like true.
  EXPECT_TRUE(key.Optional);
  EXPECT_EQ(key.DefaultValue(), std::make_pair(std::string("fallback"), true));
  EXPECT_EQ(key.Description, "the key");
  EXPECT_EQ(cfg->Environment.Runtime.at("SHARED").FromEnv, "HOME");
}

// Both an empty entry and a tilde are null in YAML. They are kept as variables without a source,
// so validation refuses them and the message has no "parse" prefix. BAR is reported before FOO
// although the file has them the other way round: the lines follow the names, not the file.
TEST_F(ManifestConfigTest, NullEnvironmentEntryFailsValidation) {
  write(".ozt.yaml", std::string(kMinimal) + "environment:\n  build:\n    FOO:\n    BAR: ~\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().text(),
            "environment.build.BAR: one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret is required\n"
            "environment.build.FOO: one of value, fromEnv, fromGitHubVariable, or fromGitHubSecret is required");
}

// Anchors are no way round the check for unknown keys: a top-level key that exists just to hold an
// anchor is refused like any other.
TEST_F(ManifestConfigTest, MergeKeysAndAliasesInRecords) {
  write(".ozt.yaml",
        "base: &base\n  version: 1\n" + std::string(kMinimal));
  // "base" itself is not a key of the record.
  auto bad = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), HasSubstr("field base not found"));

  // The anchor sits on a real list entry this time, so no extra key is needed. The second entry
  // takes host from the first through the merge, while its own name and kind are kept.
  write(".ozt.yaml",
        std::string(kMinimal) +
            "externalDependencies:\n"
            "  - &api {name: cms, host: cms.example.com, cacheTTL: 60}\n"
            "  - <<: *api\n"
            "    name: search\n"
            "    kind: client-script\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(cfg->ExternalDependencies.size(), 2u);
  EXPECT_EQ(cfg->ExternalDependencies[0].Kind, "api");  // defaulted
  EXPECT_EQ(cfg->ExternalDependencies[0].CacheTTL, 60);
  EXPECT_EQ(cfg->ExternalDependencies[1].Name, "search");
  EXPECT_EQ(cfg->ExternalDependencies[1].Host, "cms.example.com");
  EXPECT_EQ(cfg->ExternalDependencies[1].Kind, "client-script");

  // A mapping that merges itself ends with an error instead of looping.
  write(".ozt.yaml", std::string(kMinimal) + "capabilities: &caps\n  <<: *caps\n");
  auto loop = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  // Reaching this line is half of the test, since a merge followed without a limit would never
  // return.
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text(), StartsWith("parse "));
}

// A small file can describe a huge amount of work when each level merges the one before it twice:
// ten such levels already mean 2^10 = 1024 visits. The loader must give up with one fixed message,
// and the same one for a mapping that merges itself.
TEST_F(ManifestConfigTest, ExpansionIsBounded) {
  // Merges that double the work per level end with the parse error at once.
  for (const std::string& text : {ozt::testing::MergeBombYAML("capabilities"),
                                  ozt::testing::SelfMergeYAML("capabilities")}) {
    write(".ozt.yaml", std::string(kMinimal) + text);
    auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
    ASSERT_FALSE(cfg) << text;
    EXPECT_EQ(cfg.error().text(), "parse " + root_ + "/.ozt.yaml: yaml: document contains excessive aliasing");
  }

  // A real file with anchors and merges still loads: a hundred dependencies on one base.
  std::string many = std::string(kMinimal) +
                     "capabilities: &caps {staticRender: true}\n"
                     "dam: {autoApproveUploads: true}\n"
                     "externalDependencies:\n"
                     "  - &base {name: cms, host: cms.example.com, kind: api, cacheTTL: 60}\n";
  // Doubled braces print as single ones, so i = 1 gives "- {<<: *base, name: dep1}". The count
  // starts at 1 because the base entry is number 0, which makes 100 entries in all and puts dep99
  // at index 99.
  for (int i = 1; i < 100; ++i) many += fmt::format("  - {{<<: *base, name: dep{}}}\n", i);
  write(".ozt.yaml", many);
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_EQ(cfg->ExternalDependencies.size(), 100u);
  EXPECT_EQ(cfg->ExternalDependencies[99].Name, "dep99");
  // The last entry has no cacheTTL of its own, so 60 shows that merging still works at the end of
  // the list.
  EXPECT_EQ(cfg->ExternalDependencies[99].CacheTTL, 60);
  EXPECT_TRUE(cfg->Capabilities.StaticRender);
}

// Several values differ from the defaults seen with the minimal file, such as the http protocol
// and the uploads switched off, so a field that was skipped in decoding would show. The three
// paths cover the relative, the absolute and the parent-relative form.
TEST_F(ManifestConfigTest, FullFileDecodesEveryField) {
  write(".ozt.yaml",
        "version: \"1\"\n"
        "siteId: shop\n"
        "framework: next\n"
        "source:\n  root: web\n  outDir: dist\n"
        "componentRegistry: src/registry.ts\n"
        "layoutRegistry: /abs/layouts.ts\n"
        "rendererEntry: ../render/entry.ts\n"
        "capabilities:\n  staticRender: true\n  ssr: true\n  ssrIslands: false\n"
        "  clientIslands: true\n  fragmentRender: true\n"
        "routes:\n  cmsManaged: /[...slug]\n  frameworkOwned: [/api, /admin]\n"
        "dam:\n  autoApproveUploads: false\n"
        "rendererProtocol: http\n");
  auto cfg = LoadConfigFile(root_ + "/.ozt.yaml", root_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Source.OutDir, "dist");
  EXPECT_TRUE(cfg->Capabilities.StaticRender);
  EXPECT_TRUE(cfg->Capabilities.SSR);
  EXPECT_FALSE(cfg->Capabilities.SSRIslands);
  EXPECT_TRUE(cfg->Capabilities.ClientIslands);
  EXPECT_TRUE(cfg->Capabilities.FragmentRender);
  EXPECT_EQ(cfg->Routes.CMSManaged, "/[...slug]");
  EXPECT_EQ(cfg->Routes.FrameworkOwned, (std::vector<std::string>{"/api", "/admin"}));
  EXPECT_FALSE(cfg->DAM.AutoApproveUploadsEnabled());
  EXPECT_EQ(cfg->RendererProtocol, "http");
  // The relative root is joined to the site directory, and the registry paths are joined to that
  // result.
  EXPECT_EQ(cfg->SourceRootAbs(), root_ + "/web");
  EXPECT_EQ(cfg->ComponentRegistryAbs(), root_ + "/web/src/registry.ts");
  EXPECT_EQ(cfg->LayoutRegistryAbs(), "/abs/layouts.ts");
  // From root_/web the two dots lead back to root_, so an entry may lie outside the source root.
  EXPECT_EQ(cfg->RendererEntryAbs(), root_ + "/render/entry.ts");
  // This gives the path as written in the file, before it is joined to anything.
  EXPECT_EQ(cfg->ComponentRegistryPath(), "src/registry.ts");
  // The keys come in a fixed order, as the whole text is compared. The environment and the
  // dependencies are empty here and left out, and SiteDir and ConfigPath do not appear either.
  EXPECT_EQ(ToJSON(*cfg),
            "{\"version\":\"1\",\"siteId\":\"shop\",\"framework\":\"next\","
            "\"source\":{\"root\":\"web\",\"outDir\":\"dist\"},"
            "\"componentRegistry\":\"src/registry.ts\",\"layoutRegistry\":\"/abs/layouts.ts\","
            "\"rendererEntry\":\"../render/entry.ts\","
            "\"capabilities\":{\"staticRender\":true,\"ssr\":true,\"ssrIslands\":false,"
            "\"clientIslands\":true,\"fragmentRender\":true},"
            "\"routes\":{\"cmsManaged\":\"/[...slug]\",\"frameworkOwned\":[\"/api\",\"/admin\"]},"
            "\"dam\":{\"autoApproveUploads\":false},\"rendererProtocol\":\"http\"}");
}

// Nothing is read from disk, so paths that do not exist resolve as well. The config is changed
// between checks, and each call must use the current fields and not an earlier result.
TEST(ManifestPaths, ResolveAgainstSourceRootNotSiteDir) {
  KeelstoneConfig c;
  c.SiteDir = "/s";
  c.Source.Root = "web";
  c.ComponentRegistry = "src/registry.ts";
  // An absolute path ignores the source root but is still cleaned: the double slash goes, and
  // "x/.." cancels out.
  c.LayoutRegistry = "/abs//x/../layouts.ts";
  // An empty entry resolves to the source root itself, /s/web, and is not an error at this level;
  // Validate is what demands a value.
  c.RendererEntry = "";
  EXPECT_EQ(c.ComponentRegistryAbs(), "/s/web/src/registry.ts");
  EXPECT_EQ(c.LayoutRegistryAbs(), "/abs/layouts.ts");
  EXPECT_EQ(c.RendererEntryAbs(), "/s/web");
  c.ComponentRegistry = "/abs/registry.ts";
  EXPECT_EQ(c.ComponentRegistryAbs(), "/abs/registry.ts");
  // An absolute source root replaces the site directory instead of being joined to it, and the
  // "./" and the last slash are dropped.
  c.Source.Root = "/srv/front/./app/";
  EXPECT_EQ(c.SourceRootAbs(), "/srv/front/app");
}

// A given directory is where the search starts, not necessarily the site directory: from web it
// goes up to root_.
TEST_F(ManifestConfigTest, LoadFrontendConfigUsesSiteDirOrWorkingDirectory) {
  write(".ozt.yaml", kMinimal);
  write("web/x", "");
  auto fromFlag = frontend::loadFrontendConfig(root_ + "/web");
  ASSERT_TRUE(fromFlag) << fromFlag.error().text();
  EXPECT_EQ(fromFlag->SiteDir, root_);
  // An empty argument means the working directory, so the test moves into web and expects the same
  // site as before.
  inDirectory(root_ + "/web", [&] {
    auto fromCwd = frontend::loadFrontendConfig("");
    ASSERT_TRUE(fromCwd) << fromCwd.error().text();
    EXPECT_EQ(fromCwd->SiteDir, root_);
  });
}

}  // namespace
}  // namespace ozt::manifest
