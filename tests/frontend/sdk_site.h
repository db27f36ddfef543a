// A temporary frontend site for the command tests: a .ozt.yaml-less manifest record, a
// tsx stand-in that runs scripts with the real node (offline), and SDK scripts written per
// test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "manifest/config.h"
#include "platform/fs.h"

namespace ozt::frontend::sdktest {

class SDKSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::TempDir::Create("ozt-cli-");
    ASSERT_TRUE(dir);
    root_ = fs::stdfs::canonical(dir->path()).string();
    dir_.emplace(std::move(*dir));
    site_ = root_ + "/site";
    config_.SiteDir = site_;
    config_.ConfigPath = site_ + "/.ozt.yaml";
    config_.Version = "1";
    config_.SiteID = "test-site";
    config_.Framework = "astro";
    config_.ComponentRegistry = "src/ozt/components.ts";
    config_.LayoutRegistry = "src/ozt/layouts.ts";
    config_.RendererEntry = "src/render/RenderPage.astro";
    config_.Normalize();
    ASSERT_TRUE(fs::MkdirAll(site_));
    if (const char* path = std::getenv("PATH")) savedPath_ = path;
  }
  void TearDown() override {
    if (savedPath_) ::setenv("PATH", savedPath_->c_str(), 1);
  }

  void write(const std::string& relative, const std::string& text) {
    ASSERT_TRUE(fs::WriteFile(root_ + "/" + relative, text));
  }
  void writeExecutable(const std::string& relative, const std::string& text) {
    write(relative, text);
    ASSERT_EQ(::chmod((root_ + "/" + relative).c_str(), 0755), 0);
  }
  // node_modules/.bin/tsx that hands the script to node: .mjs scripts need no compiling.
  void installTSXStandIn() {
    writeExecutable("site/node_modules/.bin/tsx", "#!/bin/sh\nexec node \"$@\"\n");
  }
  void writeSDKScript(const std::string& name, const std::string& body,
                      const std::string& dir = "src/cli") {
    write("site/node_modules/@corvane/ozt/" + dir + "/" + name, body);
  }
  std::string read(const std::string& relative) {
    auto text = fs::ReadFile(root_ + "/" + relative);
    return text ? *text : std::string("<missing>");
  }
  bool exists(const std::string& relative) {
    return fs::stdfs::exists(fs::stdfs::path(root_) / relative);
  }

  std::string root_;
  std::string site_;
  manifest::KeelstoneConfig config_;
  std::optional<fs::TempDir> dir_;
  std::optional<std::string> savedPath_;
};

}  // namespace ozt::frontend::sdktest
