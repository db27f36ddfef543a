// Page links to pages the tree does not have: every one is found once, where it is written,
// in whichever document a build may read; links to listed pages and other references are not.
#include "compiler/page_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compiler/compiler.h"
#include "compiler/content_tree.h"

namespace ozt::compiler {
namespace {

using ozt::testing::ContentTree;

std::vector<std::string> brokenLinks(ContentTree& tree, int threads = 1) {
  Context ctx = Context::Background();
  auto links = FindBrokenPageLinks(ctx, tree.source(), threads);
  EXPECT_TRUE(links) << links.error().text();
  std::vector<std::string> out;
  if (links) {
    for (const auto& link : *links) out.push_back(link.text());
  }
  return out;
}

TEST(PageLinks, EveryLinkToAMissingPageOnceWhereItIsWritten) {
  ContentTree tree;
  tree.site()
      .file("pages/home/_index.json",
            R"({"title":"Home","nav":["$ref:page/about","$ref:page/blog/first","$ref:page/home"],
                "regions":{"main":[{"component":"Card","props":{"link":"$ref:page/contact",
                "author":"$ref:data/team/ada","more":"$ref:page/about"}}]}})")
      .file("pages/blog/first/_index.json", R"({"title":"First","back":"$ref:page/blog"})")
      // A data document that many pages include is still one place to fix.
      .file("data/team/ada/_index.json", R"({"name":"Ada","page":"$ref:page/team/ada"})")
      .file("fragments/footer/_index.json",
            R"({"component":"Text","props":{"href":"$ref:page/imprint"}})")
      .file("overlays/locale/fr-fr/pages/home/_index.json", R"({"nav":["$ref:page/a-propos"]})")
      // Not references, or not to pages: left alone.
      .file("pages/about/_index.json",
            R"({"title":"About","text":"see $ref:page/nowhere","frag":"$ref:fragment/x",
                "data":"$ref:data/x","short":"$fragment:footer","$ref:page/key":1})")
      // Not documents a build reads.
      .file("pages/notes.json", R"({"link":"$ref:page/ghost"})")
      .file("schemas/page.schema.json", R"({"default":"$ref:page/ghost"})")
      .file("dam/folders/a/asset.json", R"({"assetId":"$ref:page/ghost"})");
  EXPECT_THAT(
      brokenLinks(tree),
      ::testing::ElementsAre(
          "/data/team/ada/_index.json: $.page: $ref:page/team/ada links to a page that is not in "
          "the content tree (no /pages/team/ada/_index.json)",
          "/fragments/footer/_index.json: $.props.href: $ref:page/imprint links to a page that is "
          "not in the content tree (no /pages/imprint/_index.json)",
          "/overlays/locale/fr-fr/pages/home/_index.json: $.nav[0]: $ref:page/a-propos links to a "
          "page that is not in the content tree (no /pages/a-propos/_index.json)",
          "/pages/blog/first/_index.json: $.back: $ref:page/blog links to a page that is not in "
          "the "
          "content tree (no /pages/blog/_index.json)",
          "/pages/home/_index.json: $.regions.main[0].props.link: $ref:page/contact links to a "
          "page "
          "that is not in the content tree (no /pages/contact/_index.json)"));
}

TEST(PageLinks, ThreadsFindTheSameInTheSameOrderAndBrokenFilesArePassedOver) {
  ContentTree tree;
  tree.site();
  for (int i = 0; i < 60; ++i) {
    tree.file("pages/p" + std::to_string(i) + "/_index.json",
              R"({"next":"$ref:page/p)" + std::to_string(i + 1) + R"("})");
  }
  // Spelt with escapes, it is still the same link.
  tree.file("pages/escaped/_index.json", R"({"next":"\u0024ref:page\/gone"})");
  // The build names a document it cannot parse; the link check does not.
  tree.file("pages/broken/_index.json", R"({"next":"$ref:page/gone")");
  auto one = brokenLinks(tree, 1);
  EXPECT_EQ(brokenLinks(tree, 4), one);
  EXPECT_THAT(one, ::testing::ElementsAre(
                       "/pages/escaped/_index.json: $.next: $ref:page/gone links to a page that is "
                       "not in the content tree (no /pages/gone/_index.json)",
                       "/pages/p59/_index.json: $.next: $ref:page/p60 links to a page that is not "
                       "in the content tree (no /pages/p60/_index.json)"));
}

TEST(PageLinks, ATreeWithoutPagesCannotBeChecked) {
  ContentTree tree;
  tree.site().file("data/a/_index.json", R"({"link":"$ref:page/home"})");
  Context ctx = Context::Background();
  EXPECT_FALSE(FindBrokenPageLinks(ctx, tree.source()));
}

// Counts the reads of each path.
class countingSource final : public Source {
 public:
  explicit countingSource(Source& inner) : inner_(inner) {}
  Result<std::string> ReadFile(Context& ctx, std::string_view path) override {
    ++reads[std::string(path)];
    return inner_.ReadFile(ctx, path);
  }
  Result<std::map<std::string, std::string>> ReadTree(Context& ctx,
                                                      std::string_view prefix) override {
    ++trees[std::string(prefix)];
    return inner_.ReadTree(ctx, prefix);
  }
  std::map<std::string, int> reads, trees;

 private:
  Source& inner_;
};

// A build hands the checker its listing of the pages and what it reads; finishing reads only
// the documents the build did not, and finds what a check of its own would.
TEST(PageLinks, ABuildsOwnReadsAreCheckedAndNothingIsReadTwice) {
  ContentTree tree;
  tree.site(R"({"defaultLocale":"en","overlayResolution":["locale"]})")
      .file("pages/home/_index.json",
            R"({"title":"Home","next":"$ref:page/gone","data":"$ref:data/d"})")
      .file("data/d/_index.json", R"({"link":"$ref:page/missing"})")
      .file("data/unused/_index.json", R"({"link":"$ref:page/nowhere"})")
      .file("overlays/locale/fr/pages/home/_index.json", R"({"title":"$ref:page/accueil"})");
  Context ctx = Context::Background();
  auto alone = FindBrokenPageLinks(ctx, tree.source());
  ASSERT_TRUE(alone);

  countingSource counted(tree.source());
  PageLinkChecker checker(counted);
  auto checking = NewLinkCheckingSource(counted, checker);
  Compiler compiler(*checking);
  ASSERT_TRUE(compiler.ListPages(ctx));
  ASSERT_TRUE(compiler.ResolvePageWithOptions(ctx, "home", RenderContext{"en", ""}, {}));
  std::map<std::string, int> byBuild = counted.reads;
  auto links = checker.Finish(ctx, 2);
  ASSERT_TRUE(links);

  std::vector<std::string> texts, expected;
  for (const auto& link : *links) texts.push_back(link.text());
  for (const auto& link : *alone) expected.push_back(link.text());
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(texts.size(), 4u);
  for (const auto& [path, n] : counted.reads) EXPECT_EQ(n, 1) << path << " read twice";
  EXPECT_EQ(counted.trees["/pages/"], 1) << "the pages were listed again";
  EXPECT_TRUE(byBuild.contains("/data/d/_index.json"));
  EXPECT_FALSE(byBuild.contains("/data/unused/_index.json"));
  EXPECT_TRUE(counted.reads.contains("/data/unused/_index.json"));
}

}  // namespace
}  // namespace ozt::compiler
