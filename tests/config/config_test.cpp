/*
 * Exercises the search for .ozt.yaml and the loading of its settings against real files in a
 * temporary site directory. Load looks for the file from a start directory upwards, fills in
 * defaults, lets OZT_ variables override what the file gives, and validates the result; the tests
 * check the values or the error text of these stages. The fixture writes the files and sets the
 * variables, which belong to the whole process and so are removed after each test. The last test
 * calls the path helpers directly.
 */
#include "config/config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "cli/load_config.h"
#include "fixtures/yaml_expansion.h"
#include "platform/fs.h"

namespace ozt::config {
namespace {

// A site directory in a temporary folder, and OZT_ variables that are undone afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-config-");
    ASSERT_TRUE(dir);
    // Resolve symlinks so paths compare exactly with what the loader reports.
    root_ = fs::stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
  }
  void TearDown() override {
    for (const auto& name : envSet_) ::unsetenv(name.c_str());
  }
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/" + relative, text));
  }
  // Remembers the name for TearDown. The call inside needs its leading colons, as the plain name
  // would find this method.
  void setenv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    envSet_.push_back(name);
  }
  std::string root_;
  std::optional<fs::TempDir> dir_;
  std::vector<std::string> envSet_;
};

TEST_F(ConfigTest, FoundFromSubdirectoryWithDefaults) {
  write(".ozt.yaml", "domain: example.com\nlocale: \"\"\nsiteId: ignored\n");
  ASSERT_TRUE(fs::MkdirAll(root_ + "/a/b"));
  auto cfg = Load(root_ + "/a/b");
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->SiteDir, root_);
  EXPECT_EQ(cfg->ConfigPath, root_ + "/.ozt.yaml");
  EXPECT_EQ(cfg->Domain, "example.com");
  EXPECT_EQ(cfg->Locale, "en-us");  // empty in the file: the default
  EXPECT_EQ(cfg->Framework, "astro");
  EXPECT_EQ(cfg->Content.Source, "manual");
  EXPECT_EQ(cfg->Content.RuntimeDirAbs(), root_ + "/.content");
  EXPECT_EQ(cfg->Content.ReferenceDirAbs(), root_ + "/reference-content");
  EXPECT_EQ(cfg->Content.CompiledRuntimeDirAbs(), root_ + "/.content");
  EXPECT_EQ(cfg->Renderer.OutputDirAbs(), root_ + "/.ozt/rendered");
  EXPECT_EQ(cfg->Renderer.BundleCommand, "npm run build");
  EXPECT_EQ(cfg->Renderer.SiteDir, root_);
}

TEST_F(ConfigTest, FindFileSkipsDirectoriesAndStartsFromAFilesDirectory) {
  write(".ozt.yaml", "domain: x\n");
  // A directory with the file's name sits nearer than the real file and must be passed over. The
  // search from sub/file.txt begins at sub and meets the same directory.
  ASSERT_TRUE(fs::MkdirAll(root_ + "/sub/.ozt.yaml"));
  write("sub/file.txt", "");
  auto fromDir = FindFile(root_ + "/sub", ".ozt.yaml");
  ASSERT_TRUE(fromDir);
  EXPECT_EQ(fromDir->dir, root_);
  auto fromFile = FindFile(root_ + "/sub/file.txt", ".ozt.yaml");
  ASSERT_TRUE(fromFile);
  EXPECT_EQ(fromFile->path, root_ + "/.ozt.yaml");
}

TEST_F(ConfigTest, NotASiteMessageNamesTheStartAsGiven) {
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  auto r = Load("");
  // Goes back before the result is checked: a failing ASSERT returns at once and would leave later
  // tests in the temporary folder.
  ASSERT_EQ(::chdir(old), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "not an OZT site: .ozt.yaml not found in . or any parent");

  auto missing = FindFile(root_ + "/nope", ".ozt.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("stat start dir: ", 0), 0u) << missing.error().text();
}

TEST_F(ConfigTest, EnvironmentOverridesFileAndEmptyCountsAsAbsent) {
  write(".ozt.yaml", "domain: example.com\ncontent:\n  runtimedir: ./from-file\n");
  setenv("OZT_CONTENT_RUNTIMEDIR", "/srv/content/");
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg);
  // The value is kept as given; RuntimeDirAbs is what drops the last slash. The default source,
  // manual, allows a directory outside the site.
  EXPECT_EQ(cfg->Content.RuntimeDir, "/srv/content/");
  EXPECT_EQ(cfg->Content.RuntimeDirAbs(), "/srv/content");  // cleaned, whatever the site

  setenv("OZT_CONTENT_RUNTIMEDIR", "");
  cfg = Load(root_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Content.RuntimeDir, "./from-file");
}

TEST_F(ConfigTest, KeysMatchWithoutCaseAndEnvOnlyForKnownKeys) {
  write(".ozt.yaml", "Domain: example.com\nCONTENT:\n  runtimeDir: ./rt\n");
  setenv("OZT_RENDERER_ENTRY", "src/entry.ts");  // the file does not name renderer.entry
  setenv("OZT_DOMAIN", "env.example");           // it does name domain
  auto cfg = Load(root_);
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Content.RuntimeDir, "./rt");
  // The variable for entry has no effect until the file names that key, as the second load shows.
  EXPECT_EQ(cfg->Renderer.Entry, "");
  EXPECT_EQ(cfg->Domain, "env.example");

  write(".ozt.yaml", "domain: example.com\nrenderer:\n  entry: a.ts\n");
  cfg = Load(root_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Renderer.Entry, "src/entry.ts");
}

TEST_F(ConfigTest, DomainMustComeFromTheFile) {
  write(".ozt.yaml", "locale: de-de\n");
  setenv("OZT_DOMAIN", "env.example");
  auto r = Load(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "domain is required in .ozt.yaml");

  // Neither the variable nor a domain option makes up for a domain missing from the file; once the
  // file names one, the option replaces it.
  cmd::rootOptions options;
  options.siteDir = root_;
  options.domain = "flag.example";
  auto viaCommand = cmd::loadConfig(options);
  ASSERT_FALSE(viaCommand);
  EXPECT_EQ(viaCommand.error().text(), "domain is required in .ozt.yaml");

  write(".ozt.yaml", "domain: file.example\n");
  ::unsetenv("OZT_DOMAIN");
  viaCommand = cmd::loadConfig(options);
  ASSERT_TRUE(viaCommand);
  EXPECT_EQ(viaCommand->Domain, "flag.example");
}

TEST_F(ConfigTest, MalformedFilesNameThePath) {
  // Broken YAML fails as read, while valid YAML with a list where text belongs fails as parse.
  // Calling rfind with position 0 tests for a prefix, which leaves the wording after it open.
  write(".ozt.yaml", "domain: [unclosed\n");
  auto r = Load(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("read " + root_ + "/.ozt.yaml: ", 0), 0u) << r.error().text();

  write(".ozt.yaml", "domain:\n  - a\n  - b\n");
  r = Load(root_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().rfind("parse " + root_ + "/.ozt.yaml: ", 0), 0u) << r.error().text();
}

TEST_F(ConfigTest, ExpansionIsBounded) {
  // Aliases that double the tree per level, or a mapping that holds itself, end with the
  // parse error at once.
  for (const std::string& text : {ozt::testing::AliasBombYAML("content"),
                                  ozt::testing::SelfAliasYAML("content")}) {
    write(".ozt.yaml", "domain: example.com\n" + text);
    auto r = Load(root_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), "read " + root_ + "/.ozt.yaml: yaml: document contains excessive aliasing");
  }

  // A real file with anchors still loads.
  write(".ozt.yaml",
        "domain: &d example.com\n"
        "defaults: &defaults {source: local, referenceDir: ./ref, runtimeDir: ./run}\n"
        "content: *defaults\n"
        "renderer: {entry: *d}\n");
  // The content section takes its whole mapping from an alias, and entry takes a scalar one. With
  // source local, the two directories must also pass validation.
  auto r = Load(root_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Content.Source, "local");
  EXPECT_EQ(r->Content.RuntimeDir, "./run");
  EXPECT_EQ(r->Renderer.Entry, "example.com");
}

TEST_F(ConfigTest, ValidateRules) {
  // Key names ignore case, but the value Local does not count as local. For local, the runtime
  // directory must lie in the site, differ from the reference directory, reference-content by
  // default, and not be inside it; a trailing slash makes no difference. The api and manual
  // sources skip these rules, so the same directories pass.
  struct Case {
    std::string yaml;
    std::string error;  // empty: valid
  } cases[] = {
      {"domain: x\ncontent:\n  source: Local\n", "unsupported content.source \"Local\""},
      {"domain: x\ncontent:\n  source: local\n  runtimeDir: ./reference-content/run\n",
       "content.referenceDir and content.runtimeDir must not overlap: reference=" + root_ +
           "/reference-content runtime=" + root_ + "/reference-content/run"},
      {"domain: x\ncontent:\n  source: local\n  runtimeDir: ./reference-content/\n",
       "content.referenceDir and content.runtimeDir must be different: " + root_ + "/reference-content"},
      {"domain: x\ncontent:\n  source: local\n  runtimeDir: /srv/outside\n",
       "target directory must be inside site directory: /srv/outside"},
      {"domain: x\ncontent:\n  source: api\n  runtimeDir: /srv/outside\n", ""},
      {"domain: x\ncontent:\n  source: manual\n  runtimeDir: ./reference-content\n", ""},
      {"domain: x\ncontent:\n  source: local\n  runtimeDir: ./rt\n", ""},
  };
  for (const auto& c : cases) {
    write(".ozt.yaml", c.yaml);
    auto r = Load(root_);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.yaml << (r ? "" : r.error().text());
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A Config that did not come from Load has no SiteDir yet.
  Config empty;
  EXPECT_EQ(empty.Validate().error().text(), "site directory is required");
}

TEST(ConfigPaths, AbsFromSiteAndContainment) {
  // An absolute path ignores the site. Containment is strict, so a path does not contain itself,
  // and goes by whole segments: /ab shares letters with /a but is not below it.
  EXPECT_EQ(absFromSite("/site", "./a/../b/"), "/site/b");
  EXPECT_EQ(absFromSite("/site", "/srv//content/"), "/srv/content");
  EXPECT_TRUE(pathContains("/a", "/a/b"));
  EXPECT_FALSE(pathContains("/a", "/a"));
  EXPECT_FALSE(pathContains("/a/b", "/a"));
  EXPECT_FALSE(pathContains("/a", "/ab"));
}

}  // namespace
}  // namespace ozt::config
