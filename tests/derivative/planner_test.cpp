/*
 * Runs the planner end to end against an in-memory object store and checks the payload it returns,
 * the manifest of pins and the objects it writes. The tests build payloads as JSON text, pass them
 * to FulfillPayload and compare the parsed result, the pins and the stored bytes with each other.
 * The store is shared between test and planner and serves as the probe: its counters tell whether
 * images were read or written, its object map can be inspected or altered, and its failure
 * switches inject errors. The counters add up across calls, so a test that compares two runs
 * resets them in between.
 */
#include "derivative/planner.h"

#include <gtest/gtest.h>

#include "derivative/memory_store.h"
#include "platform/imaging/image.h"
#include "storage/fs_store.h"

namespace ozt::derivative {
namespace {

using testing::MemoryStore;

// A real encoded source image: a gradient, so crops and scales have something to show.
std::string webpSource(int w, int h, bool alpha = false) {
  imaging::Image img;
  img.width = img.sourceWidth = w;
  img.height = img.sourceHeight = h;
  img.opaque = !alpha;
  // Four bytes a pixel. The buffer must have its full size before row() is written through, and
  // the cast comes first so that the product is not computed in int.
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.row(y) + x * 4;
      // Red grows with x and green with y. For w = 960, x = 480 gives 480 * 255 / 960 = 127; x
      // stays below w, so the value stays below 255 and fits the byte.
      p[0] = static_cast<uint8_t>(x * 255 / w);
      p[1] = static_cast<uint8_t>(y * 255 / h);
      p[2] = 128;
      // With alpha the value climbs along the diagonal from 0 to 255 and starts again, so the
      // picture holds fully transparent as well as fully opaque pixels.
      p[3] = alpha ? static_cast<uint8_t>((x + y) % 256) : 255;
    }
  }
  // The encode result is dereferenced unchecked, so callers must pass dimensions that WebP can
  // hold.
  return *imaging::EncodeWebP(img, 90);
}

// A demand's SHA-256 is, unless a test says otherwise, that of the bytes seeded under its key.
constexpr const char* kSeededSHA = "<seeded>";

// The defaults describe the hero image that SetUp seeds, so a test sets only the fields it is
// about. The outputs string is raw JSON and may be null or a list; the other strings are put
// between quotes without escaping, so they must not contain quotes or backslashes.
struct DemandSpec {
  std::string asset = "hero";
  std::string version = "r1";
  std::string key = "dam/blobs/hero.webp";
  std::string sha = kSeededSHA;
  std::string mime = "image/webp";
  std::string filename = "hero.webp";
  int width = 960;
  int height = 540;
  // The repeated 480 and the descending order go through the width clean-up: this list yields two
  // derivatives, 480 and then 960.
  std::string outputs = R"([{"aspectRatio":"16:9","widths":[960,480,480]}])";
  std::string sizes = "100vw";
};

// The byteSize is 10 whatever the source holds, so a planner that compared it with the real size
// would fail these tests.
std::string demandBody(const DemandSpec& d) {
  return R"({"$type":"corvane.assetDemand","assetId":")" + d.asset + R"(","versionId":")" +
         d.version + R"(","alt":"A hero","source":{"key":")" + d.key + R"(","sha256":")" + d.sha +
         R"(","byteSize":10,"mime":")" + d.mime + R"(","originalFilename":")" + d.filename +
         R"(","width":)" + std::to_string(d.width) + R"(,"height":)" + std::to_string(d.height) +
         R"(},"slot":{"outputs":)" + d.outputs + R"(,"formats":null,"sizes":")" + d.sizes + R"("}})";
}

// Puts the demand at $.regions.main[0].props.image, the path that imageAt walks and that the pin's
// usage entry is compared with.
std::string pagePayload(const std::string& demand) {
  return R"({"title":"Home","regions":{"main":[{"component":"Hero","props":{"image":)" + demand +
         R"(}}]}})";
}

// The test keeps its own pointer to the store the planner uses, so it can change and inspect the
// objects between runs. A test that replaces the store has to assign planner.Store as well, or the
// two drift apart.
class PlannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<MemoryStore>();
    store->Seed("dam/blobs/hero.webp", webpSource(960, 540));
    planner.Store = store;
  }

  // Works on a copy of the spec, in which the sentinel is replaced by the hash of the bytes now
  // stored under the key. The object must therefore be seeded before this call; without one the
  // SHA-256 is sent empty, as in the failure cases with an unknown key.
  std::string demandJSON(DemandSpec d) const {
    if (d.sha == kSeededSHA) {
      auto it = store->objects.find(d.key);
      d.sha = it == store->objects.end() ? "" : "sha256:" + storage::sha256Hex(it->second.data);
    }
    return demandBody(d);
  }

  Result<FulfilledPayload> fulfil(const std::string& payload, std::string id = "home") {
    return planner.FulfillPayload(ctx, id, payload);
  }

  // The lookups are not checked, so this fits only payloads of the shape pagePayload writes. The
  // returned reference points into root, which has to outlive it.
  const json::Value& imageAt(const json::Value& root) {
    return *root.find("regions")->find("main")->asArray()[0].find("props")->find("image");
  }

  Context ctx = Context::Background();
  std::shared_ptr<MemoryStore> store;
  Planner planner;
};

TEST_F(PlannerTest, PayloadWithoutDemandsIsReencodedSorted) {
  auto out = fulfil(R"({"b":1.50,"a":[true,null,"<x>"]})");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->Payload, R"({"a":[true,null,"\u003cx\u003e"],"b":1.5})");
  EXPECT_TRUE(out->Manifest.Pins.empty());
  EXPECT_EQ(out->Manifest.ReleaseID, "local-preview");
  EXPECT_EQ(store->puts, 0);
}

// Follows one demand from the payload through the pin to the stored object. The widths 960, 480,
// 480 at 16:9 leave two derivatives, and 480 * 9 / 16 gives the height of 270.
TEST_F(PlannerTest, NestedDemandBecomesImageWithSrcsetFallbackAndPin) {
  auto out = fulfil(pagePayload(demandJSON({})));
  ASSERT_TRUE(out) << out.error().text();
  auto root = json::Parse(out->Payload);
  ASSERT_TRUE(root);
  auto image = compiler::DecodeCorvaneImage(imageAt(*root));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(image->Type, "corvane.image");
  EXPECT_EQ(image->Alt, "A hero");

  const auto& pins = out->Manifest.Pins;
  ASSERT_EQ(pins.size(), 1u);
  // A usage is the payload id given to fulfil plus the JSON path of the demand within that
  // payload.
  EXPECT_EQ(pins[0].UsedBy, (std::vector<AssetUsage>{{"home", "$.regions.main[0].props.image"}}));
  ASSERT_EQ(pins[0].Derivatives.size(), 2u);
  // Derivatives stand in ascending width, so index 0 is the 480 one. The srcset checked further
  // down lists them in the same order.
  const DerivativeInfo& small = pins[0].Derivatives[0];
  const DerivativeInfo& large = pins[0].Derivatives[1];
  EXPECT_EQ(std::pair(small.Width, small.Height), std::pair(480, 270));
  EXPECT_EQ(std::pair(large.Width, large.Height), std::pair(960, 540));
  // The fixture sets no base URL, so the URL is the key behind a single slash, as publicURL builds
  // it from an empty base.
  EXPECT_EQ(small.URL, "/" + small.Key);

  ASSERT_EQ(image->Sources.size(), 1u);
  EXPECT_EQ(image->Sources[0].Srcset, small.URL + " 480w, " + large.URL + " 960w");
  EXPECT_EQ(image->Sources[0].Type, "image/webp");
  EXPECT_EQ(image->Sources[0].Sizes, "100vw");
  // Of the two derivatives the wider one serves as the fallback.
  EXPECT_EQ(image->Fallback, (compiler::ImageSource{large.URL, 960, 540, "image/webp"}));

  // The stored object is a real WebP of the planned size, with its metadata.
  const auto& stored = store->objects.at(large.Key);
  auto info = imaging::Probe(stored.data);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, imaging::Format::WebP);
  EXPECT_EQ(std::pair(info->width, info->height), std::pair(960, 540));
  EXPECT_EQ(large.SHA256, "sha256:" + storage::sha256Hex(stored.data));
  EXPECT_EQ(large.ByteSize, static_cast<int64_t>(stored.data.size()));
  EXPECT_EQ(stored.options.CacheControl, "public, max-age=31536000, immutable");
  EXPECT_EQ(stored.options.ContentType, "image/webp");
  // Metadata values are strings. The fixture sets no quality, so 82 is the planner's default.
  EXPECT_EQ(stored.options.Metadata.at("transform-quality"), "82");
  EXPECT_EQ(stored.options.Metadata.at("source-sha256"),
            "sha256:" + storage::sha256Hex(store->objects.at("dam/blobs/hero.webp").data));
  // The manifest writes digests with a sha256: prefix while this metadata entry is bare hex, so
  // the prefix is added before comparing. The source-sha256 entry above does carry it.
  EXPECT_EQ("sha256:" + stored.options.Metadata.at("transform-sha256"), large.TransformSHA256);
  EXPECT_EQ(stored.options.Metadata.at("aspect-ratio"), "16:9");
}

// On the second run both derivatives are found under their keys. The manifest must come out equal,
// digests and sizes included, although the get counter stays at zero.
TEST_F(PlannerTest, SecondRunReadsAndWritesNoImage) {
  std::string payload = pagePayload(demandJSON({}));
  auto first = fulfil(payload);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(store->gets, 1);  // one decode for both derivatives
  EXPECT_EQ(store->puts, 2);
  // Without this the counts of the first run would carry over and the zero checks below would
  // fail.
  store->ResetCounts();
  auto second = fulfil(payload);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(store->gets, 0);
  EXPECT_EQ(store->puts, 0);
  EXPECT_EQ(second->Payload, first->Payload);
  EXPECT_EQ(second->Manifest, first->Manifest);
}

// Removes the 480 derivative and fulfils the same payload again. A single put shows that the 960
// one was found and left alone.
TEST_F(PlannerTest, DeletedDerivativeIsTheOnlyOneMadeAgain) {
  std::string payload = pagePayload(demandJSON({}));
  auto first = fulfil(payload);
  ASSERT_TRUE(first);
  std::string gone = first->Manifest.Pins[0].Derivatives[0].Key;
  store->objects.erase(gone);
  store->ResetCounts();
  ASSERT_TRUE(fulfil(payload));
  EXPECT_EQ(store->puts, 1);
  EXPECT_TRUE(store->objects.contains(gone));
}

// The same demand stands at $.a and at $.b[0]. Both places share one pin with two usages, and the
// work is shared too: two puts and one get, as many as for a single use.
TEST_F(PlannerTest, DemandUsedTwiceWritesEachDerivativeOnce) {
  std::string d = demandJSON({});
  auto out = fulfil(R"({"a":)" + d + R"(,"b":[)" + d + "]}");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(store->puts, 2);
  EXPECT_EQ(store->gets, 1);
  ASSERT_EQ(out->Manifest.Pins.size(), 1u);
  EXPECT_EQ(out->Manifest.Pins[0].UsedBy,
            (std::vector<AssetUsage>{{"home", "$.a"}, {"home", "$.b[0]"}}));
  EXPECT_EQ(out->Manifest.Pins[0].Derivatives.size(), 2u);
}

// Renders the same payload with one thread and then with two, and requires equal payloads,
// manifests and stored bytes. The logo is only 50 pixels wide and has transparency, so widths
// beyond the source, such as 80 and 120, are covered as well.
TEST_F(PlannerTest, SerialAndParallelRenderingGiveTheSameResult) {
  DemandSpec a;
  // The J delimiter is needed: the media text ends in a parenthesis followed by a quote, which
  // would close a raw string without one.
  a.outputs =
      R"J([{"aspectRatio":"16:9","widths":[80,40,120]},{"aspectRatio":"1:1","widths":[50,30],"media":"(max-width: 600px)"}])J";
  DemandSpec b = a;
  b.asset = "logo";
  b.key = "dam/blobs/logo.webp";
  b.width = 50;
  b.height = 70;
  store->Seed(b.key, webpSource(50, 70, true));
  // Has to come after the logo is seeded, because demandJSON hashes the stored bytes.
  std::string payload = R"({"x":[)" + demandJSON(a) + "," + demandJSON(b) + "]}";

  planner.Threads = 1;
  auto serial = fulfil(payload);
  ASSERT_TRUE(serial) << serial.error().text();
  // Copied now, because both pointers to this store are replaced below.
  auto serialObjects = store->objects;

  // A fresh store makes the second run render again; in the old one it would find the derivatives
  // of the first run and prove nothing.
  store = std::make_shared<MemoryStore>();
  store->Seed(a.key, webpSource(960, 540));
  store->Seed(b.key, webpSource(50, 70, true));
  planner.Store = store;
  planner.Threads = 2;
  auto parallel = fulfil(payload);
  ASSERT_TRUE(parallel) << parallel.error().text();
  EXPECT_EQ(parallel->Payload, serial->Payload);
  EXPECT_EQ(parallel->Manifest, serial->Manifest);
  // Equal counts together with the comparison key by key mean that neither run wrote an object the
  // other lacks.
  ASSERT_EQ(store->objects.size(), serialObjects.size());
  for (const auto& [key, object] : serialObjects) {
    EXPECT_EQ(store->objects.at(key).data, object.data) << key;
  }
}

// A quality of 82.4 gives the same keys as 82 and 83 gives others, so the value is rounded before
// it enters the key. For a source without SHA-256 the same picture under two source keys must give
// two derivative keys.
TEST_F(PlannerTest, KeysFollowQualityRoundingAndSourceIdentity) {
  auto keysOf = [&](const Planner& p, const DemandSpec& d) {
    auto out = p.FulfillPayload(ctx, "k", demandJSON(d));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // lambda that returns one.
    EXPECT_TRUE(out) << out.error().text();
    std::vector<std::string> keys;
    for (const auto& pin : out->Manifest.Pins) {
      for (const auto& info : pin.Derivatives) keys.push_back(info.Key);
    }
    return keys;
  };
  DemandSpec d;
  d.outputs = R"([{"aspectRatio":"16:9","widths":[32]}])";
  auto base = keysOf(planner, d);
  Planner q824 = planner;
  q824.Quality = 82.4f;
  EXPECT_EQ(keysOf(q824, d), base);
  Planner q83 = planner;
  q83.Quality = 83;
  EXPECT_NE(keysOf(q83, d), base);

  // Without a SHA-256 the source key is hashed instead.
  DemandSpec noSHA = d;
  // An empty string is not the sentinel, so demandJSON passes it on as it is.
  noSHA.sha = "";
  auto byKey = keysOf(planner, noSHA);
  noSHA.key = "dam/blobs/other.webp";
  store->Seed(noSHA.key, webpSource(960, 540));
  EXPECT_NE(keysOf(planner, noSHA), byKey);
}

// Cases in which the source is stored byte for byte: an SVG, known by its MIME type or, when that
// is empty, by its name in any letter case, and a slot whose outputs all ask for the original
// ratio, with blanks and letter case ignored.
TEST_F(PlannerTest, SVGAndAllOriginalSlotsPassThrough) {
  store->Seed("dam/logo.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  // These bytes are no image, so the case can only succeed if they are never decoded.
  store->Seed("dam/photo.png", "not decoded at all");
  struct Case {
    std::string key, mime, filename, outputs, wantExt, wantType;
  } cases[] = {
      {"dam/logo.svg", "image/svg+xml", "logo.svg", R"([{"aspectRatio":"16:9","widths":[100]}])", ".svg", "image/svg+xml"},
      {"dam/logo.svg", "", "LOGO.SVG", "null", ".svg", "image/svg+xml"},
      {"dam/photo.png", "image/png", "photo.png", R"([{"aspectRatio":"Original"},{"aspectRatio":" original "}])", ".png", "image/png"},
  };
  for (const auto& c : cases) {
    DemandSpec d;
    d.key = c.key;
    d.mime = c.mime;
    d.filename = c.filename;
    d.outputs = c.outputs;
    auto out = fulfil(demandJSON(d));
    ASSERT_TRUE(out) << out.error().text();
    const DerivativeInfo& info = out->Manifest.Pins.at(0).Derivatives.at(0);
    EXPECT_TRUE(info.Key.starts_with(".corvane-dam/originals/sha256/")) << info.Key;
    EXPECT_TRUE(info.Key.ends_with(c.wantExt)) << info.Key;
    EXPECT_EQ(info.ContentType, c.wantType);
    EXPECT_EQ(info.Strategy, "passthrough");
    EXPECT_EQ(store->objects.at(info.Key).data, store->objects.at(c.key).data);
    // The demand was the whole payload here, so the root of the result is the image itself.
    auto image = compiler::DecodeCorvaneImage(*json::Parse(out->Payload));
    ASSERT_TRUE(image);
    // A passthrough has one file and no width descriptor, so the srcset is the bare URL.
    EXPECT_EQ(image->Sources.at(0).Srcset, info.URL);
    // The bytes give no usable size in these cases; 960 is the width declared in the demand.
    EXPECT_EQ(image->Fallback.Width, 960);
  }
}

// An original ratio next to another one is no passthrough: both outputs are encoded as WebP. The
// ratio text comes from the demand's size, 960:540, and the height is 32 * 540 / 960 = 18.
TEST_F(PlannerTest, OriginalBesideARatioProducesWebPAtSourceRatio) {
  DemandSpec d;
  d.outputs = R"([{"aspectRatio":"original","widths":[32]},{"aspectRatio":"1:1","widths":[20]}])";
  auto out = fulfil(demandJSON(d));
  ASSERT_TRUE(out) << out.error().text();
  const auto& derivs = out->Manifest.Pins.at(0).Derivatives;
  ASSERT_EQ(derivs.size(), 2u);
  for (const auto& info : derivs) EXPECT_EQ(info.Format, "webp");
  // Looked up by ratio, so the check does not depend on the order of the derivatives.
  std::map<std::string, std::pair<int, int>> sizes;
  for (const auto& info : derivs) sizes[info.AspectRatio] = {info.Width, info.Height};
  EXPECT_EQ(sizes.at("960:540"), std::pair(32, 18));
  EXPECT_EQ(sizes.at("1:1"), std::pair(20, 20));
}

// The whole error text is compared, so a changed wording or a different wrapping of errors shows
// up here. Sources are judged by their bytes: a .jpg name on plain text ends in a decode error.
TEST_F(PlannerTest, Failures) {
  store->Seed("dam/notes.jpg", "plain text with a lying extension");
  store->Seed("dam/empty.png", "");
  struct Case {
    std::string name;
    std::function<void(Planner&, DemandSpec&)> setup;
    std::string want;
  } cases[] = {
      {"formats", [](Planner& p, DemandSpec&) { p.Formats = {"webp", "avif"}; },
       "unsupported derivative formats [webp avif]"},
      {"strategy", [](Planner& p, DemandSpec&) { p.Strategy = "fit"; },
       "unsupported derivative strategy \"fit\""},
      {"missing key", [](Planner&, DemandSpec& d) { d.key = "  "; },
       "asset demand at $ is missing source key"},
      {"lying extension", [](Planner&, DemandSpec& d) { d.key = "dam/notes.jpg"; },
       "load source for asset hero: decode dam/notes.jpg: image: unknown format"},
      {"zero bytes", [](Planner&, DemandSpec& d) { d.key = "dam/empty.png"; },
       "load source for asset hero: decode dam/empty.png: image: empty data"},
      {"missing source", [](Planner&, DemandSpec& d) { d.key = "dam/none.png"; },
       "load source for asset hero: memory.GetObject: not found"},
      // A slot width WebP cannot hold fails before a picture of that size is allocated.
      {"beyond webp", [](Planner&, DemandSpec& d) {
         // Only the declared size grows, while the stored picture stays 960x540. The message's
         // height is 20000 * 9 / 16 = 11250; the width alone is past the limit.
         d.width = 40000;
         d.height = 22500;
         d.outputs = R"([{"aspectRatio":"16:9","widths":[20000]}])";
       },
       "derivative size 20000x11250 is beyond the WebP limit of 16383 pixels a side"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps altered formats or strategies out of the next one.
    Planner p = planner;
    DemandSpec d;
    c.setup(p, d);
    auto out = p.FulfillPayload(ctx, "home", demandJSON(d));
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().text(), c.want) << c.name;
  }
}

// Each error names the step it came from. Where the rest of the text comes from the JSON layer
// only the beginning is checked. The payload id is quoted as given, so the blanks around page
// stay.
TEST_F(PlannerTest, StoreFailuresAreWrapped) {
  auto badJSON = fulfil("{", " page ");
  ASSERT_FALSE(badJSON);
  EXPECT_TRUE(badJSON.error().text().starts_with("decode compiled payload  page : ")) << badJSON.error().text();

  // A number where the source object belongs makes decoding fail, and the message has to give the
  // path of that demand.
  auto badDemand = fulfil(R"({"i":{"$type":"corvane.assetDemand","source":7}})");
  ASSERT_FALSE(badDemand);
  EXPECT_TRUE(badDemand.error().text().starts_with("decode asset demand at $.i: "));

  store->failPuts = true;
  auto put = fulfil(demandJSON({}));
  ASSERT_FALSE(put);
  // The key contains a hash, so the two ends of the message are checked instead of the whole.
  EXPECT_TRUE(put.error().text().starts_with("put derivative .corvane-dam/derivatives/sha256/"));
  EXPECT_TRUE(put.error().text().ends_with(": quota exceeded"));

  // The missing store is reported even for a payload with nothing to fulfil.
  Planner none;
  auto noStore = none.FulfillPayload(ctx, "x", "{}");
  ASSERT_FALSE(noStore);
  EXPECT_EQ(noStore.error().text(), "derivative planner requires an object store");
}

// The first run stores the derivative and reveals its key; then the head call for that key is made
// to fail. Such an error must not be taken for a missing object, which would lead to rendering and
// writing it again.
TEST_F(PlannerTest, HeadFailureOtherThanMissingStopsTheFulfilment) {
  DemandSpec d;
  d.outputs = R"([{"aspectRatio":"16:9","widths":[32]}])";
  auto first = fulfil(demandJSON(d));
  ASSERT_TRUE(first);
  std::string key = first->Manifest.Pins[0].Derivatives[0].Key;
  store->failHead = key;
  auto out = fulfil(demandJSON(d));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "head derivative " + key + ": disk on fire");
}

}  // namespace
}  // namespace ozt::derivative
