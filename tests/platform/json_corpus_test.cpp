// Runs the fuzz target's round-trip properties over its seed corpus, so that every build
// checks them, not only the fuzzing runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../fuzz/json_roundtrip.h"

namespace ozt::json {
namespace {

TEST(JsonCorpus, SeedFilesKeepTheRoundTripProperties) {
  std::filesystem::path dir = std::filesystem::path(OZT_SOURCE_DIR) / "fuzz" / "corpus" / "json";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(CheckRoundTrip(text.str()), "") << entry.path();
    ++files;
  }
  EXPECT_GE(files, 5u);
}

}  // namespace
}  // namespace ozt::json
