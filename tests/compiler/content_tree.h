// Test helpers for content trees: a temporary tree written file by file, and a stand-in
// asset resolver that records what it was asked.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/asset_resolver.h"
#include "compiler/source/local_fs.h"
#include "platform/fs.h"

namespace ozt::testing {

class ContentTree {
 public:
  ContentTree() {
    auto dir = fs::TempDir::Create("ozt-content-");
    EXPECT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    source_ = source::NewLocalFS(dir_->path().string());
  }

  // Writes one file; the path is relative to the tree's root ("pages/home/_index.json").
  ContentTree& file(const std::string& path, const std::string& text) {
    auto st = fs::WriteFile(dir_->path() / path, text);
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return *this;
  }
  // The usual site file with both overlay dimensions.
  ContentTree& site(const std::string& text =
                        R"({"defaultLocale":"en","overlayResolution":["locale","audience"]})") {
    return file("config/site.json", text);
  }

  std::string root() const { return dir_->path().string(); }
  source::LocalFS& source() { return *source_; }

 private:
  std::optional<fs::TempDir> dir_;
  std::unique_ptr<source::LocalFS> source_;
};

// Answers every asset reference with a demand that echoes the reference and the contract;
// the asset identifier "broken" fails.
class StubResolver final : public compiler::AssetResolver {
 public:
  struct Call {
    compiler::AssetRef ref;
    compiler::ImageSlotContract slot;
  };

  Result<compiler::ResolvedAssetDemand> Resolve(Context&, const compiler::AssetRef& ref,
                                                const compiler::ImageSlotContract& slot) override {
    calls.push_back({ref, slot});
    if (ref.AssetID == "broken") return Fail(brokenError);
    compiler::ResolvedAssetDemand demand;
    demand.Type = "corvane.assetDemand";
    demand.AssetID = ref.AssetID;
    demand.VersionID = ref.Version.empty() ? "v1" : ref.Version;
    demand.Alt = ref.Alt.value_or("");
    demand.Source = {"dam/" + ref.AssetID + "/v1/original.jpg", "abc123", 2048, "image/jpeg",
                     ref.AssetID + ".jpg", 1600, 900};
    demand.Slot = slot;
    return demand;
  }

  // The sizes text of the contract used for an asset ("" for the empty contract).
  std::string sizesFor(const std::string& assetID) const {
    for (const auto& call : calls) {
      if (call.ref.AssetID == assetID) return call.slot.Sizes;
    }
    return "<not resolved>";
  }

  std::vector<Call> calls;
  Error brokenError = NewError("asset broken is gone");
};

}  // namespace ozt::testing
