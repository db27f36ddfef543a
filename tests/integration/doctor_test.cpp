// `ozt doctor` run as a process on a good site, broken sites and a Next.js project, with the
// real node and npm on the search path and a stand-in of the frontend SDK's scripts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/frontend_site.h"
#include "integration/run_ozt.h"

namespace ozt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Each call starts a new process, so a test can call this twice on one site and the second run
// finds what the first one wrote to disk. The site goes in as a flag, so the result does not
// depend on the directory the test itself runs in.
OztRun Doctor(const FrontendSite& site) { return RunOzt({"doctor", "--site-dir", site.site()}); }

// Runs the doctor twice on one unchanged site and compares the whole of stdout both times. A check
// that is added, reworded or moved therefore breaks this test, while the tests that search for
// substrings may still pass.
TEST(Doctor, AGoodSiteCompilesItsRegistryOnceAndPassesEveryCheck) {
  FrontendSite site;
  site.manifest("astro");
  site.registrySources();
  site.sdk();
  site.buildInputs("astro");
  const std::string s = site.site();
  auto first = Doctor(site);
  EXPECT_EQ(first.exitCode, 0) << first.err;
  // The expected output is cut in two at the point where compilation reports itself. The first run
  // puts two lines between the halves and the second run puts none, so both expectations share the
  // same text.
  const std::string head =
      "ok: config discovered (" + s + "/.ozt.yaml)\n"
      "ok: version is 1 (1)\n"
      "ok: siteId present (demo)\n"
      "ok: framework valid (astro)\n"
      "ok: component registry exists (" + s + "/src/ozt/components.ts)\n"
      "ok: layout registry exists (" + s + "/src/ozt/layouts.ts)\n"
      "ok: renderer entry exists (" + s + "/src/render/entry.ts)\n"
      "ok: renderer implements CorvaneRenderer (" + s + "/src/render/entry.ts)\n"
      "ok: node available\n"
      "ok: npm available\n"
      "ok: frontend SDK available (@corvane/ozt)\n";
  // One line here is a skip, and the run is still expected to exit with 0: a skipped check does
  // not count as a failure. The Hero schema line depends on the registry, so it can only come
  // after the registry has been compiled or found.
  const std::string tail =
      "ok: registry.json valid (" + s + "/.ozt/registry.json)\n"
      "ok: schema file exists (schemas/Hero.json)\n"
      "ok: build script present (astro build)\n"
      "ok: framework package installed (astro)\n"
      "ok: content tree found (" + s + "/.content)\n"
      "ok: content files parse\n"
      "ok: site.json has domain and defaultLocale (" + s + "/.content/config/site.json)\n"
      "skip: content matches its schemas (no " + s + "/.content/schemas: ozt build "
      "--validate-only needs site.schema.json and page.schema.json there)\n"
      "ok: content compiles (1 route(s), 0 fragment(s))\n"
      "ok: no content warnings\n";
  // No registry has been written by the test at this point, so the first run has to compile one.
  // The info line comes before the result of the compilation, and both come before the check that
  // reads registry.json.
  EXPECT_EQ(first.out, head + "info: compiling registries\n"
                              "ok: schema compilation (" + s + "/.ozt)\n" + tail);
  EXPECT_EQ(first.err, "");

  // With the registry in place nothing is compiled.
  auto second = Doctor(site);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  // Full equality also proves that the info line and the schema compilation line are gone: a
  // registry that is already there is used as it is, and no "ok" is printed for a step that did
  // not run.
  EXPECT_EQ(second.out, head + tail);
}

// Table of broken sites, each built from nothing by its own function. The listed lines need not
// cover every failure, so the count at the end is what catches a failure too many or too few.
TEST(Doctor, BrokenSitesReportEveryFailureAndTheirCount) {
  struct Case {
    std::string name;
    // Steps run in the order written, and that matters: the helpers lay down good files first, and
    // later writes and removals then spoil particular ones. Calling a helper after the damage
    // could put the good file back.
    std::function<void(FrontendSite&)> setUp;
    // An entry that holds several newlines also requires those lines to be adjacent, while other
    // output may stand between two separate entries. SITE stands for the site's path, which is
    // known only once the site exists.
    std::vector<std::string> lines;  // each must appear, in this order
    // Searched for in the whole of stdout, without regard to order. These texts show that a check
    // was not run at all, which a missing "ok" line alone would not prove, since the check might
    // have failed or been skipped.
    std::vector<std::string> absent;
    std::string count;
  };
  const std::vector<Case> cases = {
      {"custom site with a failing renderer and a missing schema",
       [](FrontendSite& site) {
         // A custom site gets no frontend SDK or framework package check, which is why both are in
         // the absent list. The five failures are the component registry, the renderer, the Card
         // schema, the build script and the content tree; the last two come from leaving out the
         // build inputs.
         site.manifest("custom");
         site.registrySources();
         site.remove("src/ozt/components.ts");
         site.write("src/render/entry.ts", "BROKEN\n");
         site.sdk();
         // Two components but only one schema file on disk: Hero passes and Card fails, so each
         // component is checked separately and the first result does not end the loop. Because the
         // registry exists, nothing is compiled, although the component source was removed above.
         site.write(".ozt/registry.json",
                    R"({"manifestVersion":"1","components":[
                       {"name":"Hero","schemaFile":"schemas/Hero.json","renderModes":{"static":true}},
                       {"name":"Card","schemaFile":"schemas/Card.json","renderModes":{"static":true}}]})");
         site.write(".ozt/schemas/Hero.json", "{}");
       },
       {"fail: component registry exists (SITE/src/ozt/components.ts)\n",
        "ok: layout registry exists (SITE/src/ozt/layouts.ts)\n",
        "fail: renderer implements CorvaneRenderer (renderer verification failed: "
        "[missing export render bad])\n",
        "ok: npm available\nok: registry.json valid (SITE/.ozt/registry.json)\n",
        "ok: schema file exists (schemas/Hero.json)\n",
        "fail: schema file exists (schemas/Card.json)\n",
        "fail: build script present (read SITE/package.json: ",
        "fail: content tree found (content root not found from SITE: "},
       {"frontend SDK", "info: compiling", "framework package", "content files parse"},
       "doctor found 5 failure(s)"},
      {"sveltekit site without SDK, renderer or registry",
       [](FrontendSite& site) {
         // Five failures are listed: renderer entry, SDK, schema compilation, registry and
         // framework package. The build inputs are not set up here either, so the build script and
         // the content tree fail as in the case before, which makes seven.
         site.manifest("sveltekit");
         site.registrySources();
         site.remove("src/render/entry.ts");
         // An unrelated package makes node_modules exist. Without it the doctor would report the
         // packages as not installed and skip the checks that depend on them, as in the next case,
         // instead of failing the SDK and the framework package one by one.
         site.write("node_modules/left-pad/package.json", R"({"name":"left-pad"})");
       },
       {"fail: renderer entry exists (SITE/src/render/entry.ts)\nok: node available\n",
        "fail: frontend SDK installed (@corvane/ozt)\n",
        "info: compiling registries\n"
        "fail: schema compilation (auto-compile failed: compile-registry.mjs script not found; "
        "install @corvane/ozt in the site)\n",
        "fail: registry.json valid (load registry: open SITE/.ozt/registry.json: ",
        "fail: framework package installed (@sveltejs/kit not in node_modules: run npm install)\n"},
       {"renderer implements", "schema file exists", "npm packages installed"},
       "doctor found 7 failure(s)"},
      // One cause, one failure: everything that needs the packages says so and is skipped.
      {"astro site whose packages were never installed",
       [](FrontendSite& site) {
         site.manifest("astro");
         site.registrySources();
         site.buildInputs("astro");
         // Must come after the build inputs, which would otherwise leave a node_modules behind.
         // Checks that only look at the site's own files, such as the renderer entry, the build
         // script and the content tree, still run and pass.
         site.remove("node_modules");
       },
       {"ok: renderer entry exists (SITE/src/render/entry.ts)\n"
        "skip: renderer implements CorvaneRenderer (needs npm install)\n"
        "ok: node available\n"
        "ok: npm available\n"
        "fail: npm packages installed (no node_modules in SITE: run npm install there)\n"
        "skip: frontend SDK available (needs npm install)\n"
        "skip: schema compilation (needs npm install)\n"
        "skip: registry.json valid (needs npm install)\n"
        "ok: build script present (astro build)\n"
        "skip: framework package installed (needs npm install)\n"
        "ok: content tree found (SITE/.content)\n",
        "skip: content compiles (needs .ozt/registry.json)\n"},
       {"info: compiling"},
       "doctor found 1 failure(s)"},
      {"astro site whose build would fail",
       [](FrontendSite& site) {
         site.manifest("astro");
         site.registrySources();
         site.sdk();
         site.buildInputs("astro");
         // A build script made only of spaces counts as missing, so the message is the one that
         // asks for scripts.build to be added.
         site.write("package.json", R"({"scripts":{"dev":"astro dev","build":"  "}})");
         site.remove("node_modules/astro");
         // This file parses, so it adds nothing to the parse failure; it fails its own check
         // instead, and both missing keys are named in one line.
         site.write(".content/config/site.json", "{}");
         site.write(".content/pages/broken/_index.json", "{\"title\": ");
         // Valid JSON, but an array where a content document has to be an object. Together with
         // the truncated page above that makes two bad documents, reported as one failure: the
         // first is named and the other is the "1 more". Had the DAM file below been read as
         // content, it would say "2 more".
         site.write(".content/pages/list/_index.json", "[]");
         // Stored DAM files are not content documents, whatever their names.
         site.write(".content/dam/blobs/notes.json", "not JSON");
       },
       {"ok: registry.json valid",
        "fail: build script present (ozt build runs npm run build: add scripts.build to "
        "SITE/package.json)\n"
        "fail: framework package installed (astro not in node_modules: run npm install)\n"
        "ok: content tree found (SITE/.content)\n"
        "fail: content files parse (pages/broken/_index.json: ",
        "; 1 more)\n"
        "fail: site.json has domain and defaultLocale (missing domain, defaultLocale in "
        "SITE/.content/config/site.json)\n"},
       {},
       "doctor found 4 failure(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendSite site;
    c.setUp(site);
    auto run = Doctor(site);
    EXPECT_EQ(run.exitCode, 1);
    size_t at = 0;
    // The line is copied because the table is const and the placeholder is replaced in the copy.
    for (std::string line : c.lines) {
      // The search starts again from the beginning after every replacement, so the loop ends only
      // if the path put in does not itself contain SITE.
      for (size_t p; (p = line.find("SITE")) != std::string::npos;) line.replace(p, 4, site.site());
      size_t found = run.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
      // The position moves past a match, so a later entry cannot match the same text or anything
      // before it. After a miss it stays where it was, and the remaining entries are still checked
      // from the last good place.
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& text : c.absent) EXPECT_THAT(run.out, Not(HasSubstr(text)));
    EXPECT_THAT(run.err, HasSubstr("Error: " + c.count + "\n"));
    // The same count is expected twice on stderr, once as the plain error and once as a log record
    // with the text in quotes.
    EXPECT_THAT(run.err, HasSubstr("ERROR fatal error error=\"" + c.count + "\""));
  }
}

// A .ozt.yaml that does not load ends the run with its own error, after the checks that need
// no manifest: a misspelt key is only one of the things a new site gets wrong.
TEST(Doctor, AManifestThatDoesNotLoadStillGetsTheChecksThatNeedNone) {
  FrontendSite site;
  site.manifest("astro", "componentsRegistry: src/ozt/components.ts\n");
  site.registrySources();
  site.sdk();
  site.buildInputs("astro");
  // With a registry in place the registry check can pass without a manifest. Its component list is
  // empty, so no schema file line follows in the expected output.
  site.write(".ozt/registry.json", R"({"manifestVersion":"1","components":[]})");
  site.write(".content/pages/home/_index.json", "{\"title\": \"Home\"\n  \"regions\": {}}\n");
  const std::string s = site.site();
  auto run = Doctor(site);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out,
            "ok: config discovered (" + s + "/.ozt.yaml)\n"
            "fail: config valid (the error is below)\n"
            "skip: registry sources, renderer, SDK and framework checks (needs a valid .ozt.yaml)\n"
            "ok: node available\n"
            "ok: npm available\n"
            "ok: registry.json valid (" + s + "/.ozt/registry.json)\n"
            "ok: build script present (astro build)\n"
            "skip: framework package installed (needs a valid .ozt.yaml)\n"
            "ok: content tree found (" + s + "/.content)\n"
            "fail: content files parse (pages/home/_index.json: invalid character '\"' after "
            "object key:value pair (line 2, column 3))\n"
            "ok: site.json has domain and defaultLocale (" + s + "/.content/config/site.json)\n"
            "skip: content matches its schemas (content files do not parse)\n"
            "skip: content compiles (content files do not parse)\n"
            "ok: no content warnings\n");
  // The manifest's own error comes first and the count is its last line. The count is two: the
  // config that does not load and the page that does not parse; skipped checks add nothing.
  const std::string error = "parse " + s + "/.ozt.yaml: yaml: unmarshal errors:\n"
                            "  line 7: field componentsRegistry not found in type "
                            "manifest.KeelstoneConfig (did you mean componentRegistry?)\n"
                            "doctor found 2 failure(s)";
  EXPECT_THAT(run.err, HasSubstr("Error: " + error + "\n"));
}

// Without a .ozt.yaml anywhere there is no site, and nothing to check.
TEST(Doctor, NoSiteNoChecks) {
  FrontendSite site;
  // The lookup also climbs through the parent directories, so this test needs a site directory
  // with no .ozt.yaml anywhere above it.
  site.write("README.md", "not a site\n");
  auto run = Doctor(site);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("Error: not an OZT site: .ozt.yaml not found in " + site.site() +
                                 " or any parent\n"));
}

// A Next.js project wired the way the SDK needs.
void NextSite(FrontendSite& site) {
  // Builds a site that passes every Next.js check, so each mistake in the table further down is
  // the only thing wrong with it. The SSR capability and the catch-all route are both read from
  // this manifest.
  site.manifest("next", "capabilities:\n  ssr: true\nroutes:\n  cmsManaged: /[...slug]\n");
  site.registrySources();
  site.sdk();
  site.write("package.json", R"({"scripts":{"build":"next build","dev":"next dev"},
    "dependencies":{"next":" 15.1.0 ","react":"19.0.0"},"devDependencies":{"@corvane/ozt":"^1.2.0"}})");
  site.write("next.config.mjs", "export default { output: 'standalone' };\n");
  // The value of dynamic stands on its own line in single quotes, while the asset route has it on
  // one line in double quotes. Both have to be recognised, so the check may not depend on line
  // breaks or on the kind of quote.
  site.write("app/[[...slug]]/page.tsx",
             "import { renderPage, routeFromNextParams } from \"@corvane/ozt/next/server\";\n"
             "export const dynamic =\n  'force-dynamic';\n"
             "export default async function Page({ params }) {\n"
             "  return renderPage(routeFromNextParams(await params));\n}\n");
  site.write("app/corvane/assets/[releaseId]/[...path]/route.ts",
             "export { GET } from '@corvane/ozt/next/asset-route';\n"
             "export const dynamic = \"force-dynamic\";\nexport const runtime = 'nodejs';\n");
  site.write(".ozt/registry.json", R"({"manifestVersion":"1","components":[]})");
  site.write("node_modules/next/package.json", R"({"name":"next","version":"15.1.0"})");
  site.write(".content/config/site.json", R"({"domain":"example.test","defaultLocale":"en-us"})");
  site.write(".content/pages/home/_index.json", R"({"title":"Home"})");
}

TEST(Doctor, NextProjectWiring) {
  FrontendSite site;
  NextSite(site);
  const std::string s = site.site();
  auto run = Doctor(site);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::string page = "app/[[...slug]]/page.tsx";
  const std::string route = "app/corvane/assets/[releaseId]/[...path]/route.ts";
  // One unbroken substring, so these lines must follow each other directly and in this order. The
  // exit code above covers the checks outside this block.
  EXPECT_THAT(run.out, HasSubstr(
      "ok: frontend SDK available (@corvane/ozt)\n"
      "ok: next SSR capability enabled (capabilities.ssr)\n"
      "ok: next CMS route is catch-all (/[...slug])\n"
      "ok: package.json valid (" + s + "/package.json)\n"
      "ok: next dependency declared (next@15.1.0 in dependencies)\n"
      "ok: @corvane/ozt dependency declared (@corvane/ozt@^1.2.0 in devDependencies)\n"
      "ok: next build script uses next build (next build)\n"
      "ok: next build script does not static-export (next build)\n"
      "ok: next config readable (" + s + "/next.config.mjs)\n"
      "ok: next config does not use output export (" + s + "/next.config.mjs)\n"
      "ok: next CMS catch-all page exists (" + page + ")\n"
      "ok: next CMS page uses @corvane/ozt server adapter (" + page + ")\n"
      "ok: next CMS page normalizes Next params (" + page + ")\n"
      "ok: next CMS page forces dynamic SSR (" + page + ")\n"
      "ok: next CMS page does not declare generateStaticParams (" + page + ")\n"
      "ok: next CMS page does not disable dynamic params (" + page + ")\n"
      "ok: next Corvane asset route exists (" + route + ")\n"
      "ok: next Corvane asset route uses package handler (" + route + ")\n"
      "ok: next Corvane asset route forces dynamic SSR (" + route + ")\n"
      "ok: next Corvane asset route uses nodejs runtime (" + route + ")\n"
      "ok: registry.json valid (" + s + "/.ozt/registry.json)\n"));
}

// Every case starts from the good Next.js site and changes it, so the failure count belongs to the
// change alone. The first two cases add a second config file beside next.config.mjs, and the
// expected paths show that the .js and the .ts file are each preferred to it.
TEST(Doctor, NextProjectMistakes) {
  struct Case {
    std::string name;
    std::function<void(FrontendSite&)> change;
    std::vector<std::string> lines;
    std::vector<std::string> absent;
    // Zero is allowed, for a case that records what the doctor does not recognise; the run must
    // then exit with 0.
    int failures;
  };
  const std::vector<Case> cases = {
      {"static export split over a line break",
       [](FrontendSite& s) { s.write("next.config.js", "module.exports = { output:\n   \"export\" };\n"); },
       {"ok: next config readable (SITE/next.config.js)\n",
        "fail: next config does not use output export (SITE/next.config.js)\n"},
       {},
       1},
      {"export written without a space is not recognised",
       [](FrontendSite& s) { s.write("next.config.ts", "export default { output:'export' };\n"); },
       {"ok: next config does not use output export (SITE/next.config.ts)\n"},
       {},
       0},
      {"no build script, no ozt dependency",
       [](FrontendSite& s) {
         // The names from both sections are merged and sorted and duplicates are kept, which is
         // why react appears twice in the message. The missing build script fails two checks, the
         // Next.js one and the general one, and with the SDK dependency that makes three; the
         // static-export check passes because there is no script to object to.
         s.write("package.json", R"({"scripts":{"dev":"next dev"},"dependencies":{"react":"19","next":"15"},
                                    "devDependencies":{"typescript":"5","react":"19"}})");
       },
       {"fail: @corvane/ozt dependency declared (missing; declared dependencies: next, react, react, "
        "typescript)\n",
        "fail: next build script uses next build\n"
        "ok: next build script does not static-export\n",
        "fail: build script present (ozt build runs npm run build"},
       {},
       3},
      {"broken package.json",
       [](FrontendSite& s) { s.write("package.json", "{\"scripts\": "); },
       {"fail: package.json valid (parse SITE/package.json: ",
        "fail: build script present (parse SITE/package.json: "},
       {"dependency declared", "next build script"},
       2},
      {"no next config and no CMS page",
       [](FrontendSite& s) {
         s.remove("next.config.mjs");
         // Only the page's directory goes, so the asset route under app still passes. The checks
         // on the page's content are not run when there is no page, which leaves a single failure.
         s.remove("app/[[...slug]]");
       },
       {"ok: next config optional (not present)\n",
        "fail: next CMS catch-all page exists (app/[[...slug]]/page.tsx)\n"
        "ok: next Corvane asset route exists"},
       {"next CMS page uses"},
       1},
      {"static page under src/app with a plain catch-all",
       [](FrontendSite& s) {
         // With app gone the doctor turns to src/app, and the missing asset route is then reported
         // under src/app too. A plain catch-all and a .js file both count as the page, so its five
         // content checks run and fail; the asset route makes six.
         s.remove("app");
         s.write("src/app/[...slug]/page.js",
                 "export function generateStaticParams() { return []; }\n"
                 "export const dynamicParams = false;\n");
       },
       {"ok: next CMS catch-all page exists (src/app/[...slug]/page.js)\n"
        "fail: next CMS page uses @corvane/ozt server adapter (src/app/[...slug]/page.js)\n"
        "fail: next CMS page normalizes Next params (src/app/[...slug]/page.js)\n"
        "fail: next CMS page forces dynamic SSR (src/app/[...slug]/page.js)\n"
        "fail: next CMS page does not declare generateStaticParams (src/app/[...slug]/page.js)\n"
        "fail: next CMS page does not disable dynamic params (src/app/[...slug]/page.js)\n"
        "fail: next Corvane asset route exists (src/app/corvane/assets/[releaseId]/[...path]/route.ts)\n"
        "ok: registry.json valid"},
       {"asset route uses"},
       6},
      {"unreadable page and SSR off",
       [](FrontendSite& s) {
         s.remove("app/[[...slug]]/page.tsx");
         // A directory with the page's name exists but cannot be read as a file, which produces a
         // read error rather than a missing page. A failed ASSERT here leaves only this lambda,
         // not the test.
         ASSERT_TRUE(fs::MkdirAll(s.path("app/[[...slug]]/page.tsx")));
         // Replaces the whole manifest, so the capabilities are gone and SSR counts as off.
         // /[slug] matches a single segment and is refused as a catch-all; with the unreadable
         // page that makes three failures.
         s.write(".ozt.yaml", "version: \"1\"\nsiteId: demo\nframework: next\n"
                              "componentRegistry: src/ozt/components.ts\n"
                              "layoutRegistry: src/ozt/layouts.ts\n"
                              "rendererEntry: src/render/entry.ts\nroutes:\n  cmsManaged: /[slug]\n");
       },
       {"fail: next SSR capability enabled (capabilities.ssr)\n"
        "fail: next CMS route is catch-all (/[slug])\n",
        "fail: next CMS page readable (read SITE/app/[[...slug]]/page.tsx: "},
       {"catch-all page exists"},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrontendSite site;
    NextSite(site);
    // Has to run after the good site is complete, since the changes remove and overwrite its
    // files.
    c.change(site);
    auto run = Doctor(site);
    EXPECT_EQ(run.exitCode, c.failures == 0 ? 0 : 1);
    size_t at = 0;
    for (std::string line : c.lines) {
      for (size_t p; (p = line.find("SITE")) != std::string::npos;) line.replace(p, 4, site.site());
      size_t found = run.out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << run.out;
      if (found != std::string::npos) at = found + line.size();
    }
    for (const auto& text : c.absent) EXPECT_THAT(run.out, Not(HasSubstr(text)));
    // A run without failures has no count to report, so stderr is looked at only when one is
    // expected.
    if (c.failures > 0) {
      EXPECT_THAT(run.err, HasSubstr(fmt::format("Error: doctor found {} failure(s)\n", c.failures)));
    }
  }
}

}  // namespace
}  // namespace ozt::testing
