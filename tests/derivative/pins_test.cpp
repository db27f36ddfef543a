#include "derivative/pins.h"

#include <thread>

#include <gtest/gtest.h>

namespace ozt::derivative {
namespace {

DerivativeInfo deriv(std::string key, int width, std::string media = "") {
  DerivativeInfo d;
  d.Key = std::move(key);
  d.Width = width;
  d.Media = std::move(media);
  d.ContentType = "image/webp";
  d.AspectRatio = "16:9";
  d.Format = "webp";
  return d;
}

AssetPin pin(std::string asset, std::string version, std::string sha,
             std::vector<AssetUsage> usages, std::vector<DerivativeInfo> derivs) {
  AssetPin p;
  p.AssetID = std::move(asset);
  p.VersionID = std::move(version);
  p.Source.SHA256 = std::move(sha);
  p.UsedBy = std::move(usages);
  p.Derivatives = std::move(derivs);
  return p;
}

AssetPinManifest manifest(std::string release, std::vector<AssetPin> pins) {
  return AssetPinManifest{std::string(kAssetPinsType), std::move(release), std::move(pins)};
}

std::vector<std::string> usageTexts(const AssetPin& p) {
  std::vector<std::string> out;
  for (const auto& u : p.UsedBy) out.push_back(u.PayloadID + " " + u.JSONPath);
  return out;
}

std::vector<std::string> derivKeys(const AssetPin& p) {
  std::vector<std::string> out;
  for (const auto& d : p.Derivatives) out.push_back(d.Key);
  return out;
}

TEST(PinCollector, MergesUsesOfOneVersionAndSortsThem) {
  PinCollector c("rel");
  // The same image at two paths of one payload, then in a second payload.
  c.Add(manifest("rel", {pin("a", "r1", "s", {{"home", "$.b"}, {"home", "$.a"}},
                             {deriv("k960", 960), deriv("k480", 480)})}));
  c.Add(manifest("rel", {pin("a", "r1", "s", {{"about", "$.x"}, {"home", "$.a"}},
                             {deriv("k480", 480)})}));
  auto m = c.Manifest();
  ASSERT_EQ(m.Pins.size(), 1u);
  EXPECT_EQ(usageTexts(m.Pins[0]),
            (std::vector<std::string>{"about $.x", "home $.a", "home $.b"}));
  EXPECT_EQ(derivKeys(m.Pins[0]), (std::vector<std::string>{"k480", "k960"}));
}

TEST(PinCollector, SeparatesVersionsAndSourcesOrderedByPinKey) {
  PinCollector c("rel");
  c.Add(manifest("rel", {pin("a", "r2", "s", {{"p", "$"}}, {}),
                         pin("a", "r1", "s2", {{"p", "$"}}, {}),
                         pin("a", "r1", "s1", {{"p", "$"}}, {})}));
  auto m = c.Manifest();
  std::vector<std::string> keys;
  for (const auto& p : m.Pins) keys.push_back(pinKey(p));
  EXPECT_EQ(keys, (std::vector<std::string>{"a|r1|s1", "a|r1|s2", "a|r2|s"}));
}

TEST(PinCollector, DerivativesWithoutMediaFirstThenByWidth) {
  PinCollector c("rel");
  c.Add(manifest("rel", {pin("a", "r1", "s", {{"p", "$"}},
                             {deriv("m960", 960, "(min-width: 800px)"),
                              deriv("m480", 480, "(min-width: 800px)"), deriv("n1280", 1280),
                              deriv("n640", 640)})}));
  EXPECT_EQ(derivKeys(c.Manifest().Pins[0]),
            (std::vector<std::string>{"n640", "n1280", "m480", "m960"}));
}

TEST(PinCollector, ReleaseIDComesFromFirstManifestThatHasOne) {
  PinCollector c("");
  c.Add(manifest("", {}));
  EXPECT_EQ(c.Manifest().ReleaseID, "");
  c.Add(manifest("local-build", {}));
  c.Add(manifest("other", {}));
  auto m = c.Manifest();
  EXPECT_EQ(m.ReleaseID, "local-build");
  EXPECT_EQ(m.Type, "corvane.assetPins.v1");
  EXPECT_TRUE(m.Pins.empty());
}

TEST(PinCollector, AbsentCollectorIgnoresAddAndReportsOnlyType) {
  Add(nullptr, manifest("rel", {pin("a", "r1", "s", {{"p", "$"}}, {})}));
  auto m = Manifest(nullptr);
  EXPECT_EQ(m.Type, "corvane.assetPins.v1");
  EXPECT_EQ(m.ReleaseID, "");
  EXPECT_TRUE(m.Pins.empty());
}

TEST(PinCollector, ConcurrentAddsLoseNothing) {
  PinCollector c("rel");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        std::string payload = "p" + std::to_string(t) + "-" + std::to_string(i);
        c.Add(manifest("rel", {pin("a", "r1", "s", {{payload, "$.img"}},
                                   {deriv("k" + std::to_string(i % 7), 100 + i % 7)})}));
        if (i % 50 == 0) (void)c.Manifest();
      }
    });
  }
  for (auto& th : threads) th.join();
  auto m = c.Manifest();
  ASSERT_EQ(m.Pins.size(), 1u);
  EXPECT_EQ(m.Pins[0].UsedBy.size(), 800u);
  EXPECT_EQ(m.Pins[0].Derivatives.size(), 7u);
}

TEST(PinManifestJSON, LeavesOutEmptyOptionalMembers) {
  DerivativeInfo d = deriv("k", 480);
  d.URL = "/k";
  d.TransformSHA256 = "sha256:t";
  d.Strategy = "center_crop";
  d.Height = 270;
  d.EncoderVersion = "v";
  json::Writer w;
  WriteJSON(w, d);
  EXPECT_EQ(w.str(),
            R"({"key":"k","url":"/k","transformSha256":"sha256:t","byteSize":0,)"
            R"("contentType":"image/webp","aspectRatio":"16:9","strategy":"center_crop",)"
            R"("format":"webp","width":480,"height":270,"encoderVersion":"v"})");
}

}  // namespace
}  // namespace ozt::derivative
