/*
 * Pins the JSON form of region trees and page documents, and the structural rules a page has to
 * pass before its block props are looked at. The encoding tests compare whole strings, so key
 * order, escaping and null handling are all part of what they fix. The rule tests share a fixture
 * that writes small schemas, parses a registry pointing at them and builds a validator from it. A
 * page made by page() goes through check(), which turns the validator's answer into a string that
 * is empty when the page is valid.
 */
#include "manifest/pagemodel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest/validate.h"
#include "site_fixture.h"

namespace ozt::manifest {
namespace {

using ::testing::StartsWith;

// Kind is never assigned on the region, the block or the fragment reference, yet each one must
// come out with its own "kind" value.
TEST(RegionNodeJSON, RoundTripAndDefaultKind) {
  RegionNode region;
  region.Name = "main";
  BlockNode block;
  block.ID = "b1";
  block.Component = "Hero";
  block.Props = *json::Parse(R"J({"title":"<Hi>"})J");
  // NeedsSSR is left out on purpose of the comparison below: the encoded hints still carry
  // "needsSSR":false, so a false flag is written, not dropped.
  block.RenderHints = {.CanStatic = true, .IsIsland = true, .IslandMode = "client",
                       .VaryDimensions = {"locale"}};
  block.ContentRef = "/data/x.json";
  region.Children.push_back(block);
  region.Children.push_back(FragmentRefNode{.FragmentID = "footer", .Inline = true});

  std::string text = EncodeRegionNode(region);
  EXPECT_EQ(text,
            R"J({"kind":"region","name":"main","children":[)J"
            R"J({"kind":"block","id":"b1","component":"Hero","props":{"title":"\u003cHi\u003e"},)J"
            R"J("renderHints":{"canStatic":true,"needsSSR":false,"isIsland":true,"islandMode":"client",)J"
            R"J("varyDimensions":["locale"]},"contentRef":"/data/x.json"},)J"
            R"J({"kind":"fragment-ref","fragmentId":"footer","inline":true}]})J");

  auto back = ParseRegionNode(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Kind, "region");
  ASSERT_EQ(back->Children.size(), 2u);
  const auto& b = std::get<BlockNode>(back->Children[0]);
  EXPECT_EQ(b.Component, "Hero");
  EXPECT_EQ(b.RenderHints.IslandMode, "client");
  EXPECT_EQ(b.Props.find("title")->asString(), "<Hi>");
  EXPECT_EQ(std::get<FragmentRefNode>(back->Children[1]).FragmentID, "footer");
  // Encoding the parsed tree once more covers the fields not checked one by one above, such as
  // ContentRef, Inline and VaryDimensions.
  EXPECT_EQ(EncodeRegionNode(*back), text);
}

TEST(RegionNodeJSON, RegionKindIsReadAsItStandsAndChildFailuresCarryTheIndex) {
  // A region accepts a kind it does not know and keeps it, whereas an unknown kind on a child is
  // an error in the cases below.
  auto odd = ParseRegionNode(R"J({"kind":"zone","name":"x","children":[]})J");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->Kind, "zone");

  struct Case {
    std::string children;
    std::string want;
  };
  // Each message begins with the position of the failing child. In the second case child 0 parses,
  // so the index must be 1, and its missing kind is reported as an empty string instead of falling
  // back to some default.
  const std::vector<Case> cases = {
      {R"J([{"kind":"text"}])J", "children[0]: unknown node kind \"text\""},
      {R"J([{"kind":"block","id":"a"},{"id":"b"}])J", "children[1]: unknown node kind \"\""},
      {R"J([{"kind":"fragment-ref","inline":"yes"}])J",
       "children[0]: json: cannot unmarshal string into field Node.inline of type bool"},
      {R"J([{"kind":"block","props":[1]}])J",
       "children[0]: json: cannot unmarshal array into field Node.props of type map[string]any"},
      {R"J([7])J", "children[0]: json: cannot unmarshal number 7 into Node"},
  };
  for (const Case& c : cases) {
    auto r = ParseRegionNode(R"J({"name":"x","children":)J" + c.children + "}");
    ASSERT_FALSE(r) << c.children;
    EXPECT_THAT(r.error().text(), StartsWith(c.want)) << c.children;
  }
}

TEST(PageDocumentJSON, RoundTripKeepsNullRegions) {
  // The literal has to be in the encoder's own key order and spacing, because the re-encoded page
  // is compared with it byte for byte.
  const std::string text =
      R"J({"path":"/about","layout":"default","locale":"en-us",)J"
      R"J("metadata":{"title":"About","openGraph":{"og:title":"About"},)J"
      R"J("alternateLocales":[{"locale":"de-de","path":"/de/about"}]},)J"
      R"J("regions":{"aside":null,"main":{"kind":"region","name":"main","children":[]}},)J"
      R"J("renderMode":"static"})J";
  auto page = ParsePageDocument(text);
  ASSERT_TRUE(page) << page.error().text();
  // A null region keeps its key in the map with an empty optional. If parsing dropped the key,
  // at() would throw and "aside":null would be lost on encoding.
  EXPECT_FALSE(page->Regions.at("aside").has_value());
  EXPECT_TRUE(page->RenderMode.Valid());
  EXPECT_EQ(EncodePageDocument(*page), text);
}

TEST(RenderModeNames, Valid) {
  for (const char* ok : {"static", "ssr-page", "ssr-island", "client-island", "prerender-on-demand",
                         "static-with-fragments"}) {
    EXPECT_TRUE(RenderMode(ok).Valid()) << ok;
  }
  // Matching is exact: a different case or a mere prefix such as "ssr" is rejected, and so is the
  // empty string.
  for (const char* bad : {"", "SSR-page", "ssr"}) EXPECT_FALSE(RenderMode(bad).Valid()) << bad;
}

class PageRulesTest : public testing::SiteTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the lines after it already write files through it and read
    // root_.
    SiteTest::SetUp();
    // Blocks without props carry null, so these schemas leave the type open.
    write(".ozt/Static.json", R"J({"properties":{"n":{"type":"integer"}}})J");
    write(".ozt/Ssr.json", R"J({})J");
    // As JSON Schemas, true and {} both accept any value, so only Static can fail on its props,
    // through the integer type of n.
    write(".ozt/Client.json", R"J(true)J");
    // The three components differ in what they support, which lets a test break one rule at a
    // time. Ssr declares its modes with the legacy "render" keys, and only the hero slot of the
    // layout is required.
    auto r = ParseRegistry(R"J({"manifestVersion":"1",
      "components":[
        {"name":"Static","schemaFile":"Static.json","renderModes":{"static":true}},
        {"name":"Ssr","schemaFile":"Ssr.json","render":{"canSSR":true,"canStatic":true}},
        {"name":"Client","schemaFile":"Client.json","renderModes":{"clientIsland":true}}],
      "layouts":[{"name":"default","slots":[{"name":"hero","required":true},{"name":"main"}]}]})J");
    ASSERT_TRUE(r) << r.error().text();
    registry_ = *r;
    // The registry was parsed from text and not loaded from a directory, so the schema location is
    // filled in by hand, before NewValidator receives the registry.
    registry_.SchemaDir = root_ + "/.ozt";
    auto v = NewValidator(registry_);
    ASSERT_TRUE(v) << v.error().text();
    validator_ = *v;
  }

  // A page on the default layout with one block in hero (plus extra nodes given as JSON).
  PageDocument page(const std::string& heroChildren, const std::string& mode = "static") {
    auto p = ParsePageDocument(R"J({"path":"/","layout":"default","regions":{"hero":{"children":)J" +
                               heroChildren + R"J(}},"renderMode":")J" + mode + "\"}");
    // A fatal ASSERT cannot be used in a function that returns a value, so a parse failure is
    // recorded here and an empty document is returned in place of dereferencing the failed result.
    EXPECT_TRUE(p) << p.error().text();
    return p ? *p : PageDocument{};
  }

  std::string check(const PageDocument& p) {
    auto st = validator_.ValidatePage(p, registry_);
    if (st) return "";
    // Checked on every failure that passes through this helper, so each rule test also confirms
    // the error type and not just the text.
    EXPECT_NE(As<ValidationError>(st.error()), nullptr);
    return st.error().text();
  }

  Registry registry_;
  Validator validator_;
};

TEST_F(PageRulesTest, LayoutAndRequiredSlots) {
  PageDocument p = page(R"J([])J");
  p.Layout = "wide";
  EXPECT_EQ(check(p), "$.layout: unknown layout \"wide\"");

  p = page(R"J([])J");
  p.Regions.erase("hero");
  p.Regions["main"] = RegionNode{};
  // This region names no slot of the layout and stays in the page until the end, where the result
  // is still empty: extra regions are not an error.
  p.Regions["unknown-slot"] = RegionNode{};
  EXPECT_EQ(check(p), "$.regions.hero: required slot \"hero\" has no region");
  // A null region counts as missing for a required slot, the same as an absent key, while a region
  // without children is enough to satisfy it.
  p.Regions["hero"] = std::nullopt;
  EXPECT_EQ(check(p), "$.regions.hero: required slot \"hero\" has no region");
  p.Regions["hero"] = RegionNode{};
  EXPECT_EQ(check(p), "");
}

TEST_F(PageRulesTest, RenderModeRules) {
  struct Case {
    std::string name;
    std::string children;
    std::string mode;
    std::string want;
  };
  // Whether a block may sit on a static page depends on its own hints: "a" uses a component that
  // supports static but lacks canStatic, so it fails there and passes on an ssr-page. The client
  // island passes on a static page without canStatic. The two SSR island cases for "v" differ only
  // in varyDimensions.
  const std::vector<Case> cases = {
      {"static block", R"J([{"kind":"block","id":"a","component":"Static","renderHints":{"canStatic":true}}])J",
       "static", ""},
      {"unknown component", R"J([{"kind":"block","id":"a","component":"Nope"}])J", "static",
       "$.regions: unknown component \"Nope\""},
      {"not static on a static page", R"J([{"kind":"block","id":"a","component":"Static"}])J", "static",
       "$.renderMode: block \"a\" cannot be static without island mode"},
      {"same block on an ssr page", R"J([{"kind":"block","id":"a","component":"Static"}])J", "ssr-page", ""},
      {"needs SSR from a component without it",
       R"J([{"kind":"block","id":"a","component":"Static","renderHints":{"needsSSR":true}}])J", "ssr-page",
       "$.regions: component \"Static\" does not support SSR"},
      {"needs SSR from a component with legacy SSR",
       R"J([{"kind":"block","id":"a","component":"Ssr","renderHints":{"needsSSR":true}}])J", "ssr-page", ""},
      {"island without mode", R"J([{"kind":"block","id":"isle","component":"Ssr","renderHints":{"isIsland":true}}])J",
       "static", "$.regions: island block \"isle\" must declare islandMode"},
      {"ssr island on a static-only component",
       R"J([{"kind":"block","id":"a","component":"Static","renderHints":{"isIsland":true,"islandMode":"ssr"}}])J",
       "static", "$.regions: component \"Static\" does not support SSR islands"},
      {"client island on a component without it",
       R"J([{"kind":"block","id":"a","component":"Ssr","renderHints":{"isIsland":true,"islandMode":"client"}}])J",
       "static", "$.regions: component \"Ssr\" does not support client islands"},
      {"client island", R"J([{"kind":"block","id":"a","component":"Client","renderHints":{"isIsland":true,"islandMode":"client"}}])J",
       "static", ""},
      {"ssr island needing SSR without vary",
       R"J([{"kind":"block","id":"v","component":"Ssr","renderHints":{"isIsland":true,"islandMode":"ssr","needsSSR":true}}])J",
       "static", "$.regions: SSR island block \"v\" must declare varyDimensions"},
      {"ssr island with vary",
       R"J([{"kind":"block","id":"v","component":"Ssr","renderHints":{"isIsland":true,"islandMode":"ssr","needsSSR":true,"varyDimensions":["locale"]}}])J",
       "static", ""},
      {"fragment references are never examined", R"J([{"kind":"fragment-ref","fragmentId":""}])J", "static", ""},
      {"first failure wins",
       R"J([{"kind":"block","id":"a","component":"Static"},{"kind":"block","id":"b","component":"Nope"}])J",
       "static", "$.renderMode: block \"a\" cannot be static without island mode"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(page(c.children, c.mode)), c.want) << c.name;
}

TEST_F(PageRulesTest, PropsAreCheckedOnlyAfterStructuralRules) {
  // Bad props and a structural problem: the structural one is reported.
  PageDocument both = page(
      R"J([{"kind":"block","id":"a","component":"Static","props":{"n":1.5},"renderHints":{"canStatic":true}},
           {"kind":"block","id":"b","component":"Static"}])J");
  // Block "a" comes first and has n = 1.5 where an integer is required, yet the error is about
  // "b", so the structural rules run over all blocks before any props are checked.
  EXPECT_EQ(check(both), "$.renderMode: block \"b\" cannot be static without island mode");

  PageDocument props = page(
      R"J([{"kind":"block","id":"a","component":"Static","props":{"n":1.5},"renderHints":{"canStatic":true}}])J");
  std::string text = check(props);
  // Only the prefix is compared, leaving the schema library's wording out of the test.
  EXPECT_THAT(text, StartsWith("validate Static props: "));

  // Null regions are skipped by every rule.
  PageDocument nulls = page(R"J([])J");
  // Only the optional main slot is set to null; hero keeps its empty region, because a null there
  // would fail the required-slot rule.
  nulls.Regions["main"] = std::nullopt;
  EXPECT_EQ(check(nulls), "");
}

}  // namespace
}  // namespace ozt::manifest
