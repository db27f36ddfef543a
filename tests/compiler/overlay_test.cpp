/*
 * Checks how variants of a page are put together. A render context and the site's list of
 * dimensions give overlay chains in a fixed order, each chain names one file, and the files that
 * exist are merged one after another onto the base document, so later chains win. Some tests call
 * those steps on their own with in-memory data; the fixture tests run a Compiler over a
 * ContentTree and also cover document reads, site settings and listings. Files written midway
 * through a test are seen by the next call.
 */
#include <gtest/gtest.h>

#include "compiler/compiler.h"
#include "compiler/content_tree.h"

namespace ozt {
namespace {

using compiler::OverlayChainT;
using testing::ContentTree;

json::Object obj(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v->asObject();
}

// Turns the chains into file paths for one fixed page, so a test can compare both their order and
// their spelling. The last path is the one merged last.
std::vector<std::string> overlayPaths(const compiler::RenderContext& rc,
                                      const std::vector<std::string>& dims) {
  std::vector<std::string> out;
  for (const auto& chain : compiler::OverlayChain(rc, dims)) {
    out.push_back(compiler::OverlayPath("/pages/home/_index.json", chain));
  }
  return out;
}

TEST(OverlayChainTest, OrderFollowsDimensionsAndSizes) {
  compiler::RenderContext rc{"fr-fr", "members"};
  // Single dimensions come first, in the order of the list, then the pair. The file for fr-fr
  // members is thus merged after the files for fr-fr or for members alone.
  EXPECT_EQ(overlayPaths(rc, {"locale", "audience"}),
            (std::vector<std::string>{
                "/overlays/locale/fr-fr/pages/home/_index.json",
                "/overlays/audience/members/pages/home/_index.json",
                "/overlays/locale/fr-fr/audience/members/pages/home/_index.json"}));
  EXPECT_EQ(overlayPaths(rc, {"audience", "locale"}).back(),
            "/overlays/audience/members/locale/fr-fr/pages/home/_index.json");
  // Unknown dimensions and empty values are skipped; nothing set means no overlays.
  EXPECT_EQ(overlayPaths({"fr-fr", ""}, {"device", "locale", "audience"}),
            (std::vector<std::string>{"/overlays/locale/fr-fr/pages/home/_index.json"}));
  EXPECT_TRUE(overlayPaths(rc, {}).empty());
  EXPECT_TRUE(overlayPaths({}, {"locale", "audience"}).empty());
}

TEST(OverlayChainTest, CombinationsKeepListOrder) {
  OverlayChainT list{{"a", "1"}, {"b", "2"}, {"c", "3"}};
  auto names = [](const std::vector<OverlayChainT>& chains) {
    std::vector<std::string> out;
    for (const auto& chain : chains) {
      std::string s;
      for (const auto& p : chain) s += p.Dimension;
      out.push_back(s);
    }
    return out;
  };
  // Size 0 gives one empty chain, not an empty list. OverlayChain does not pass it on: with no
  // dimensions the test above expects no paths at all.
  EXPECT_EQ(names(compiler::combinations(list, 0)), (std::vector<std::string>{""}));
  EXPECT_EQ(names(compiler::combinations(list, 1)), (std::vector<std::string>{"a", "b", "c"}));
  // Pairs pick positions 0 1, 0 2 and 1 2; members keep their list order, so ba never appears.
  EXPECT_EQ(names(compiler::combinations(list, 2)), (std::vector<std::string>{"ab", "ac", "bc"}));
  EXPECT_EQ(names(compiler::combinations(list, 3)), (std::vector<std::string>{"abc"}));
  EXPECT_TRUE(compiler::combinations(list, 4).empty());
}

TEST(MergeOverlayTest, MemberRules) {
  struct Case {
    const char* name;
    const char* base;
    const char* overlay;
    const char* want;
  };
  // Under regions, an object laid over a list is read as patches keyed by block id. In the block
  // patch row, hero-1 gets title b and keeps sub, while the unknown id missing is dropped and the
  // plain string stays put. Null differs by place: for a member or a whole region it removes, for
  // a block id it leaves the block as it was. An object over an object merges, and a list replaces
  // what was there.
  const Case cases[] = {
      {"null removes", R"({"title":"a","x":1})", R"({"title":null})", R"({"x":1})"},
      {"nested object merges", R"({"seo":{"title":"a","description":"d"}})",
       R"({"seo":{"title":"b"}})", R"({"seo":{"description":"d","title":"b"}})"},
      {"list replaces whole", R"({"tags":["a","b","c"]})", R"({"tags":["z"]})", R"({"tags":["z"]})"},
      {"$type and base ignored", R"({"$type":"page","base":"x","title":"a"})",
       R"({"$type":"other","base":"y","title":"b"})", R"({"$type":"page","base":"x","title":"b"})"},
      {"$type ignored one level down", R"({"seo":{"$type":"seo","t":1}})",
       R"({"seo":{"$type":"x","t":2}})", R"({"seo":{"$type":"seo","t":2}})"},
      {"object replaces scalar", R"({"seo":"none"})", R"({"seo":{"t":1}})", R"({"seo":{"t":1}})"},
      {"new key added", R"({})", R"({"x":{"y":1}})", R"({"x":{"y":1}})"},
      {"block patch by id",
       R"({"regions":{"main":[{"id":"hero-1","props":{"title":"a","sub":"s"}},{"id":"other","props":{"title":"o"}},"text"]}})",
       R"({"regions":{"main":{"hero-1":{"props":{"title":"b"}},"missing":{"x":1}}}})",
       R"({"regions":{"main":[{"id":"hero-1","props":{"sub":"s","title":"b"}},{"id":"other","props":{"title":"o"}},"text"]}})"},
      {"same id twice patched twice", R"({"regions":{"main":[{"id":"a","n":1},{"id":"a","n":2}]}})",
       R"({"regions":{"main":{"a":{"n":9}}}})", R"({"regions":{"main":[{"id":"a","n":9},{"id":"a","n":9}]}})"},
      {"null patch keeps block", R"({"regions":{"main":[{"id":"a","n":1}]}})",
       R"({"regions":{"main":{"a":null}}})", R"({"regions":{"main":[{"id":"a","n":1}]}})"},
      {"region null removes", R"({"regions":{"main":[{"id":"a"}],"side":[]}})",
       R"({"regions":{"main":null}})", R"({"regions":{"side":[]}})"},
      {"region list replaces", R"({"regions":{"main":[{"id":"a"}],"side":[{"id":"s"}]}})",
       R"({"regions":{"side":[{"id":"t"}],"extra":[{"id":"e"}]}})",
       R"({"regions":{"extra":[{"id":"e"}],"main":[{"id":"a"}],"side":[{"id":"t"}]}})"},
      {"region object merges", R"({"regions":{"meta":{"a":1,"b":2}}})",
       R"({"regions":{"meta":{"b":3}}})", R"({"regions":{"meta":{"a":1,"b":3}}})"},
      {"regions replaces non-object", R"({"regions":"none"})", R"({"regions":{"main":[]}})",
       R"({"regions":{"main":[]}})"},
      {"regions special one level down", R"({"page":{"regions":{"main":[{"id":"a","n":1}]}}})",
       R"({"page":{"regions":{"main":{"a":{"n":2}}}}})", R"({"page":{"regions":{"main":[{"id":"a","n":2}]}}})"},
  };
  for (const auto& c : cases) {
    json::Object base = obj(c.base);
    json::Object overlay = obj(c.overlay);
    // The merge must leave both inputs alone: applyOverlays is called several times below with the
    // same base document.
    json::Object baseBefore = base;
    json::Object overlayBefore = overlay;
    json::Object got = compiler::MergeOverlay(base, overlay);
    EXPECT_EQ(json::Write(got), json::Write(obj(c.want))) << c.name;
    EXPECT_EQ(base, baseBefore) << c.name << ": base changed";
    EXPECT_EQ(overlay, overlayBefore) << c.name << ": overlay changed";
  }
}

class CompilerOverlayTest : public ::testing::Test {
 protected:
  ContentTree tree;
  Context ctx = Context::Background();
  // Built from tree, so it must be declared after it: members are initialised in order of
  // declaration and destroyed in reverse.
  compiler::Compiler compiler{tree.source()};
};

TEST_F(CompilerOverlayTest, LaterChainsWinAndMissingOverlaysAreSkipped) {
  // Each file leaves its own mark. The title goes Home, L, A, LA as the chains are merged; a
  // becomes 1 from the locale file, b becomes 2 from the audience file, and c stays 0 because no
  // overlay names it.
  tree.file("pages/home/_index.json", R"({"title":"Home","a":0,"b":0,"c":0})")
      .file("overlays/locale/fr-fr/pages/home/_index.json", R"({"title":"L","a":1})")
      .file("overlays/audience/members/pages/home/_index.json", R"({"title":"A","b":2})")
      .file("overlays/locale/fr-fr/audience/members/pages/home/_index.json", R"({"title":"LA"})");
  auto doc = compiler.readJSON(ctx, "/pages/home/_index.json");
  ASSERT_TRUE(doc.has_value());
  auto got = compiler.applyOverlays(ctx, "/pages/home/_index.json", *doc, {"fr-fr", "members"},
                                    {"locale", "audience"});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(json::Write(*got), R"({"a":1,"b":2,"c":0,"title":"LA"})");

  // Without the combined overlay the audience one (applied second) wins; an audience with
  // no overlay files changes nothing.
  auto localeOnly = compiler.applyOverlays(ctx, "/pages/home/_index.json", *doc, {"fr-fr", "guests"},
                                           {"locale", "audience"});
  ASSERT_TRUE(localeOnly.has_value());
  EXPECT_EQ(json::Write(*localeOnly), R"({"a":1,"b":0,"c":0,"title":"L"})");

  // No dimensions: overlay files are never read (a broken one would fail otherwise).
  tree.file("overlays/locale/de-de/pages/home/_index.json", "not json");
  auto none = compiler.applyOverlays(ctx, "/pages/home/_index.json", *doc, {"de-de", ""}, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, *doc);

  // The same context, now with dimensions, reaches the broken file. Only an absent overlay is
  // skipped; one that cannot be parsed fails the whole call.
  auto broken = compiler.applyOverlays(ctx, "/pages/home/_index.json", *doc, {"de-de", ""},
                                       {"locale", "audience"});
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().text().starts_with(
      "parsing /overlays/locale/de-de/pages/home/_index.json: "))
      << broken.error().text();
}

TEST_F(CompilerOverlayTest, ReadJSONAndSiteConfigErrors) {
  tree.file("pages/list/_index.json", "[1,2]")
      .file("pages/trailing/_index.json", "{} {}")
      .file("pages/ok/_index.json", R"({"x":1})");
  auto list = compiler.readJSON(ctx, "/pages/list/_index.json");
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().text().starts_with("parsing /pages/list/_index.json: "));
  auto trailing = compiler.readJSON(ctx, "/pages/trailing/_index.json");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().text().starts_with("parsing /pages/trailing/_index.json: "));
  auto missing = compiler.readJSON(ctx, "/pages/none/_index.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(Is(missing.error(), compiler::ErrContentNotFound()));

  // This has to run before the loop below writes config/site.json.
  auto noSite = compiler.readSiteConfig(ctx);
  ASSERT_FALSE(noSite.has_value());
  EXPECT_TRUE(Is(noSite.error(), compiler::ErrContentNotFound()));

  // The rows are a string where a list belongs, a number inside the list, a number as locale, a
  // list as the whole document, and a cut-off object. Wrong types fail like bad syntax, with no
  // fallback to defaults.
  for (const char* bad : {R"({"overlayResolution":"locale"})", R"({"overlayResolution":[1]})",
                          R"({"defaultLocale":5})", "[]", "{"}) {
    tree.site(bad);
    auto got = compiler.readSiteConfig(ctx);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_TRUE(got.error().text().starts_with("parsing site.json: ")) << got.error().text();
  }
  // The extra key domain does no harm, and the dimension order is kept as written because it sets
  // the order of the chains.
  tree.site(R"({"defaultLocale":"en","overlayResolution":["audience","locale"],"domain":"x"})");
  auto site = compiler.readSiteConfig(ctx);
  ASSERT_TRUE(site.has_value());
  EXPECT_EQ(site->DefaultLocale, "en");
  EXPECT_EQ(site->OverlayResolution, (std::vector<std::string>{"audience", "locale"}));
}

TEST_F(CompilerOverlayTest, ListPagesAndFragments) {
  tree.file("pages/home/_index.json", "{}")
      .file("pages/home/notes.json", "{}")
      .file("pages/blog/post-1/_index.json", "{}")
      .file("pages/blog/_index.json", "{}");
  // ReadTree would list notes.json as well, but only _index.json files make pages. Here blog is
  // both a page and the parent of another.
  auto pages = compiler.ListPages(ctx);
  ASSERT_TRUE(pages.has_value()) << pages.error().text();
  std::vector<std::string> slugs;
  for (const auto& p : *pages) {
    slugs.push_back(p.Slug);
    EXPECT_EQ(p.Path, compiler::PagePath(p.Slug));
    EXPECT_FALSE(p.HasVariants);
  }
  EXPECT_EQ(slugs, (std::vector<std::string>{"blog", "blog/post-1", "home"}));

  // Asked for before the folder exists: the prefix names the operation, and the wrapped error can
  // still be recognised with Is.
  auto fragments = compiler.ListFragments(ctx);
  ASSERT_FALSE(fragments.has_value());
  EXPECT_TRUE(Is(fragments.error(), compiler::ErrContentNotFound()));
  EXPECT_TRUE(fragments.error().text().starts_with("ListFragments: "));

  tree.file("fragments/nav/main/_index.json", "{}").file("fragments/footer/_index.json", "{}");
  fragments = compiler.ListFragments(ctx);
  ASSERT_TRUE(fragments.has_value());
  ASSERT_EQ(fragments->size(), 2u);
  EXPECT_EQ((*fragments)[0].ID, "footer");
  EXPECT_EQ((*fragments)[1].ID, "nav/main");

  // A document directly in /pages/ has no slug; it is reported, not built as "_index.json".
  tree.file("pages/_index.json", "{}");
  // One stray document fails the whole listing, including the good pages; its slug would otherwise
  // come out as _index.json, as PathBuildersTest shows.
  auto stray = compiler.ListPages(ctx);
  ASSERT_FALSE(stray.has_value());
  EXPECT_TRUE(stray.error().text().starts_with("ListPages: /pages/_index.json"));

  ContentTree empty;
  compiler::Compiler noPages(empty.source());
  auto none = noPages.ListPages(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "ListPages: /pages/: content source file not found");
}

TEST(PathBuildersTest, Paths) {
  EXPECT_EQ(compiler::PagePath("blog/post-1"), "/pages/blog/post-1/_index.json");
  EXPECT_EQ(compiler::FragmentPath("footer"), "/fragments/footer/_index.json");
  EXPECT_EQ(compiler::DataPathFull("authors/jane"), "/data/authors/jane/_index.json");
  EXPECT_EQ(compiler::SlugFromPagePath("/pages/blog/post-1/_index.json"), "blog/post-1");
  // Without its /pages/ start the path has no slash before _index.json, so there is no ending to
  // cut and the name is left.
  EXPECT_EQ(compiler::SlugFromPagePath("/pages/_index.json"), "_index.json");
  EXPECT_EQ(compiler::FragmentIDFromPath("/fragments/nav/main/_index.json"), "nav/main");
  EXPECT_TRUE(compiler::isIndexPath("/pages/a/_index.json"));
  EXPECT_FALSE(compiler::isIndexPath("/pages/a/index.json"));
  // The doubled slash and the dot vanish, c and the .. after it cancel out, and the last slash is
  // dropped.
  EXPECT_EQ(compiler::cleanSlashPath("a//b/./c/../d/"), "a/b/d");
  EXPECT_EQ(compiler::cleanSlashPath("/../a"), "/a");
  EXPECT_EQ(compiler::cleanSlashPath(""), ".");
}

}  // namespace
}  // namespace ozt
