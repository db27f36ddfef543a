/*
 * Runs the page compiler over content trees written on the spot and compares its payloads and
 * error texts with literals. A ResolveTest case writes documents into the tree, sets options and
 * render context, resolves through page, pageOK or pageError, and may then ask the stub resolver
 * which slot contract an asset was given. Further tests cover the component map, the JSON forms of
 * the asset records and nesting limits. The SharedReadsTest cases run two compilers side by side,
 * one reading on each use and one reading shared files once, and require equal results.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <map>

#include "compiler/compiler.h"
#include "compiler/content_tree.h"

namespace ozt {
namespace {

using testing::ContentTree;
using testing::StubResolver;

std::string assetRef(const std::string& id) {
  return R"({"$type":"dam.assetRef","assetId":")" + id + R"("})";
}

// Builds a contract whose Sizes works as a label: outputs and formats are the same each time, so
// the sizes text seen by the resolver tells which contract a reference was given.
compiler::ImageSlotContract slot(const std::string& sizes) {
  compiler::ImageSlotContract c;
  c.Outputs = {{"16:9", {480, 960}, std::nullopt}};
  c.Formats = {"webp"};
  c.Sizes = sizes;
  return c;
}

// Holds one tree, compiler and set of options per test. The compiler reads documents on each use,
// which lets a test rewrite a file and resolve the same page again. The resolver is not wired in;
// a test that wants it sets options.AssetResolver.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override { tree.site(); }

  Result<std::string> page(const std::string& slug = "home") {
    return compiler.ResolvePageWithOptions(ctx, slug, render, options);
  }
  // Goes on with an empty payload after a failure, since a gtest ASSERT cannot be used in a
  // function that returns a value. The streamed error is evaluated only when the expectation
  // fails.
  std::string pageOK(const std::string& slug = "home") {
    auto got = page(slug);
    EXPECT_TRUE(got.has_value()) << got.error().text();
    return got.value_or("");
  }
  std::string pageError(const std::string& slug = "home") {
    auto got = page(slug);
    EXPECT_FALSE(got.has_value()) << *got;
    return got ? "" : got.error().text();
  }

  // Must stay ahead of compiler, whose initializer calls tree.source(); members are built in the
  // order they are declared.
  ContentTree tree;
  Context ctx = Context::Background();
  compiler::Compiler compiler{tree.source()};
  compiler::RenderContext render;
  compiler::ResolveOptions options;
  StubResolver resolver;
};

TEST_F(ResolveTest, TextReferences) {
  // Near misses stand beside real references: e has the prefix in mid-text and stays text, c and f
  // have nothing after it and stay too, while d names the fragment kind and becomes a node with an
  // empty id. Page home maps to the root path, and so does i, which gives no slug.
  tree.file("pages/home/_index.json", R"({
    "a": "$ref:page/home", "b": "$ref:page/blog/post-1", "c": "$fragment:", "d": "$ref:fragment/",
    "e": "see $ref:page/home", "f": "$ref:", "g": "$fragment:footer", "h": "$ref:fragment/nav/main",
    "i": "$ref:page", "list": ["$ref:page/home", ["$fragment:x"], 3, null]})");
  EXPECT_EQ(pageOK(),
            R"({"a":"/","b":"/blog/post-1","c":"$fragment:",)"
            R"("d":{"fragmentId":"","inline":false,"kind":"fragment-ref"},)"
            R"("e":"see $ref:page/home","f":"$ref:",)"
            R"("g":{"fragmentId":"footer","inline":false,"kind":"fragment-ref"},)"
            R"("h":{"fragmentId":"nav/main","inline":false,"kind":"fragment-ref"},"i":"/",)"
            R"("list":["/",[{"fragmentId":"x","inline":false,"kind":"fragment-ref"}],3,null]})");

  tree.file("pages/home/_index.json", R"({"x":{"y":["$ref:widget/w"]}})");
  EXPECT_EQ(pageError(), R"(compiler: resolving refs for home: unknown $ref kind "widget")");
}

TEST_F(ResolveTest, DataReferencesNestOverlayAndStopAtDepthLimit) {
  // d1 -> d2 -> ... -> dN; the page is depth 0, so d10 is the deepest that resolves.
  auto chain = [&](int n) {
    tree.file("pages/home/_index.json", R"({"first":"$ref:data/d1"})");
    // Writes d1 to dN, each naming the next; the last one holds plain text and ends the chain. A
    // longer chain overwrites the files of a shorter one, so d10 stops saying end and points to
    // d11.
    for (int i = 1; i <= n; ++i) {
      std::string next = i < n ? "\"$ref:data/d" + std::to_string(i + 1) + "\"" : "\"end\"";
      tree.file("data/d" + std::to_string(i) + "/_index.json",
                "{\"level\":" + std::to_string(i) + ",\"next\":" + next + "}");
    }
  };
  chain(10);
  std::string ok = pageOK();
  EXPECT_NE(ok.find(R"({"level":10,"next":"end"})"), std::string::npos) << ok;
  chain(11);
  EXPECT_EQ(pageError(), "compiler: resolving refs for home: $ref resolution exceeded max depth 10");

  // A cycle ends the same way as a chain that is too long: each pass through loop adds a level
  // until the limit of 10 is exceeded.
  tree.file("pages/home/_index.json", R"({"loop":"$ref:data/loop"})")
      .file("data/loop/_index.json", R"({"self":{"again":"$ref:data/loop"}})");
  EXPECT_EQ(pageError(), "compiler: resolving refs for home: $ref resolution exceeded max depth 10");

  tree.file("pages/home/_index.json", R"({"who":"$ref:data/nobody"})");
  auto missing = page();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "compiler: resolving refs for home: resolving $ref:data/nobody: "
            "/data/nobody/_index.json: content source file not found");
  EXPECT_TRUE(Is(missing.error(), compiler::ErrContentNotFound()));

  // Data documents get their own overlays, and their references are resolved.
  tree.file("pages/home/_index.json", R"({"author":"$ref:data/jane"})")
      .file("data/jane/_index.json", R"({"name":"Jane","home":"$ref:page/home"})")
      .file("overlays/locale/fr-fr/data/jane/_index.json", R"({"name":"Jeanne"})");
  render.Locale = "fr-fr";
  EXPECT_EQ(pageOK(), R"({"author":{"home":"/","name":"Jeanne"}})");
}

TEST_F(ResolveTest, PayloadEncodingIsStableAndEscaped) {
  // The literal gathers values that encoders write differently: 1e21 gains a plus sign, 1e-7 keeps
  // its exponent while -0.000001 is written out, 1.50 loses its zero, and the 20-digit integer is
  // rounded to a double, so its final 890 becomes 000. Angle brackets, the ampersand and U+2028,
  // given here as its three UTF-8 bytes, come out as unicode escapes.
  tree.file("pages/home/_index.json",
            "{\"z\":1e21,\"m\":1e-7,\"k\":1.50,\"big\":12345678901234567890,\"neg\":-0.000001,"
            "\"html\":\"<a & b>\",\"sep\":\"x\xe2\x80\xa8y\",\"nested\":{\"b\":1,\"a\":2},"
            "\"\\u0000ozt-demand\":\"forged:0\"}");
  std::string first = pageOK();
  // A content member that looks like an internal demand marker is an ordinary member.
  EXPECT_EQ(first, R"({"\u0000ozt-demand":"forged:0","big":12345678901234567000,)"
                   R"("html":"\u003ca \u0026 b\u003e","k":1.5,"m":1e-7,)"
                   R"("neg":-0.000001,"nested":{"a":2,"b":1},"sep":"x\u2028y","z":1e+21})");
  // Members are sorted by bytes, nested ones too, so a second run must repeat the payload exactly.
  EXPECT_EQ(pageOK(), first);
}

TEST_F(ResolveTest, AssetReferencesGetTheContractOfTheirPosition) {
  tree.file("pages/home/_index.json", R"({
    "regions": {"main": [
      {"component": "Hero", "props": {
        "image": )" + assetRef("hero") + R"(,
        "extra": )" + assetRef("extra") + R"(,
        "nested": {"img": )" + assetRef("nested") + R"(},
        "cards": [{"image": )" + assetRef("card") + R"(}],
        "list": [)" + assetRef("inlist") + R"(]}},
      {"component": "Unknown", "props": {"pic": )" + assetRef("unknown") + R"(}}
    ]},
    "seo": {"image": )" + assetRef("og") + R"(}})");
  // The slot named list points at a prop whose value is an array, so the reference inside it is
  // not the slot's own value; neither run below gives it the listslot contract.
  compiler::ComponentContract hero{"Hero", {{"image", slot("hero")}, {"cards.image", slot("cards")},
                                            {"list", slot("listslot")}}};
  options.Components = {hero};
  options.AssetResolver = &resolver;
  options.DefaultImageSlot = slot("default");

  std::string payload = pageOK();
  // With a default contract, direct props still follow their component: image gets its own slot,
  // while extra and the pic of Unknown get the empty contract. The default covers the rest and
  // comes ahead of the dotted slot, so card is given default and not cards.
  const std::pair<const char*, const char*> withDefault[] = {
      {"hero", "hero"},     {"extra", ""},     {"nested", "default"}, {"card", "default"},
      {"inlist", "default"}, {"unknown", ""}, {"og", "default"}};
  for (const auto& [id, sizes] : withDefault) EXPECT_EQ(resolver.sizesFor(id), sizes) << id;
  // Seven references, seven calls: no reference is resolved a second time by a later step.
  EXPECT_EQ(resolver.calls.size(), 7u);
  EXPECT_EQ(payload.find("dam.assetRef"), std::string::npos) << payload;

  // A demand of the slot step is a record (declared order); one of the content walk is a
  // generic object (byte order).
  EXPECT_NE(payload.find(
                R"("image":{"$type":"corvane.assetDemand","assetId":"hero","versionId":"v1","alt":"",)"
                R"("source":{"key":"dam/hero/v1/original.jpg","sha256":"abc123","byteSize":2048,)"
                R"("mime":"image/jpeg","originalFilename":"hero.jpg","width":1600,"height":900},)"
                R"("slot":{"outputs":[{"aspectRatio":"16:9","widths":[480,960]}],"formats":["webp"],"sizes":"hero"}})"),
            std::string::npos)
      << payload;
  EXPECT_NE(payload.find(R"("extra":{"$type":"corvane.assetDemand","alt":"","assetId":"extra",)"
                         R"("slot":{"formats":null,"outputs":null,"sizes":""},"source":{"byteSize":2048,)"),
            std::string::npos)
      << payload;

  // Without a default contract: dotted slots get their contract, the rest the empty one,
  // and an asset outside component props is left unresolved, which is an error.
  resolver.calls.clear();
  // The references in props are still resolved before the check for leftovers fails on og, so the
  // calls can be inspected below although the page yields an error.
  options.DefaultImageSlot.reset();
  EXPECT_EQ(pageError(),
            "compiler: unresolved dam.assetRef at seo.image (assetId=og) in home \u2014 add an "
            "imageSlot to the component contract or remove the assetRef from content");
  // Now card reaches the dotted slot and gets cards, while nested and inlist fall back to the
  // empty contract.
  const std::pair<const char*, const char*> withoutDefault[] = {
      {"hero", "hero"}, {"extra", ""}, {"nested", ""}, {"card", "cards"}, {"inlist", ""},
      {"unknown", ""}};
  for (const auto& [id, sizes] : withoutDefault) EXPECT_EQ(resolver.sizesFor(id), sizes) << id;
}

TEST_F(ResolveTest, MissingResolver) {
  // Both references lack a resolver, yet the error names the one in props: seo.image is outside
  // them and has no contract that would apply. The location is made of the slug and the path
  // within the component, so blocks does not appear in it.
  tree.file("pages/home/_index.json",
            R"({"seo":{"image":)" + assetRef("og") + R"(},"blocks":[{"component":"Card","props":{"pic":)" +
                assetRef("p") + "}}]}");
  EXPECT_EQ(pageError(),
            "compiler: resolving refs for home: dam.assetRef at home.props.pic cannot be resolved: "
            "asset resolver is missing");

  options.Components = {{"Card", {{"pic", slot("card")}}}};
  EXPECT_EQ(pageError(),
            R"(compiler: resolving refs for home: dam.assetRef at component "Card" slot "pic": )"
            "asset resolver is missing");

  // Outside component props an asset reference stays as it is when nothing can resolve it.
  tree.file("pages/home/_index.json", R"({"seo":{"image":)" + assetRef("og") + "}}");
  EXPECT_EQ(pageOK(), R"({"seo":{"image":{"$type":"dam.assetRef","assetId":"og"}}})");

  // A default contract applies to seo.image as well, and then a missing resolver is an error there
  // too.
  options.DefaultImageSlot = slot("default");
  EXPECT_EQ(pageError(),
            "compiler: resolving content asset refs for home: dam.assetRef at home.seo.image "
            "cannot be resolved: asset resolver is missing");
}

TEST_F(ResolveTest, DottedSlotThroughLists) {
  // The prop hero holds an array here, so the path hero.image is followed into each element; the
  // element with only other has no image and is passed over.
  options.Components = {{"Heroes", {{"hero.image", slot("heroes")}}}};
  options.AssetResolver = &resolver;
  tree.file("pages/home/_index.json",
            R"({"blocks":[{"component":"Heroes","props":{"hero":[{"image":)" + assetRef("h1") +
                R"(},{"image":)" + assetRef("h2") + R"(},{"other":1}]}}]})");
  pageOK();
  EXPECT_EQ(resolver.sizesFor("h1"), "heroes");
  EXPECT_EQ(resolver.sizesFor("h2"), "heroes");

  resolver.calls.clear();
  options.DefaultImageSlot = slot("default");
  pageOK();
  EXPECT_EQ(resolver.sizesFor("h1"), "default");
  EXPECT_EQ(resolver.sizesFor("h2"), "default");

  tree.file("pages/home/_index.json",
            R"({"blocks":[{"component":"Heroes","props":{"hero":"just text"}}]})");
  // A dotted path needs something to step into, with or without a default contract. The order of
  // the rounds matters: the last one leaves DefaultImageSlot unset, and the part after the loop
  // relies on that to have the slot step meet the broken asset.
  for (bool withDefault : {true, false}) {
    if (!withDefault) options.DefaultImageSlot.reset();
    EXPECT_EQ(pageError(),
              R"(compiler: resolving refs for home: component "Heroes" slot "hero.image" path "hero" )"
              "is not an array or object");
  }

  // A failing element names its index.
  tree.file("pages/home/_index.json",
            R"({"blocks":[{"component":"Heroes","props":{"hero":[{"image":)" + assetRef("ok") +
                R"(},{"image":)" + assetRef("broken") + R"(}]}}]})");
  // The index counts from 0, so the second element is reported as 1. The stub's own error stays
  // reachable through Is.
  auto err = page();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().text(),
            R"(compiler: resolving refs for home: dam.assetRef at component "Heroes" slot "hero.image" )"
            R"(index 1: resolve dam.assetRef at component "Heroes" slot "hero.image": asset broken is gone)");
  EXPECT_TRUE(Is(err.error(), resolver.brokenError));
}

TEST_F(ResolveTest, BadAssetReferences) {
  options.AssetResolver = &resolver;
  options.DefaultImageSlot = slot("default");
  options.Components = {{"Card", {{"pic", slot("card")}}}};
  struct Case {
    std::string document;
    std::string want;
  };
  // The wanted text shows which step met the reference: fallback for the default contract,
  // component and slot for a declared prop, a path for an undeclared one. A blank id counts as
  // missing, whether it is two spaces, a tab or no member at all.
  const Case cases[] = {
      {R"({"seo":{"$type":"dam.assetRef","assetId":"  "}})",
       "compiler: resolving refs for home: parse dam.assetRef fallback: dam.assetRef assetId is required"},
      {R"({"blocks":[{"component":"Card","props":{"pic":{"$type":"dam.assetRef","assetId":"\t"}}}]})",
       R"(compiler: resolving refs for home: parse dam.assetRef at component "Card" slot "pic": dam.assetRef assetId is required)"},
      {R"({"blocks":[{"component":"Card","props":{"x":{"$type":"dam.assetRef"}}}]})",
       "compiler: resolving refs for home: parse dam.assetRef at home.props.x: dam.assetRef assetId is required"},
      {R"({"seo":{"$type":"dam.assetRef","assetId":"broken"}})",
       "compiler: resolving refs for home: resolve dam.assetRef fallback (assetId=broken): asset broken is gone"},
      // The document itself is an asset reference: only the content walk sees it.
      {R"({"$type":"dam.assetRef","assetId":"broken"})",
       "compiler: resolving content asset refs for home: resolve dam.assetRef at home: asset broken is gone"},
  };
  for (const auto& c : cases) {
    tree.file("pages/home/_index.json", c.document);
    EXPECT_EQ(pageError(), c.want) << c.document;
  }

  tree.file("pages/home/_index.json", R"({"seo":{"$type":"dam.assetRef","assetId":7}})");
  // Only the start is compared; the rest is the decoder's message about a number where a string
  // belongs, a form that AssetRecordTest checks in full.
  std::string typed = pageError();
  EXPECT_TRUE(typed.starts_with("compiler: resolving refs for home: parse dam.assetRef fallback: "))
      << typed;
}

TEST_F(ResolveTest, UnresolvedLocations) {
  // The resolver is set but nothing resolves outside props without a default contract.
  options.AssetResolver = &resolver;
  struct Case {
    std::string document;
    std::string location;
  };
  // Array positions are written in brackets from 0, and a document that is itself the reference is
  // called (root). The reference is reported rather than parsed here, so the numeric id causes no
  // type error and is shown as empty.
  const Case cases[] = {
      {R"({"a":{"b":[1,{"c":)" + assetRef("x") + "}]}}", "a.b[1].c (assetId=x)"},
      {R"({"list":[)" + assetRef("x") + "]}", "list[0] (assetId=x)"},
      {R"({"$type":"dam.assetRef","assetId":5})", "(root) (assetId=)"},
  };
  for (const auto& c : cases) {
    tree.file("pages/home/_index.json", c.document);
    EXPECT_EQ(pageError(), "compiler: unresolved dam.assetRef at " + c.location +
                               " in home \u2014 add an imageSlot to the component contract or "
                               "remove the assetRef from content");
  }
}

TEST_F(ResolveTest, FragmentsAndErrorsAroundTheDocument) {
  // A fragment's location starts with fragment: and its id where a page has its slug. Footer has
  // no contract in the options, so its logo counts as an undeclared prop: an error without a
  // resolver, resolved once there is one.
  tree.file("fragments/footer/_index.json",
            R"({"component":"Footer","props":{"logo":)" + assetRef("logo") + R"(,"home":"$ref:page/home"}})");
  auto missingResolver = compiler.ResolveFragmentWithOptions(ctx, "footer", render, options);
  ASSERT_FALSE(missingResolver.has_value());
  EXPECT_EQ(missingResolver.error().text(),
            "compiler: resolving refs for fragment footer: dam.assetRef at fragment:footer.props.logo "
            "cannot be resolved: asset resolver is missing");

  options.AssetResolver = &resolver;
  auto ok = compiler.ResolveFragmentWithOptions(ctx, "footer", render, options);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_NE(ok->find(R"("home":"/")"), std::string::npos);

  auto missing = compiler.ResolveFragmentWithOptions(ctx, "nope", render, options);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "compiler: reading fragment nope: /fragments/nope/_index.json: content source file not found");
  EXPECT_EQ(pageError("nope"),
            "compiler: reading page nope: /pages/nope/_index.json: content source file not found");

  tree.file("pages/home/_index.json", "{}").file("overlays/locale/fr-fr/pages/home/_index.json", "[");
  render.Locale = "fr-fr";
  EXPECT_TRUE(pageError().starts_with(
      "compiler: applying overlays for home: parsing /overlays/locale/fr-fr/pages/home/_index.json: "));

  // A plain string for overlayResolution is refused. The broken overlay is still in place, so this
  // also shows that a bad site config is reported ahead of a bad overlay.
  tree.site(R"({"overlayResolution":"locale"})");
  EXPECT_TRUE(pageError().starts_with("compiler: reading site config: parsing site.json: "));

  // Cancellation wins over the broken config left from the step above, so the context is looked at
  // before that file can fail the call.
  auto cancelled = ctx.WithCancel();
  cancelled.Cancel();
  auto gone = compiler.ResolvePageWithOptions(cancelled, "home", render, options);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), ErrCanceled()));
}

TEST(ComponentMapTest, TrimmedNamesLaterWins) {
  compiler::ResolveOptions options;
  // Names are trimmed before they are used as keys, a blank name is dropped, and two entries that
  // trim to the same name leave the later one. Of four entries, Hero with slot b and Card remain.
  options.Components = {{" Hero ", {{"a", {}}}}, {"  ", {}}, {"Hero", {{"b", {}}}}, {"Card", {}}};
  auto map = options.componentMap();
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("Hero")->Name, "Hero");
  EXPECT_TRUE(map.at("Hero")->ImageSlots.contains("b"));
  EXPECT_FALSE(map.contains(" Hero "));
}

TEST(AssetRecordTest, JSONFormsRoundTrip) {
  compiler::ImageSlotContract contract{{{"16:9", {480, 960}, "(min-width: 800px)"}, {"original", {320}, std::nullopt}},
                                       {"webp"}, "100vw"};
  std::string text = compiler::ToJSON(contract);
  // The delimiter x is needed because the text itself contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  EXPECT_EQ(text,
            R"x({"outputs":[{"aspectRatio":"16:9","widths":[480,960],"media":"(min-width: 800px)"},)x"
            R"x({"aspectRatio":"original","widths":[320]}],"formats":["webp"],"sizes":"100vw"})x");
  auto back = compiler::DecodeImageSlotContract(*json::Parse(text));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, contract);

  // An empty version is left out, but alt tells none from empty: nullopt drops the member, while
  // an empty string is written.
  EXPECT_EQ(compiler::ToJSON(compiler::AssetRef{"a", "", std::nullopt}), R"({"assetId":"a"})");
  EXPECT_EQ(compiler::ToJSON(compiler::AssetRef{"a", "v2", ""}),
            R"({"assetId":"a","version":"v2","alt":""})");
  EXPECT_FALSE(compiler::DecodeImageSlotContract(*json::Parse(R"({"outputs":[{"widths":[1.5]}]})")).has_value());

  compiler::CorvaneImage image{"corvane.image", "a", "v1", "", {"/d/a.webp", 960, 540, "image/webp"},
                               {{"", "image/webp", "/d/a-480.webp 480w, /d/a-960.webp 960w", "100vw"}}};
  std::string imageText = compiler::ToJSON(image);
  EXPECT_EQ(imageText,
            R"({"$type":"corvane.image","assetId":"a","versionId":"v1","alt":"",)"
            R"("fallback":{"src":"/d/a.webp","width":960,"height":540,"type":"image/webp"},)"
            R"("sources":[{"type":"image/webp","srcset":"/d/a-480.webp 480w, /d/a-960.webp 960w","sizes":"100vw"}]})");
  auto imageBack = compiler::DecodeCorvaneImage(*json::Parse(imageText));
  ASSERT_TRUE(imageBack.has_value()) << imageBack.error().text();
  EXPECT_EQ(*imageBack, image);

  // The id is kept with its spaces, though a blank one is refused elsewhere. The parser does not
  // insist on $type, as the next call shows, and an alt of null reads as no alt, unlike the empty
  // string.
  auto ref = compiler::parseAssetRef(json::Parse(R"({"$type":"dam.assetRef","assetId":" a ","alt":""})")->asObject());
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->AssetID, " a ");
  EXPECT_EQ(ref->Alt, std::optional<std::string>(""));
  auto noAlt = compiler::parseAssetRef(json::Parse(R"({"assetId":"a","alt":null})")->asObject());
  ASSERT_TRUE(noAlt.has_value());
  EXPECT_FALSE(noAlt->Alt.has_value());

  // Gives an empty text for input that was accepted, so a case that wrongly decodes shows up as a
  // mismatch instead of touching error() on a value.
  auto failure = [](const auto& result) { return result ? std::string() : result.error().text(); };
  // A field is named by the record that owns it, so the width inside source is reported under
  // AssetDemandSource; a wrong value at the top has no field and names just the record.
  const std::pair<std::string, std::string> cases[] = {
      {failure(compiler::parseAssetRef(json::Parse(R"({"assetId":5})")->asObject())),
       "json: cannot unmarshal number 5 into field AssetRef.assetId of type string"},
      {failure(compiler::DecodeResolvedAssetDemand(*json::Parse(R"({"source":{"width":1.5}})"))),
       "json: cannot unmarshal number 1.5 into field AssetDemandSource.width of type int"},
      {failure(compiler::DecodeComponentContract(*json::Parse(R"({"imageSlots":{"a":[]}})"))),
       "json: cannot unmarshal array into field ComponentContract.imageSlots of type ImageSlotContract"},
      {failure(compiler::DecodeCorvaneImage(*json::Parse(R"([])"))),
       "json: cannot unmarshal array into CorvaneImage"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace ozt

namespace ozt {
namespace {

// Hostile nesting must fail cleanly or succeed, never exhaust the stack.
TEST(ResolveDepthTest, DeeplyNestedDocuments) {
  ContentTree tree;
  tree.site();
  // Wraps the leaf in depth objects under the member b: a depth of 2 around 1 gives {"b":{"b":1}}.
  auto nested = [](int depth, const std::string& leaf) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"b\":";
    text += leaf + std::string(depth, '}');
    return text;
  };
  auto ctx = Context::Background();
  compiler::Compiler compiler(tree.source());
  StubResolver resolver;
  compiler::ResolveOptions options;
  options.AssetResolver = &resolver;
  options.DefaultImageSlot = compiler::ImageSlotContract{};

  for (const std::string& text :
       {nested(9990, "1"), "{\"a\":" + std::string(9990, '[') + "1" + std::string(9990, ']') + "}"}) {
    tree.file("pages/home/_index.json", text);
    auto got = compiler.ResolvePageWithOptions(ctx, "home", {}, options);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(
        "compiler: reading page home: parsing /pages/home/_index.json: "))
        << got.error().text();
  }

  // The deepest tree the limits per document allow: ten data documents, each nested to the
  // limit, each referring to the next from its innermost member. It is walked without
  // exhausting the stack, then refused as a payload deeper than the JSON reader reads back.
  const int depth = static_cast<int>(compiler::kMaxDocumentDepth) - 1;
  tree.file("pages/home/_index.json", nested(depth, "\"$ref:data/d1\""));
  // One level less than the page leaves room in d10 for the asset reference, which is an object
  // itself. Ten documents also use up the reference limit of 10.
  for (int i = 1; i <= 10; ++i) {
    std::string leaf = i < 10 ? "\"$ref:data/d" + std::to_string(i + 1) + "\"" : R"({"$type":"dam.assetRef","assetId":"x"})";
    tree.file("data/d" + std::to_string(i) + "/_index.json", nested(depth - 1, leaf));
  }
  auto got = compiler.ResolvePageWithOptions(ctx, "home", {}, options);
  ASSERT_FALSE(got.has_value());
  // The variable depth is 255 here: the page adds 255 levels, ten data documents 254 each, and the
  // demand 2 more, itself and an object inside it, so 255 + 2540 + 2 = 2797.
  EXPECT_EQ(got.error().text(), "compiler: encoding home: payload nests 2797 levels deep, more than 1000");
  // The asset at the bottom was reached and resolved; the refusal comes later, when the payload is
  // encoded.
  EXPECT_EQ(resolver.calls.size(), 1u);

  // Three documents of the same depth stay within it, four do not.
  tree.file("data/d3/_index.json", nested(depth - 1, R"({"$type":"dam.assetRef","assetId":"x"})"));
  got = compiler.ResolvePageWithOptions(ctx, "home", {}, options);
  ASSERT_FALSE(got.has_value());
  // With d3 as the last document the payload has 255 + 3 * 254 + 2 = 1019 levels, over the 1000;
  // ending at d2 leaves 255 + 2 * 254 + 2 = 765.
  tree.file("data/d2/_index.json", nested(depth - 1, R"({"$type":"dam.assetRef","assetId":"x"})"));
  got = compiler.ResolvePageWithOptions(ctx, "home", {}, options);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(got->find("corvane.assetDemand"), std::string::npos);
  EXPECT_TRUE(json::Parse(*got).has_value());
}

}  // namespace
}  // namespace ozt

namespace ozt {
namespace {

// A compiler that reads shared documents once gives every page the results, payloads and
// failures alike, of one that reads them on every use.
TEST(SharedReadsTest, ReadingOnceChangesNoResultOrError) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
  };
  const std::string site = R"({"defaultLocale":"en","overlayResolution":["locale"]})";
  // In the first case a page reaches bob twice, directly and through ann's boss, so a document is
  // shared within one page as well as across the three pages.
  const std::string page = R"({"by":"$ref:data/people/ann","t":"$ref:data/people/bob"})";
  std::vector<Case> cases = {
      {"resolves", {{"data/people/ann/_index.json", R"({"n":"Ann","boss":"$ref:data/people/bob"})"},
                    {"data/people/bob/_index.json", R"({"n":"Bob","img":{"$type":"dam.assetRef","assetId":"b"}})"},
                    {"overlays/locale/fr/data/people/bob/_index.json", R"({"n":"Robert"})"}}},
      {"missing document", {{"data/people/ann/_index.json", R"({"n":"Ann"})"}}},
      {"document not JSON", {{"data/people/ann/_index.json", R"({"n":)"},
                             {"data/people/bob/_index.json", R"({"n":"Bob"})"}}},
      {"document not an object", {{"data/people/ann/_index.json", "[1]"},
                                  {"data/people/bob/_index.json", R"({"n":"Bob"})"}}},
      {"overlay not JSON", {{"data/people/ann/_index.json", R"({"n":"Ann"})"},
                            {"data/people/bob/_index.json", R"({"n":"Bob"})"},
                            {"overlays/locale/fr/data/people/bob/_index.json", "nope"}}},
      {"self reference", {{"data/people/ann/_index.json", R"({"me":"$ref:data/people/ann"})"},
                          {"data/people/bob/_index.json", R"({"n":"Bob"})"}}},
      {"site not JSON", {{"config/site.json", "{"},
                         {"data/people/ann/_index.json", R"({"n":"Ann"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContentTree tree;
    tree.file("config/site.json", site);
    for (int i = 0; i < 3; ++i) tree.file(fmt::format("pages/p{}/_index.json", i), page);
    // Written after the site config and the pages, so that a case can replace them, as the one
    // with the broken site.json does.
    for (const auto& [path, text] : c.files) tree.file(path, text);
    StubResolver resolver;
    compiler::ResolveOptions options;
    options.AssetResolver = &resolver;
    options.DefaultImageSlot = slot("default");
    const compiler::RenderContext render{"fr", ""};
    auto ctx = Context::Background();

    compiler::Compiler eachUse(tree.source());
    compiler::Compiler once(tree.source(), compiler::SharedReads::Once);
    for (int i = 0; i < 3; ++i) {
      const std::string slug = fmt::format("p{}", i);
      auto want = eachUse.ResolvePageWithOptions(ctx, slug, render, options);
      auto got = once.ResolvePageWithOptions(ctx, slug, render, options);
      // Pins which cases are meant to fail; without it, two compilers that failed alike on good
      // input would pass.
      ASSERT_EQ(want.has_value(), c.name == "resolves") << slug;
      ASSERT_EQ(got.has_value(), want.has_value()) << slug;
      if (want) {
        // The member img directly after the brace shows that boss was replaced by bob's document,
        // and Robert shows that his overlay was applied.
        EXPECT_NE(want->find(R"("boss":{"img":)"), std::string::npos) << *want;
        EXPECT_NE(want->find(R"("n":"Robert")"), std::string::npos) << *want;
        EXPECT_EQ(*got, *want);
      } else {
        EXPECT_EQ(got.error().text(), want.error().text());
      }
      auto compiled = once.CompilePage(ctx, slug, render, options);
      ASSERT_EQ(compiled.has_value(), want.has_value());
      if (want) {
        EXPECT_EQ(compiled->Payload, *want);
      }
    }
  }
}

// The fragment references a compile reports are exactly those a reader finds in its payload,
// hand-written nodes included.
TEST(CompiledPayloadTest, FragmentRefsAreThoseOfThePayload) {
  // The first page takes one fragment from a data document, so references below the page count
  // too. The second and third write nodes by hand, with an empty id, a numeric id and another
  // kind.
  const std::string pages[] = {
      R"({"a":"$fragment:f2","b":"$ref:fragment/f1","c":"$ref:data/d"})",
      R"({"x":{"kind":"fragment-ref","fragmentId":"typed","inline":true},"y":[{"kind":"fragment-ref","fragmentId":""}]})",
      R"({"x":{"kind":"fragment-ref","fragmentId":7},"y":{"kind":"other","fragmentId":"no"},"z":"$fragment:f1"})",
      R"({"plain":[1,2,{"k":"v"}]})",
  };
  for (const auto& page : pages) {
    SCOPED_TRACE(page);
    ContentTree tree;
    tree.site().file("pages/p/_index.json", page)
        .file("data/d/_index.json", R"({"deep":{"f":"$fragment:from-data"}})");
    compiler::Compiler compiler(tree.source());
    auto ctx = Context::Background();
    auto compiled = compiler.CompilePage(ctx, "p", {}, {});
    ASSERT_TRUE(compiled.has_value()) << compiled.error().text();
    auto parsed = json::Parse(compiled->Payload);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(compiled->FragmentRefs, compiler::FragmentRefsOf(*parsed));
  }
}

// A compiler that reads shared files once resolves a data document once and reuses the
// result where it cannot differ; every page still gets the payload, fragment references or
// error of a compiler that resolves in place, whichever page comes first.
TEST(SharedReadsTest, DataDocumentsResolvedOnceGiveTheSameResults) {
  std::string chain = R"({"n":"d9"})";
  std::map<std::string, std::string> files = {
      {"config/site.json", R"({"defaultLocale":"en","overlayResolution":["locale"]})"},
      {"data/person/_index.json",
       R"({"n":"Ann","img":{"$type":"dam.assetRef","assetId":"ann"},"co":"$ref:data/company","f":"$fragment:bio"})"},
      {"data/company/_index.json",
       R"({"n":"Co","logo":{"$type":"dam.assetRef","assetId":"co"},"w":{"component":"Hero","props":{"image":{"$type":"dam.assetRef","assetId":"hero"}}}})"},
      {"overlays/locale/fr/data/company/_index.json", R"({"n":"Société"})"},
      {"data/image/_index.json", R"({"$type":"dam.assetRef","assetId":"raw"})"},
      {"data/loop/_index.json", R"({"again":"$ref:data/loop"})"},
      // in props (empty contract without a default slot), outside them, and as a whole
      {"pages/props/_index.json",
       R"({"blocks":[{"component":"Card","props":{"who":"$ref:data/person","pic":"$ref:data/image"}}]})"},
      {"pages/plain/_index.json", R"({"who":"$ref:data/person","pic":"$ref:data/image"})"},
      {"pages/loop/_index.json", R"({"l":"$ref:data/loop"})"},
      // d5 is met at depth 1 here and at depth 7 below, where d9 is one level too deep
      {"pages/shallow/_index.json", R"({"d":"$ref:data/d5"})"},
      {"pages/deep/_index.json", R"({"x":"$ref:data/x1"})"},
  };
  for (int i = 5; i <= 9; ++i) {
    files[fmt::format("data/d{}/_index.json", i)] =
        i < 9 ? fmt::format(R"({{"next":"$ref:data/d{}","f":"$fragment:f{}"}})", i + 1, i) : chain;
  }
  // The deep page meets x1 to x6 at depths 1 to 6, d5 at 7, d8 at 10 and d9 at 11, past the limit
  // of 10. From the shallow page d5 is at 1 and d9 at 5, so a stored d5 cannot serve both pages
  // without regard to depth.
  for (int i = 1; i <= 6; ++i) {
    files[fmt::format("data/x{}/_index.json", i)] =
        fmt::format(R"({{"next":"$ref:data/{}"}})", i < 6 ? fmt::format("x{}", i + 1) : "d5");
  }
  ContentTree tree;
  for (const auto& [path, text] : files) tree.file(path, text);

  compiler::ComponentContract hero{"Hero", {{"image", slot("hero")}}};
  const std::vector<std::string> slugs = {"props", "plain", "loop", "shallow", "deep"};
  // Without a default slot the place of use decides: the assets of person get the empty contract
  // inside the props of Card but stay unresolved on the plain page, which is an error.
  for (bool defaultSlot : {true, false}) {
    for (bool reversed : {false, true}) {
      SCOPED_TRACE(fmt::format("default slot {}, reversed {}", defaultSlot, reversed));
      StubResolver resolver;
      compiler::ResolveOptions options;
      options.AssetResolver = &resolver;
      options.Components = {hero};
      if (defaultSlot) options.DefaultImageSlot = slot("default");
      const compiler::RenderContext render{"fr", ""};
      auto ctx = Context::Background();
      compiler::Compiler eachUse(tree.source());
      compiler::Compiler once(tree.source(), compiler::SharedReads::Once);
      std::vector<std::string> order = slugs;
      // Running the pages backwards puts deep ahead of shallow, so a failure met first must not
      // spoil a later page that can succeed, and the other way round.
      if (reversed) std::reverse(order.begin(), order.end());
      for (const auto& slug : order) {
        auto want = eachUse.CompilePage(ctx, slug, render, options);
        auto got = once.CompilePage(ctx, slug, render, options);
        ASSERT_EQ(got.has_value(), want.has_value()) << slug;
        if (want) {
          EXPECT_EQ(got->Payload, want->Payload) << slug;
          EXPECT_EQ(got->FragmentRefs, want->FragmentRefs) << slug;
        } else {
          EXPECT_EQ(got.error().text(), want.error().text()) << slug;
        }
      }
    }
  }
}

// A compiler that reads shared files once lists the overlays once; whatever the listing
// cannot vouch for is still read, with the same result or error as a compiler reading on each use.
TEST(SharedReadsTest, OverlaysTheListingCannotVouchForAreStillRead) {
  ContentTree tree;
  tree.file("config/site.json", R"({"defaultLocale":"en","overlayResolution":["locale"]})")
      .file("pages/home/_index.json", R"({"t":"Home","who":"$ref:data/ann"})")
      .file("data/ann/_index.json", R"({"n":"Ann"})")
      .file("shared/fr/pages/home/_index.json", R"({"t":"Accueil"})")
      .file("shared/fr/data/ann/_index.json", R"({"n":"Anne"})");
  // The locale directory is a symbolic link and the overlay files themselves lie in shared/fr, so
  // they are reached only by following the link.
  std::filesystem::create_directories(tree.root() + "/overlays/locale");
  std::filesystem::create_directory_symlink(tree.root() + "/shared/fr",
                                            tree.root() + "/overlays/locale/fr");
  compiler::ResolveOptions options;
  auto ctx = Context::Background();
  // The locale serves as a directory name below overlays/locale, so ../fr steps out of it. Neither
  // locale has its outcome fixed in advance: the two compilers must agree, and a success must
  // carry both overlays.
  for (const std::string locale : {"fr", "../fr"}) {
    SCOPED_TRACE(locale);
    const compiler::RenderContext render{locale, ""};
    compiler::Compiler eachUse(tree.source());
    compiler::Compiler once(tree.source(), compiler::SharedReads::Once);
    auto want = eachUse.ResolvePageWithOptions(ctx, "home", render, options);
    auto got = once.ResolvePageWithOptions(ctx, "home", render, options);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*want, R"({"t":"Accueil","who":{"n":"Anne"}})");
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().text(), want.error().text());
    }
  }
}

}  // namespace
}  // namespace ozt
