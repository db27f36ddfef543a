/*
 * Checks that NestingDepth of an asset demand equals the bracket depth measured on the JSON that
 * ToJSON writes for it.
 */
#include <gtest/gtest.h>

#include "compiler/assets.h"

namespace ozt::compiler {
namespace {

// Containers deep in JSON text, strings skipped.
size_t depthOfText(std::string_view text) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      // The opening bracket counts itself: an object holding a list gives 2, a bare number 0.
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

// The payload depth check counts a demand by its shape, without reading its text back.
TEST(AssetDemandTest, NestingDepthIsThatOfTheWrittenRecord) {
  struct Case {
    const char* name;
    ImageSlotContract slot;
  };
  const Case cases[] = {
      {"empty contract", {}},
      {"formats only", {{}, {"webp"}, "100vw"}},
      {"outputs without widths", {{{"16:9", {}, std::nullopt}}, {}, ""}},
      {"widths on a later output",
       {{{"1:1", {}, "(max-width: 600px)"}, {"16:9", {640, 1280}, std::nullopt}}, {"webp"}, ""}},
      {"brackets inside texts", {{{"[{", {}, std::string("{[")}}, {}, "[[{{"}},
  };
  for (const auto& c : cases) {
    ResolvedAssetDemand demand;
    demand.Type = std::string(kAssetDemandType);
    demand.AssetID = "hero";
    // Brackets in the text of every case would throw off a count that looked inside strings.
    demand.Alt = "a [b] {c}";
    demand.Slot = c.slot;
    EXPECT_EQ(NestingDepth(demand), depthOfText(ToJSON(demand))) << c.name;
  }
}

}  // namespace
}  // namespace ozt::compiler
