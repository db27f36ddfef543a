// The image work of a whole build: payloads planned first, their missing images made
// together with each source decoded once, failures reported for the first payload in
// listing order, and the decoded pixels held within a budget.
#include "derivative/deferred_images.h"

#include <gtest/gtest.h>

#include "derivative/memory_store.h"
#include "derivative/planner.h"
#include "derivative/render_batch.h"
#include "platform/imaging/image.h"
#include "storage/fs_store.h"

namespace ozt::derivative {
namespace {

using testing::MemoryStore;

std::string webpOf(int w, int h, uint8_t shade) {
  imaging::Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 4;
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = shade;
      p[2] = static_cast<uint8_t>(y * 255 / h);
      p[3] = 255;
    }
  }
  return *imaging::EncodeWebP(img, 90);
}

class DeferredImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    store->Seed("dam/a.webp", webpOf(120, 80, 10));
    store->Seed("dam/b.webp", webpOf(90, 90, 200));
    store->Seed("dam/broken.webp", "RIFF0000WEBPVP8 broken");
    planner.Store = store;
  }

  // A payload with one demand for `key` (its record giving the SHA-256 of the bytes stored
  // there), whose record claims w x h, in a slot of `outputs`.
  std::string payloadFor(const std::string& asset, const std::string& key, int w, int h,
                         const std::string& outputs) const {
    return R"({"image":{"$type":"corvane.assetDemand","assetId":")" + asset +
           R"(","versionId":"v1","alt":"a","source":{"key":")" + key + R"(","sha256":"sha256:)" +
           storage::sha256Hex(store->objects.at(key).data) +
           R"(","byteSize":1,"mime":"image/webp","originalFilename":"a.webp","width":)" +
           std::to_string(w) + R"(,"height":)" + std::to_string(h) + R"(},"slot":{"outputs":)" +
           outputs + R"(,"sizes":"100vw"}}})";
  }

  Context ctx = Context::Background();
  std::shared_ptr<MemoryStore> store;
  Planner planner;
};

TEST_F(DeferredImagesTest, EachSourceIsDecodedOnceForAllPayloadsWithTodaysResults) {
  const std::vector<std::string> payloads = {
      payloadFor("a", "dam/a.webp", 120, 80, R"([{"aspectRatio":"16:9","widths":[64,32]}])"),
      payloadFor("b", "dam/b.webp", 90, 90, R"([{"aspectRatio":"1:1","widths":[40]}])"),
      payloadFor("a", "dam/a.webp", 120, 80, R"([{"aspectRatio":"1:1","widths":[50]}])"),
      payloadFor("a", "dam/a.webp", 120, 80, R"([{"aspectRatio":"16:9","widths":[64]}])"),
  };
  // Each payload alone, one after the other: what a build did before.
  std::vector<FulfilledPayload> alone;
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto out = planner.FulfillPayload(ctx, "p" + std::to_string(i), payloads[i]);
    ASSERT_TRUE(out) << out.error().text();
    alone.push_back(std::move(*out));
  }
  auto aloneObjects = store->objects;
  EXPECT_EQ(store->gets, 3);  // source a read again for payload 2

  store = std::make_shared<MemoryStore>();
  SetUp();
  DeferredImages images(store, planner.ImageSettings());
  std::vector<FulfilledPayload> planned;
  for (size_t i = 0; i < payloads.size(); ++i) {
    auto out = planner.PlanPayload(ctx, images, i, "p" + std::to_string(i), payloads[i]);
    ASSERT_TRUE(out) << out.error().text();
    planned.push_back(std::move(*out));
  }
  EXPECT_EQ(store->gets, 0) << "planning reads no image";
  EXPECT_EQ(store->puts, 0);
  ASSERT_FALSE(images.Complete(ctx, payloads.size()));
  EXPECT_EQ(store->gets, 2) << "one read of each source";
  EXPECT_EQ(images.Decoded(), 2);
  EXPECT_EQ(images.Encoded(), 4);

  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(planned[i].Payload, alone[i].Payload) << i;
    images.FillManifest(planned[i].Manifest);
  }
  // The first payload to need a derivative records its digest, as it did alone.
  EXPECT_EQ(planned[0].Manifest, alone[0].Manifest);
  ASSERT_EQ(store->objects.size(), aloneObjects.size());
  for (const auto& [key, object] : aloneObjects) {
    EXPECT_EQ(store->objects.at(key).data, object.data) << key;
    EXPECT_EQ(store->objects.at(key).options.Metadata, object.options.Metadata) << key;
  }
}

TEST_F(DeferredImagesTest, TheFirstFailingPayloadInListingOrderIsReported) {
  // Source a's work comes first in render order and fails for payload 2 (its record claims
  // more than its file has); source "broken" fails for payload 1, which wins.
  const std::vector<std::string> payloads = {
      payloadFor("a", "dam/a.webp", 120, 80, R"([{"aspectRatio":"16:9","widths":[64]}])"),
      payloadFor("x", "dam/broken.webp", 64, 64, R"([{"aspectRatio":"1:1","widths":[32]}])"),
      payloadFor("a2", "dam/a.webp", 2000, 1000, R"([{"aspectRatio":"1:1","widths":[1500]}])"),
  };
  DeferredImages images(store, planner.ImageSettings());
  for (size_t i = 0; i < payloads.size(); ++i) {
    ASSERT_TRUE(planner.PlanPayload(ctx, images, i, "p", payloads[i]));
  }
  // Completing the first payload alone makes only its own object.
  EXPECT_FALSE(images.Complete(ctx, 1));
  EXPECT_EQ(store->puts, 1);

  auto failed = images.Complete(ctx, payloads.size());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Payload, 1u);
  EXPECT_TRUE(failed->Cause.text().starts_with("load source for asset x: decode dam/broken.webp: "))
      << failed->Cause.text();

  // Without payload 1, payload 2's refusal is the one: the file decides the source's size.
  DeferredImages alone(store, planner.ImageSettings());
  ASSERT_TRUE(planner.PlanPayload(ctx, alone, 0, "p", payloads[2]));
  auto refused = alone.Complete(ctx, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Cause.text(),
            "load source for asset a2: derivative 1500x1500 of dam/a.webp is wider than the file "
            "(120x80); the DAM record's technical.dimensions do not match its stored file");
}

TEST(RenderBudget, DecodedSourcesStayWithinTheBudgetAndALargerOneGoesAlone) {
  // Four 100x100 sources (40,000 bytes of pixels each), two derivatives each.
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) files.push_back(webpOf(100, 100, static_cast<uint8_t>(i * 60)));
  std::vector<SourceBatch> batches;
  for (size_t i = 0; i < files.size(); ++i) {
    SourceBatch b;
    b.Name = "s" + std::to_string(i);
    b.Load = [&files, i](Context&) -> Result<std::string> { return files[i]; };
    b.Jobs = {DerivativeJob{80, 80, i}, DerivativeJob{60, 30, i}};
    batches.push_back(std::move(b));
  }
  struct Case {
    size_t budget;
    size_t wantPeakAtMost;
  } cases[] = {
      {200'000, 160'000},  // room for all of them
      {90'000, 80'000},    // two at a time
      {50'000, 40'000},    // one at a time
      {1'000, 40'000},     // each larger than the budget: decoded, alone
  };
  for (const Case& c : cases) {
    Context ctx = Context::Background();
    RenderOptions options;
    options.Threads = 3;
    options.MaxLiveSources = 8;
    options.MaxSourceBytes = c.budget;
    std::atomic<int> made{0};
    auto stats = RenderDerivatives(ctx, batches, options, [&](size_t, size_t, std::string&&) {
      ++made;
      return Status{};
    });
    ASSERT_TRUE(stats) << stats.error().text();
    EXPECT_EQ(made, 8) << c.budget;
    EXPECT_EQ(stats->Decoded, 4) << c.budget;
    EXPECT_LE(stats->PeakSourceBytes, c.wantPeakAtMost) << c.budget;
    EXPECT_GE(stats->PeakSourceBytes, 40'000u) << c.budget;
  }
}

}  // namespace
}  // namespace ozt::derivative
