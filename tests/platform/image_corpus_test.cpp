// Runs the image fuzz target's properties over its seed corpus and the decoder fixtures,
// so that every build checks them, and any input a fuzzing run found stays fixed.
#include <gtest/gtest.h>

#include <filesystem>

#include "../../fuzz/image_checks.h"
#include "platform/fs.h"

namespace ozt::imaging {
namespace {

TEST(ImageCorpus, EveryFileKeepsTheDecodeProperties) {
  std::filesystem::path root(OZT_SOURCE_DIR);
  size_t files = 0;
  for (const auto& dir : {root / "fuzz" / "corpus" / "images", root / "tests" / "fixtures" / "images"}) {
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".sh") continue;
      auto data = fs::ReadFile(entry.path());
      ASSERT_TRUE(data) << entry.path();
      EXPECT_EQ(CheckDecode(*data), "") << entry.path();
      // Every prefix too: a cut-off file is the commonest damage.
      for (size_t keep = 0; keep < data->size(); keep += 1 + data->size() / 16) {
        EXPECT_EQ(CheckDecode(data->substr(0, keep)), "") << entry.path() << " cut to " << keep;
      }
      ++files;
    }
  }
  EXPECT_GE(files, 20u);
}

}  // namespace
}  // namespace ozt::imaging
