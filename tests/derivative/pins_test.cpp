/*
 * Checks how asset pins from many payload manifests are merged, ordered and written as JSON. The
 * short tests build a few pins by hand and state the expected order and counts. Two larger ones
 * feed identical input to PinCollector and to plainCollector, a slow model that rescans its lists,
 * and compare the JSON text of both. A change to what counts as the same pin, to the sort order or
 * to the choice of release ID therefore has to be made in the model as well.
 */
#include "derivative/pins.h"

#include <algorithm>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

namespace ozt::derivative {
namespace {

// Key, width and media are the parameters and the rest is the same for every call, so differences
// in order between two results come from these three.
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

// Asset, version and source hash form the pin's identity; usages and derivatives are what gets
// merged when two pins share it.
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
  // Repeats one usage and one derivative of the first manifest, so four usages become three and
  // three derivatives become two. "about" was added last but sorts first.
  c.Add(manifest("rel", {pin("a", "r1", "s", {{"about", "$.x"}, {"home", "$.a"}},
                             {deriv("k480", 480)})}));
  auto m = c.Manifest();
  ASSERT_EQ(m.Pins.size(), 1u);
  EXPECT_EQ(usageTexts(m.Pins[0]),
            (std::vector<std::string>{"about $.x", "home $.a", "home $.b"}));
  EXPECT_EQ(derivKeys(m.Pins[0]), (std::vector<std::string>{"k480", "k960"}));
}

// The three pins share an asset but differ in version or source hash, so none may be merged. They
// are added in reverse of the expected order.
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
  // An empty media sorts before any other text and is compared before the width, so n1280 precedes
  // m480. Widths compare as numbers: as text, 1280 would come before 640.
  EXPECT_EQ(derivKeys(c.Manifest().Pins[0]),
            (std::vector<std::string>{"n640", "n1280", "m480", "m960"}));
}

// An empty release ID leaves the place open, the next manifest fills it, and a later different one
// does not replace it.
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

// Goes through the free functions, which take a pointer and accept null, so callers without a
// collector need no check of their own.
TEST(PinCollector, AbsentCollectorIgnoresAddAndReportsOnlyType) {
  Add(nullptr, manifest("rel", {pin("a", "r1", "s", {{"p", "$"}}, {})}));
  auto m = Manifest(nullptr);
  EXPECT_EQ(m.Type, "corvane.assetPins.v1");
  EXPECT_EQ(m.ReleaseID, "");
  EXPECT_TRUE(m.Pins.empty());
}

// Each of the 4 threads adds 200 payload names of its own, giving 800 distinct usages, while i % 7
// yields the same seven derivative keys in all threads. All land in one pin, so every Add competes
// for the same entry.
TEST(PinCollector, ConcurrentAddsLoseNothing) {
  PinCollector c("rel");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        std::string payload = "p" + std::to_string(t) + "-" + std::to_string(i);
        c.Add(manifest("rel", {pin("a", "r1", "s", {{payload, "$.img"}},
                                   {deriv("k" + std::to_string(i % 7), 100 + i % 7)})}));
        // Takes a manifest at i = 0, 50, 100 and 150 while other threads may be adding, so reading
        // has to be as thread-safe as adding.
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

// The merge rules exactly as written, with no shortcut: append, then keep the first
// occurrence of each identity by looking back over everything held; sort on the way out.
class plainCollector {
 public:
  void Add(const AssetPinManifest& m) {
    // Keeps taking the incoming ID until one is not empty, and from then on ignores the rest.
    if (release_.empty()) release_ = m.ReleaseID;
    for (const AssetPin& p : m.Pins) {
      auto it = pins_.find(pinKey(p));
      if (it == pins_.end()) {
        // The first pin for a key is stored whole, with any repeats inside it. The next pin with
        // that key goes through merge, which rescans everything held and drops them.
        pins_.emplace(pinKey(p), p);
        continue;
      }
      merge(it->second, p.UsedBy, p.Derivatives);
    }
  }
  // The planner's gathering of one demand.
  void AddUse(const AssetPin& identity, const AssetUsage& usage,
              const std::vector<DerivativeInfo>& derivs) {
    auto it = pins_.find(pinKey(identity));
    if (it == pins_.end()) {
      // The identity pin may bring its own usages and derivatives. They are cleared so that just
      // the usage and derivatives passed alongside it are gathered.
      AssetPin fresh = identity;
      fresh.UsedBy.clear();
      fresh.Derivatives.clear();
      it = pins_.emplace(pinKey(identity), fresh).first;
    }
    merge(it->second, {usage}, derivs);
  }
  // Sorts copies, so the held lists keep their order of arrival, on which ties in later manifests
  // depend. Pins come out in pinKey order because the map is ordered.
  AssetPinManifest Manifest() const {
    AssetPinManifest out{std::string(kAssetPinsType), release_, {}};
    for (const auto& [key, held] : pins_) {
      AssetPin p = held;
      std::stable_sort(p.UsedBy.begin(), p.UsedBy.end(), [](const auto& a, const auto& b) {
        return a.PayloadID != b.PayloadID ? a.PayloadID < b.PayloadID : a.JSONPath < b.JSONPath;
      });
      // Compares the five text fields in this order, then the width. The stable sort leaves full
      // ties in order of first arrival, which the comparison tests expect of PinCollector too.
      std::stable_sort(p.Derivatives.begin(), p.Derivatives.end(),
                       [](const DerivativeInfo& a, const DerivativeInfo& b) {
                         auto ka = std::vector<std::string>{a.Media, a.ContentType, a.Sizes,
                                                            a.AspectRatio, a.Format};
                         auto kb = std::vector<std::string>{b.Media, b.ContentType, b.Sizes,
                                                            b.AspectRatio, b.Format};
                         return ka != kb ? ka < kb : a.Width < b.Width;
                       });
      out.Pins.push_back(std::move(p));
    }
    return out;
  }

 private:
  // Puts the held entries before the new ones and rebuilds the list, so the earlier of two equals
  // wins. Usages are equal as whole values; derivatives by Key alone, so a later one with the same
  // key but another media is dropped.
  static void merge(AssetPin& into, const std::vector<AssetUsage>& usages,
                    const std::vector<DerivativeInfo>& derivs) {
    std::vector<AssetUsage> all = into.UsedBy;
    all.insert(all.end(), usages.begin(), usages.end());
    into.UsedBy.clear();
    for (const AssetUsage& u : all) {
      if (std::find(into.UsedBy.begin(), into.UsedBy.end(), u) == into.UsedBy.end()) {
        into.UsedBy.push_back(u);
      }
    }
    std::vector<DerivativeInfo> allDerivs = into.Derivatives;
    allDerivs.insert(allDerivs.end(), derivs.begin(), derivs.end());
    into.Derivatives.clear();
    for (const DerivativeInfo& d : allDerivs) {
      auto same = [&](const DerivativeInfo& held) { return held.Key == d.Key; };
      if (std::none_of(into.Derivatives.begin(), into.Derivatives.end(), same)) {
        into.Derivatives.push_back(d);
      }
    }
  }
  std::string release_;
  std::map<std::string, AssetPin> pins_;
};

std::string text(const AssetPinManifest& m) {
  json::Writer w;
  WriteJSON(w, m);
  return w.str();
}

// Payloads that share a logo and a few masters, as a large site's pages do, added out of
// order; some use an image at two paths or repeat a usage and a derivative within their own
// manifest; two derivatives tie on sort key and width, so their order of first occurrence
// shows.
std::vector<AssetPinManifest> sharedImagePayloads(size_t payloads, unsigned seed) {
  std::vector<size_t> order(payloads);
  for (size_t i = 0; i < payloads; ++i) order[i] = i;
  // The seed makes runs repeatable with one standard library. Another library may shuffle
  // differently, which does no harm since both collectors get the same list.
  std::mt19937 random(seed);
  std::shuffle(order.begin(), order.end(), random);
  // logo-480 and logo-480-tie differ in nothing but the key, so neither sort field nor width can
  // decide between them.
  std::vector<DerivativeInfo> logoDerivs{deriv("logo-960", 960), deriv("logo-480", 480),
                                         deriv("logo-480-m", 480, "(min-width: 800px)"),
                                         deriv("logo-480-tie", 480)};
  std::vector<AssetPinManifest> out;
  for (size_t i : order) {
    std::string id = "page-" + std::to_string(i);
    std::vector<AssetUsage> logoUses{{id, "$.regions.main[0].props.image"}};
    if (i % 5 == 0) logoUses.push_back({id, "$.regions.header[0].props.image"});
    // Page 0 meets both conditions: its list is main, header, main, which has to end up as header,
    // main.
    if (i % 11 == 0) logoUses.push_back(logoUses.front());
    // Odd pages start at the second entry and so lack logo-960, which makes arrival order depend
    // on the shuffle.
    std::vector<DerivativeInfo> derivs(logoDerivs.begin() + static_cast<long>(i % 2),
                                       logoDerivs.end());
    if (i % 13 == 0) derivs.push_back(derivs.front());
    // Pages 4 and 55 both yield m4 in version v1 with the key m4-320 but different media, so the
    // result shows which of them was added first.
    std::string master = "m" + std::to_string(i % 17);
    out.push_back(manifest(
        i % 3 == 0 ? "" : "rel",
        {pin("logo", "v1", "s-logo", logoUses, derivs),
         pin(master, i % 7 == 0 ? "v2" : "v1", "s-" + master, {{id, "$.regions.main[1].props.image"}},
             {deriv(master + "-320", 320, i % 2 ? "" : "(min-width: 800px)")})}));
  }
  return out;
}

TEST(PinCollector, MatchesThePlainMergeByteForByte) {
  // Twelve payloads keep a mismatch readable, while 2000 build up long lists for the shared logo.
  for (size_t payloads : {size_t{12}, size_t{2000}}) {
    SCOPED_TRACE(payloads);
    PinCollector collector("");
    plainCollector plain;
    auto manifests = sharedImagePayloads(payloads, 7);
    for (size_t n = 0; n < manifests.size(); ++n) {
      collector.Add(manifests[n]);
      plain.Add(manifests[n]);
      // Compares once midway as well, so that taking a manifest is shown not to disturb the adds
      // that follow.
      if (n == manifests.size() / 2) {
        ASSERT_EQ(text(collector.Manifest()), text(plain.Manifest()));
      }
    }
    std::string got = text(collector.Manifest());
    EXPECT_EQ(got, text(plain.Manifest()));
    // The logo is used by every payload once, twice for every fifth.
    EXPECT_NE(got.find(R"("payloadId":"page-0","jsonPath":"$.regions.header[0].props.image"},{"payloadId":"page-0","jsonPath":"$.regions.main[0].props.image"})"),
              std::string::npos);
  }
}

TEST(PinCollector, GatheringOneDemandAtATimeMatchesThePlainMerge) {
  PinCollector collector("rel");
  plainCollector plain;
  for (const AssetPinManifest& m : sharedImagePayloads(400, 3)) {
    for (const AssetPin& p : m.Pins) {
      for (const AssetUsage& use : p.UsedBy) {
        // Passes the pin's full derivative list with each of its usages, so a pin with two usages
        // offers every derivative twice.
        collector.AddUse(p, use, p.Derivatives);
        plain.AddUse(p, use, p.Derivatives);
      }
    }
  }
  // AddUse in the model doesn't touch the release ID, so an empty manifest supplies the "rel" that
  // the collector got from its constructor.
  plain.Add(manifest("rel", {}));
  EXPECT_EQ(text(collector.Manifest()), text(plain.Manifest()));
}

// Media and Sizes are empty and have no member in the text, whereas byteSize is written even at 0.
// The comparison is on the exact string, so member order is checked too.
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
