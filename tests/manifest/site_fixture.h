// A temporary site directory for the manifest tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ozt::manifest::testing {

class SiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-manifest-");
    ASSERT_TRUE(dir);
    // Symlinks resolved, so paths compare exactly with what the loaders report.
    root_ = fs::stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
  }
  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/" + relative, text));
  }
  std::string root_;
  std::optional<fs::TempDir> dir_;
};

}  // namespace ozt::manifest::testing
