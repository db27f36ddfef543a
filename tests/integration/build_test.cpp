// `ozt build` run as a process on small sites, with the real node and npm, the frontend SDK
// stand-in of examples/corvane-ozt and a tsx stand-in that hands .mjs scripts to node.
#include <sys/stat.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/build_site.h"
#include "integration/run_ozt.h"
#include "platform/json.h"

namespace ozt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Failures are recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. An unreadable or malformed file marks the test as failed and yields a default value, so
// the caller runs on and its own checks fail as well.
json::Value ReadJSON(const std::string& file) {
  auto text = fs::ReadFile(file);
  EXPECT_TRUE(text) << file;
  if (!text) return json::Value();
  auto value = json::Parse(*text);
  EXPECT_TRUE(value) << file;
  return value ? *value : json::Value();
}

// Returns a reference into `object`, so the document must be held in a variable for as long as the
// result is used. A non-object or an absent name gives the shared static value instead, which lets
// lookups be nested without a check at each level. With duplicate names the first one wins.
const json::Value& Member(const json::Value& object, std::string_view name) {
  static const json::Value null;
  if (!object.isObject()) return null;
  for (const json::Member& m : object.asObject()) {
    if (m.name == name) return m.value;
  }
  return null;
}

// The placeholder keeps a missing or non-string member from looking like an empty string, and it
// shows up readably in a failed comparison.
std::string Text(const json::Value& v) { return v.isString() ? v.asString() : "<not text>"; }

// The "corvane.image" records anywhere in a payload.
void Images(const json::Value& v, std::vector<const json::Value*>& out) {
  // The walk is depth first and reports a record before anything nested in it. The pointers
  // collected point into `v`, so the parsed document must outlive `out`.
  if (v.isObject()) {
    if (Text(Member(v, "$type")) == "corvane.image") out.push_back(&v);
    for (const json::Member& m : v.asObject()) Images(m.value, out);
  } else if (v.isArray()) {
    for (const json::Value& item : v.asArray()) Images(item, out);
  }
}

// Files under `dir` with their inode and modification time.
std::map<std::string, std::pair<ino_t, int64_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  EXPECT_TRUE(fs::Walk(dir, [&](const fs::WalkEntry& e) -> Result<bool> {
    // Directories are left out, and so is a file that stat cannot read. The time is folded into
    // whole nanoseconds: 2 s and 5 ns become 2000000005, so two writes within the same second can
    // still be told apart.
    struct stat st{};
    if (!e.isDir && ::stat(e.path.c_str(), &st) == 0) {
      out[e.relative] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
    }
    return true;
  }));
  return out;
}

// Builds the expected summary from the manifest on disk, so a comparison also proves that the
// printed digest and counts agree with what was written.
std::string ContentLines(const std::string& out, const json::Value& manifest) {
  return "compiled content: " + out + "\nbuild digest: " + Text(Member(manifest, "buildDigest")) +
         "\nroutes: " + std::to_string(Member(manifest, "routes").asObject().size()) +
         "\nfragments: " + std::to_string(Member(manifest, "fragments").asObject().size()) + "\n";
}

TEST(Build, CompilesContentWithDerivativesThenRunsTheFrameworkBuildOnIt) {
  BuildSite site;
  const std::string s = site.dir(), out = s + "/.ozt/compiled";
  // An extra positional argument is ignored; -s works after the command word.
  auto run = RunOzt({"build", "ignored", "-s", s});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;

  json::Value manifest = ReadJSON(out + "/manifest.json");
  EXPECT_EQ(Member(manifest, "routes").asObject().size(), 2u);
  EXPECT_EQ(Member(manifest, "fragments").asObject().size(), 1u);
  // Only the start is compared, since the output of npm and of the build script follows these
  // lines.
  EXPECT_THAT(run.out, StartsWith(ContentLines(out, manifest) + "building astro site in " + s + "\n"));
  EXPECT_THAT(run.out, HasSubstr("framework build done"));

  // The framework build ran in the site with the compiled content and read it back.
  json::Value report = ReadJSON(s + "/dist/report.json");
  // These three values come from the environment and working directory that the build script saw,
  // not from anything ozt printed.
  EXPECT_EQ(Text(Member(report, "static")), "1");
  EXPECT_EQ(Text(Member(report, "root")), out);
  EXPECT_EQ(Text(Member(report, "cwd")), s);
  EXPECT_EQ(Text(Member(Member(report, "routes"), "home")), "Home");
  EXPECT_EQ(Text(Member(Member(report, "routes"), "about")), "About us");  // en-us overlay

  // The hero's slot gives two square WebP derivatives; the fragment's image, in a component
  // without slots, takes the default slot.
  json::Value home = ReadJSON(out + "/routes/home.json");
  json::Value footer = ReadJSON(out + "/fragments/footer.json");
  std::vector<const json::Value*> images;
  Images(home, images);
  Images(footer, images);
  // Home was searched first, so the hero's image comes at index 0 and the footer's logo at index
  // 1. The promo block only refers to the footer; if its image were also copied into the home
  // route, there would be three records.
  ASSERT_EQ(images.size(), 2u);
  const json::Value& hero = *images[0];
  EXPECT_EQ(Text(Member(hero, "alt")), "A green hill");
  const json::Value& sources = Member(hero, "sources");
  ASSERT_TRUE(sources.isArray());
  ASSERT_EQ(sources.asArray().size(), 1u);
  // The Hero slot asks for widths 8 and 16 at 1:1. The asset is recorded as 24x16, so the largest
  // square it can give is 16x16 and both widths fit without enlarging.
  EXPECT_THAT(Text(Member(sources.asArray()[0], "srcset")),
              ::testing::MatchesRegex("/\\.corvane-dam/derivatives/\\S+ 8w, /\\.corvane-dam/derivatives/\\S+ 16w"));
  EXPECT_EQ(Member(Member(hero, "fallback"), "width").asInt64().value_or(0), 16);
  // The src starts with a slash and is rooted at the compiled folder, so appending it to `out`
  // gives the path of the file.
  auto webp = fs::ReadFile(out + Text(Member(Member(hero, "fallback"), "src")));
  ASSERT_TRUE(webp);
  // A WebP file opens with "RIFF" and a four-byte size, which puts the "WEBP" tag at offset 8.
  EXPECT_EQ(webp->substr(8, 4), "WEBP");
  const json::Value& logo = *images[1];
  auto logoFile = fs::ReadFile(out + Text(Member(Member(logo, "fallback"), "src")));
  ASSERT_TRUE(logoFile);
  EXPECT_EQ(logoFile->substr(8, 4), "WEBP");
  ASSERT_TRUE(Member(logo, "sources").isArray());
  EXPECT_THAT(Text(Member(Member(logo, "sources").asArray()[0], "srcset")),
              ::testing::MatchesRegex("/\\.corvane-dam/derivatives/\\S+ 24w"));  // never upscaled
}

TEST(Build, ARelativeOutIsWrittenFromTheWorkingDirectoryAndHandedToNPMWhole) {
  BuildSite site;
  // The working directory is deliberately not the site directory, so resolving --out against the
  // wrong one would put the files elsewhere. The build script runs inside the site, where the
  // relative path would no longer lead to the output; hence the check below that it received the
  // absolute one.
  auto run = RunOzt({"build", "--site-dir", site.dir(), "--out", "rel/compiled"}, {.dir = site.root()});
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string out = site.root() + "/rel/compiled";
  EXPECT_TRUE(pathExists(out + "/manifest.json"));
  EXPECT_THAT(run.out, StartsWith("compiled content: " + out + "\n"));
  json::Value report = ReadJSON(site.in("dist/report.json"));
  EXPECT_EQ(Text(Member(report, "root")), out);
  EXPECT_EQ(Text(Member(Member(report, "routes"), "home")), "Home");
}

TEST(Build, ARebuildDropsStaleRoutesAndKeepsTheAssetCacheUntouched) {
  BuildSite site;
  const std::string out = site.in(".ozt/compiled");
  // With --skip-code no framework output is mixed in, which allows the exact comparison of
  // standard output after the second build.
  auto first = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(first.err, "");  // no progress when standard error is no terminal
  // Two planted files that no build would produce: the route has no page behind it and must
  // vanish, while the one in the cache can only survive if the cache itself is carried over.
  ASSERT_TRUE(fs::WriteFile(out + "/routes/gone.json", "{}"));
  ASSERT_TRUE(fs::WriteFile(out + "/.corvane-dam/kept.txt", "mine"));
  // The digests of the stored images may gain entries as their files settle; the rest of
  // the cache must stay as it was.
  auto derivatives = [&] {
    auto files = Snapshot(out + "/.corvane-dam");
    // The erase count doubles as a check that the digest file exists.
    EXPECT_EQ(files.erase("source-digests"), 1u);
    return files;
  };
  // Taken after kept.txt was planted, so that file is part of the comparison too.
  auto before = derivatives();
  std::string listing;
  for (const auto& [name, stamp] : before) listing += name + "\n";
  // Two hero derivatives, the fragment's default-slot ones, kept.txt.
  ASSERT_GE(before.size(), 4u) << listing;

  // A new page makes the second build a real change, taking the routes from two to three, while it
  // needs no new image.
  site.writeContent("pages/news/_index.json",
                    R"({"title": "News", "status": "published", "layout": "Page", "regions": {"main": []}})");
  auto second = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  json::Value manifest = ReadJSON(out + "/manifest.json");
  EXPECT_EQ(second.out, ContentLines(out, manifest));
  EXPECT_EQ(Member(manifest, "routes").asObject().size(), 3u);
  EXPECT_FALSE(pathExists(out + "/routes/gone.json"));
  // Same files, same inodes, same times: nothing was encoded or rewritten.
  EXPECT_EQ(derivatives(), before);
  // The build may not leave entries with this prefix beside the compiled folder once it has
  // finished.
  for (const auto& entry : fs::stdfs::directory_iterator(site.in(".ozt"))) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith(".ozt-preserve-")));
  }
}

TEST(Build, EachModeRunsOnlyItsStages) {
  BuildSite site;
  const std::string s = site.dir();
  // Two schema files account for the "compiled schemas: 2" line. The home and about pages meet
  // them, and the count of 2 page files shows that the overlay of about is not counted as a page.
  site.writeContent("schemas/site.schema.json", R"({"type":"object","required":["domain"]})");
  site.writeContent("schemas/page.schema.json", R"({"type":"object","required":["title"]})");
  struct Case {
    std::vector<std::string> flags;
    std::string out;  // exact, or the start when npm runs
    bool npm;
  };
  // All cases share one site, and none may create the compiled folder. The first passes two mode
  // flags and expects only the registry and schema lines, so --compile-only takes precedence over
  // --validate-only.
  const std::vector<Case> cases = {
      {{"--compile-only", "--validate-only"},
       "compiled registry: " + s + "/.ozt/registry.json\ncompiled schemas: 2\n", false},
      {{"--validate-only"}, "validated 1 site file and 2 page file(s) for example.test\n", false},
      {{"--skip-content", "--skip-code"}, "", false},
      {{"--skip-content"}, "building astro site in " + s + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.flags));
    std::vector<std::string> args = {"build", "--site-dir", s};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = RunOzt(args);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    if (c.npm) {
      EXPECT_THAT(run.out, StartsWith(c.out));
      json::Value report = ReadJSON(site.in("dist/report.json"));
      // The content root is handed over even though the folder does not exist. The build script
      // looks for a manifest there before listing routes, which is why its report stays empty
      // instead of the build failing.
      EXPECT_EQ(Text(Member(report, "root")), s + "/.ozt/compiled");
      EXPECT_EQ(Member(report, "routes").asObject().size(), 0u);  // no earlier content build
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_FALSE(pathExists(s + "/.ozt/compiled"));
  }
}

TEST(Build, TheFullBuildSearchesUpForContentWhereTheCheckLooksOnlyBeside) {
  BuildSite site("apps/web", "../../.content");  // {temp}/site/.content, two levels up
  auto full = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  ASSERT_EQ(full.exitCode, 0) << full.err;
  EXPECT_THAT(full.out, HasSubstr("routes: 2\nfragments: 1\n"));

  auto check = RunOzt({"build", "--site-dir", site.dir(), "--validate-only"});
  EXPECT_EQ(check.exitCode, 1);
  // The text stops after the colon because the system's reason for the failed read follows it.
  EXPECT_THAT(check.err, HasSubstr("Error: read " + site.dir() + "/.content/config/site.json: "));

  // Given explicitly, relative to the working directory.
  auto given = RunOzt({"build", "--site-dir", site.dir(), "--skip-code", "--content", ".content",
                       "--out", "elsewhere"},
                      {.dir = site.site()});
  ASSERT_EQ(given.exitCode, 0) << given.err;
  // Both --content and --out were resolved against the working directory, the site folder two
  // levels above the site directory.
  EXPECT_TRUE(pathExists(site.site() + "/elsewhere/routes/home.json"));
}

TEST(Build, ABlankDomainFailsOnlyTheCheck) {
  BuildSite site;
  // Two spaces rather than an empty string: the check must treat a domain of only whitespace as
  // missing, while the full build accepts it.
  site.writeContent("config/site.json", R"({"domain":"  ","defaultLocale":"en-us"})");
  auto check = RunOzt({"build", "--site-dir", site.dir(), "--validate-only"});
  EXPECT_EQ(check.exitCode, 1);
  EXPECT_THAT(check.err, HasSubstr("Error: " + site.dir() + "/.content/config/site.json is missing domain\n"));
  auto full = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  EXPECT_EQ(full.exitCode, 0) << full.err;
}

TEST(Build, BlockPropsAreCheckedOnlyWhenTheSchemasLoad) {
  BuildSite site;
  site.writeContent("pages/bad/_index.json", R"({"title": "Bad", "status": "published", "layout": "Page",
    "regions": {"main": [{"id": "h", "component": "Hero", "props": {"title": "x", "count": 3.5}}]}})");
  // The count of 3.5 breaks the Hero schema, which asks for an integer, and the build must stop
  // before a manifest is written.
  auto checked = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  EXPECT_EQ(checked.exitCode, 1);
  EXPECT_THAT(checked.err, HasSubstr("validate Hero props: "));
  EXPECT_FALSE(pathExists(site.in(".ozt/compiled/manifest.json")));

  // A schema that does not compile: the build goes on without block checks.
  std::string broken = kComponentsSource;
  // The search text runs on to `required` so that it matches the props of Hero and not those of
  // Text. Only its first 15 characters, `type: "object",`, are replaced. If the registry source is
  // reworded and the text is no longer found, replace throws.
  broken.replace(broken.find("type: \"object\",\n      required"), 15, "type: 12,");
  site.put("src/ozt/components.ts", broken);
  auto unchecked = RunOzt({"build", "--site-dir", site.dir(), "--skip-code"});
  EXPECT_EQ(unchecked.exitCode, 0) << unchecked.err;
  // Home, about and bad: the page with the 3.5 count now passes.
  EXPECT_THAT(unchecked.out, HasSubstr("routes: 3\n"));
}

TEST(Build, FailuresStopTheLaterStages) {
  struct Case {
    std::string name;
    std::function<void(BuildSite&)> setUp;
    std::map<std::string, std::string> env;
    std::string error;  // after "Error: "; SITE stands for the site directory
    // True only where the content stage finished, so it also tells whether the framework build was
    // reached; both are checked against it below.
    bool contentKept;
  };
  const std::vector<Case> cases = {
      {"framework build fails", [](BuildSite&) {}, {{"FAIL_BUILD", "1"}},
       "npm [run build]: exit status 3", true},
      {"registry source broken",
       [](BuildSite& site) { site.put("src/ozt/components.ts", "export default [{ name: \"Hero\" }, { name: \"Hero\" }];\n"); },
       {}, "compile registry: compile registries failed: [duplicate component name \"Hero\"]", false},
      {"no content tree", [](BuildSite& site) { ASSERT_TRUE(fs::RemoveAll(site.in(".content"))); }, {},
       "content root not found from SITE: expected .content/config/site.json in this directory or a parent",
       false},
      {"no SDK", [](BuildSite& site) { ASSERT_TRUE(fs::RemoveAll(site.in("node_modules/@corvane"))); }, {},
       "compile registry: compile-registry.mjs script not found; install @corvane/ozt in the site", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its site, so each gets a fresh one.
    BuildSite site;
    // An ASSERT inside a setUp lambda returns from the lambda only; the case is marked as failed
    // but the command still runs.
    c.setUp(site);
    auto run = RunOzt({"build", "--site-dir", site.dir()}, {.env = c.env});
    // The exit code is 1 in every case, even where the build script itself exits with 3; that
    // number appears only in the message.
    EXPECT_EQ(run.exitCode, 1);
    std::string error = c.error;
    if (auto at = error.find("SITE"); at != std::string::npos) error.replace(at, 4, site.dir());
    EXPECT_THAT(run.err, HasSubstr("Error: " + error + "\n"));
    EXPECT_EQ(pathExists(site.in(".ozt/compiled/manifest.json")), c.contentKept);
    // Only a framework build that fails was started at all.
    EXPECT_EQ(run.out.find("building astro site") != std::string::npos, c.contentKept);
  }
}

}  // namespace
}  // namespace ozt::testing
