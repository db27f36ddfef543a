/*
 * Covers a registry's way from text on disk to a checked value: reading and decoding it, filling
 * in legacy and current spellings of the same setting, validating it and building lookup maps.
 * Tests on the fixture go through LoadRegistry, which reads the file under the site root, parses
 * it and then validates it. The others call the parser or the component decoder directly, so they
 * can hold registries that would not pass validation. Validation problems are compared as one text
 * with a line per problem, which makes their order part of the contract.
 */
#include "manifest/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "site_fixture.h"

namespace ozt::manifest {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// load() writes to the same path each time, so one test can load several texts in a row from a
// single root.
class RegistryTest : public testing::SiteTest {
 protected:
  Result<Registry> load(const std::string& registryJSON) {
    write(".ozt/registry.json", registryJSON);
    return LoadRegistry(Context::Background(), root_);
  }
};

// Parses without validating, which is what lets the tests below build registries with duplicate
// names or a wrong version and call Validate themselves. On a parse failure it records the error
// and returns an empty registry.
Registry decode(const std::string& text) {
  auto r = ParseRegistry(text);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : Registry{};
}

TEST_F(RegistryTest, LoadsAndSetsSchemaDir) {
  // The unknown "extra" key must be ignored, and the timestamp has a fraction and an offset so
  // that a value kept as text can be told from one that was reformatted.
  auto r = load(R"J({"manifestVersion":"1","generatedAt":"2024-05-01T10:00:00.5+02:00",
    "extra":{"ignored":true},
    "components":[{"name":"Hero","schemaFile":"schemas/Hero.json","renderModes":{"static":true},
      "imageSlots":{"image":{"outputs":[{"aspectRatio":"16:9","widths":[480,960],"media":"(min-width: 800px)"},
                                        {"aspectRatio":"original","widths":[320]}],
                             "formats":["webp"],"sizes":"100vw"}}}],
    "layouts":[{"name":"default","slots":[{"name":"main","required":true},{"name":"aside"}]}]})J");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->SchemaDir, root_ + "/.ozt");
  // The same root spelled with a trailing "/./" must give an identical SchemaDir, so the path is
  // normalized and not just joined.
  auto again = LoadRegistry(Context::Background(), root_ + "/./");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->SchemaDir, root_ + "/.ozt");
  EXPECT_EQ(r->GeneratedAt, "2024-05-01T10:00:00.5+02:00");
  ASSERT_EQ(r->Components.size(), 1u);
  // This refers into r, which is left unchanged for the rest of the test because the slot is also
  // written out at the end.
  const ImageSlotContract& slot = r->Components[0].ImageSlots.at("image");
  ASSERT_EQ(slot.Outputs.size(), 2u);
  EXPECT_EQ(slot.Outputs[0].Widths, (std::vector<int64_t>{480, 960}));
  EXPECT_EQ(slot.Outputs[0].Media, "(min-width: 800px)");
  // A missing media is an empty optional, distinct from an empty string, and the encoder below
  // relies on that to omit the key.
  EXPECT_FALSE(slot.Outputs[1].Media.has_value());
  EXPECT_EQ(slot.Sizes, "100vw");
  ASSERT_EQ(r->Layouts.size(), 1u);
  EXPECT_TRUE(r->Layouts[0].Slots[0].Required);
  EXPECT_FALSE(r->Layouts[0].Slots[1].Required);

  // The contract's JSON form leaves an absent media out.
  json::Writer w;
  WriteImageSlotContract(w, slot);
  EXPECT_EQ(w.str(),
            R"J({"outputs":[{"aspectRatio":"16:9","widths":[480,960],"media":"(min-width: 800px)"},)J"
            R"J({"aspectRatio":"original","widths":[320]}],"formats":["webp"],"sizes":"100vw"})J");
}

TEST_F(RegistryTest, ReadDecodeAndContextFailures) {
  // Has to come before the first load(), since that call creates registry.json and this check
  // needs it to be absent.
  auto missing = LoadRegistry(Context::Background(), root_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), StartsWith("load registry: "));
  EXPECT_THAT(missing.error().text(), HasSubstr("registry.json"));

  struct Case {
    std::string text;
    std::string want;  // after "parse registry: "
  };
  // The first case wants nothing beyond the common prefix, so the JSON parser's own wording is not
  // pinned. Type errors name the innermost entry and its key without an index: the 1.5 nested
  // under components, imageSlots and outputs is reported simply as SlotOutput.widths.
  const Case cases[] = {
      {"{", ""},
      {R"J({"components":{}})J",
       "json: cannot unmarshal object into field Registry.components of type []ComponentEntry"},
      {R"J({"components":[{"name":5}]})J",
       "json: cannot unmarshal number 5 into field ComponentEntry.name of type string"},
      {R"J({"components":[{"renderModes":[]}]})J",
       "json: cannot unmarshal array into field ComponentEntry.renderModes of type ComponentRenderModes"},
      {R"J({"components":[{"imageSlots":{"a":{"outputs":[{"widths":[1.5]}]}}}]})J",
       "json: cannot unmarshal number 1.5 into field SlotOutput.widths of type int64"},
      {R"J({"generatedAt":"yesterday"})J", "generatedAt: \"yesterday\" is not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    auto r = load(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().text(), StartsWith("parse registry: " + c.want)) << c.text;
  }

  // The file is valid this time, so the cancelled context is the only thing left that can make the
  // load fail.
  write(".ozt/registry.json", R"J({"manifestVersion":"1"})J");
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = LoadRegistry(ctx, root_);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled()));
}

TEST_F(RegistryTest, ValidationErrorComesBackUnwrapped) {
  auto r = load(R"J({"manifestVersion":2})J");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("parse registry: "));  // a number is not text

  // The number 2 above fails while decoding and gets the "parse registry: " prefix. The string "2"
  // decodes, fails in validation instead, and its message comes back without a prefix.
  r = load(R"J({"manifestVersion":"2"})J");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "manifestVersion must be \"1\"");
}

TEST(RegistryDecode, RenderModesMergeLegacyAndCurrentKeys) {
  struct Case {
    std::string name;
    std::string component;
    ComponentRenderModes want;
  };
  // Each mode is expected under both spellings, so "canStatic" alone sets Static and CanStatic. A
  // current object replaces the legacy one as a whole: with render.static and renderModes.ssr both
  // true, only the SSR pair is set. A null renderModes does not count as present.
  const std::vector<Case> cases = {
      {"legacy object only", R"J({"render":{"canStatic":true}})J",
       {.Static = true, .CanStatic = true}},
      {"current wins over legacy", R"J({"render":{"static":true},"renderModes":{"ssr":true}})J",
       {.SSR = true, .CanSSR = true}},
      {"legacy keys inside the current object", R"J({"renderModes":{"canClientIsland":true,"ssr":true}})J",
       {.SSR = true, .ClientIsland = true, .CanSSR = true, .CanClientIsland = true}},
      {"null objects count as absent", R"J({"render":null,"renderModes":null})J", {}},
      {"none", R"J({})J", {}},
  };
  for (const Case& c : cases) {
    auto value = json::Parse(c.component);
    ASSERT_TRUE(value);
    auto e = DecodeComponentEntry(*value);
    ASSERT_TRUE(e) << c.name << ": " << e.error().text();
    EXPECT_EQ(e->RenderModes, c.want) << c.name;
    // Render receives the same merged result as RenderModes, so code reading either field sees the
    // same modes.
    EXPECT_EQ(e->Render, c.want) << c.name;
  }
}

TEST(RegistryDecode, VaryFillsVaryDimensionsAndBack) {
  auto a = DecodeComponentEntry(*json::Parse(R"J({"vary":["locale"]})J"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->VaryDimensions, std::vector<std::string>{"locale"});
  auto b = DecodeComponentEntry(*json::Parse(R"J({"varyDimensions":["cookie"]})J"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Vary, std::vector<std::string>{"cookie"});
  // When both keys are given, neither is copied over the other; filling happens only for the one
  // that is absent.
  auto c = DecodeComponentEntry(*json::Parse(R"J({"vary":["a"],"varyDimensions":["b"]})J"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Vary, std::vector<std::string>{"a"});
  EXPECT_EQ(c->VaryDimensions, std::vector<std::string>{"b"});
}

TEST(RegistryValidate, ComponentRules) {
  struct Case {
    std::string name;
    std::string components;  // the JSON list
    std::string want;        // joined text; empty when valid
  };
  // A fragment without braces that makes a component valid. The cases splice it in after the name
  // and close the object themselves, so the field under test is the only possible problem.
  const std::string ok = R"J("schemaFile":"s.json","renderModes":{"static":true})J";
  // A blank name is reported as missing and still takes part in the duplicate check, hence three
  // lines for two blank components. Text made of spaces counts as missing, as with schemaFile " ".
  // For widths [320,0,-5,1] the messages name indexes 1 and 2, since 1 is the smallest width
  // allowed. Legacy vary satisfies the SSR-only rule because decoding copies it to varyDimensions.
  const std::vector<Case> cases = {
      {"valid", R"J([{"name":"Hero",)J" + ok + "}]", ""},
      {"legacy static passes the render-mode rule",
       R"J([{"name":"Hero","schemaFile":"s.json","render":{"canStatic":true}}])J", ""},
      {"no render modes", R"J([{"name":"Hero","schemaFile":"s.json"}])J",
       "components[0].renderModes must enable at least one render mode"},
      {"ssr only without vary", R"J([{"name":"Hero","schemaFile":"s.json","renderModes":{"ssr":true}}])J",
       "components[0] \"Hero\" is SSR-only and should declare varyDimensions"},
      {"ssr only with legacy vary",
       R"J([{"name":"Hero","schemaFile":"s.json","renderModes":{"ssr":true},"vary":["locale"]}])J", ""},
      {"duplicate names", R"J([{"name":"Hero",)J" + ok + R"J(},{"name":"Hero",)J" + ok + "}]",
       "duplicate component name \"Hero\""},
      {"blank names",
       R"J([{"name":"",)J" + ok + R"J(},{"name":"",)J" + ok + "}]",
       "components[0].name is required\ncomponents[1].name is required\nduplicate component name \"\""},
      {"missing schema file and bad island mode",
       R"J([{"name":"A","schemaFile":" ","renderModes":{"clientIsland":true},"defaultIslandMode":"edge"}])J",
       "components[0].schemaFile is required\ncomponents[0].defaultIslandMode must be ssr or client"},
      {"empty island mode is allowed", R"J([{"name":"A",)J" + ok + R"J(,"defaultIslandMode":""}])J", ""},
      {"image slot with a blank key", R"J([{"name":"A",)J" + ok +
           R"J(,"imageSlots":{" ":{"outputs":[{"aspectRatio":"original","widths":[480,960]}],"formats":["webp"],"sizes":"100vw"}}}])J",
       "components[0].imageSlots has empty key"},
      {"image slot with nothing", R"J([{"name":"A",)J" + ok + R"J(,"imageSlots":{"hero":{}}}])J",
       "components[0].imageSlots[\"hero\"].outputs is required\n"
       "components[0].imageSlots[\"hero\"].formats is required\n"
       "components[0].imageSlots[\"hero\"].sizes is required"},
      {"output without widths or ratio", R"J([{"name":"A",)J" + ok +
           R"J(,"imageSlots":{"hero":{"outputs":[{"aspectRatio":"1:1","widths":[1]},{"aspectRatio":" "}],"formats":["webp"],"sizes":"50vw"}}}])J",
       "components[0].imageSlots[\"hero\"].outputs[1].aspectRatio is required\n"
       "components[0].imageSlots[\"hero\"].outputs[1].widths is required"},
      {"widths below 1", R"J([{"name":"A",)J" + ok +
           R"J(,"imageSlots":{"hero":{"outputs":[{"aspectRatio":"1:1","widths":[320,0,-5,1]}],"formats":["webp"],"sizes":"50vw"}}}])J",
       "components[0].imageSlots[\"hero\"].outputs[0].widths[1] must be at least 1\n"
       "components[0].imageSlots[\"hero\"].outputs[0].widths[2] must be at least 1"},
  };
  for (const Case& c : cases) {
    Registry r = decode(R"J({"manifestVersion":"1","components":)J" + c.components + "}");
    auto st = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      // Fatal, because the next line reads the error and there is none when validation passes.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
  }
}

TEST(RegistryValidate, LayoutRulesAndAllProblemsAtOnce) {
  // The wrong version and the repeated names get through decode(), as parsing checks types and not
  // these rules. The second "main" has no slots at all, which is not reported as a problem.
  Registry r = decode(R"J({"manifestVersion":"0",
    "components":[{"name":"A","schemaFile":"a.json"}],
    "layouts":[{"name":"main","slots":[{"name":"hero"},{"name":"hero"},{"name":" "}]},
               {"name":"main"},{"name":""}]})J");
  auto st = r.Validate();
  ASSERT_FALSE(st);
  // Problems come out in a fixed order: version, components, then layouts in list order. The slots
  // of a layout are reported before the next layout, so the repeated "hero" and the blank slot
  // precede the duplicate "main".
  EXPECT_EQ(st.error().text(),
            "manifestVersion must be \"1\"\n"
            "components[0].renderModes must enable at least one render mode\n"
            "duplicate slot name \"hero\" in layout \"main\"\n"
            "layouts[0].slots[2].name is required\n"
            "duplicate layout name \"main\"\n"
            "layouts[2].name is required");
}

TEST(RegistryMaps, LaterEntryWins) {
  // Duplicate names would fail Validate, but the maps can be built from an unvalidated registry,
  // so their behaviour on duplicates is fixed here. The second "L" is recognized by its single
  // slot, as the first has none.
  Registry r = decode(R"J({"components":[{"name":"A","schemaFile":"1.json"},{"name":"A","schemaFile":"2.json"}],
    "layouts":[{"name":"L","slots":[]},{"name":"L","slots":[{"name":"x"}]}]})J");
  EXPECT_EQ(r.ComponentMap().at("A").SchemaFile, "2.json");
  EXPECT_EQ(r.LayoutMap().at("L").Slots.size(), 1u);
}

}  // namespace
}  // namespace ozt::manifest
