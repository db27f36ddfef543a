// Image memory of a real `ozt build`, measured as the peak resident size of the child
// process: decoded sources are held within the pixel budget however many a page uses, and a
// DAM record that claims a huge image cannot make the build allocate one.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/smooth_png.h"
#include "integration/background_run.h"
#include "integration/build_site.h"

namespace ozt::testing {
namespace {

struct MeasuredRun {
  int exitCode = -1;
  long peakKiB = 0;
  std::string err;
};

// `ozt build --skip-code` on the site, in a child whose peak RSS the kernel reports.
MeasuredRun RunMeasured(const std::string& site, const std::vector<std::string>& extra) {
  std::string errPath = site + "/.stderr";
  std::vector<std::string> args = {"build", "--skip-code", "-s", site};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_t pid = StartOzt(args, site, {}, errPath);
  MeasuredRun run;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.peakKiB = usage.ru_maxrss;
  std::ifstream in(errPath);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

// A w x h RGB PNG that differs with `seed`.
std::string Png(int w, int h, int seed) { return SmoothPng(w, h, seed * 50, 0, seed * 80); }

// A home page whose hero blocks show `count` PNG images of side x side pixels.
void PageOfBigImages(BuildSite& site, int count, int side) {
  std::string blocks;
  for (int i = 0; i < count; ++i) {
    std::string id = "big-" + std::to_string(i);
    std::string fixture = site.in("big-" + std::to_string(i) + ".png");
    ASSERT_TRUE(fs::WriteFile(fixture, Png(side, side, i)));
    site.image(id, id + ".png", fixture);
    // image() writes a JPEG record of 24x16: make it the PNG's.
    std::string versions = site.in(".content/dam/folders/" + id + "/versions/v1.json");
    std::string record = *fs::ReadFile(versions);
    for (auto [from, to] : {std::pair<std::string, std::string>{"image/jpeg", "image/png"},
                            {"\"width\":24,\"height\":16", "\"width\":" + std::to_string(side) +
                                                               ",\"height\":" + std::to_string(side)}}) {
      record.replace(record.find(from), from.size(), to);
    }
    ASSERT_TRUE(fs::WriteFile(versions, record));
    if (i > 0) blocks += ",";
    blocks += R"({"id":"hero)" + std::to_string(i) + R"(","component":"Hero","props":{"title":"x","image":{"$type":"dam.assetRef","assetId":")" +
              id + R"("}}})";
  }
  site.writeContent("pages/home/_index.json",
                    R"({"title":"Home","status":"published","layout":"Page","regions":{"main":[)" + blocks + "]}}");
}

constexpr long kMiB = 1024;  // in KiB

TEST(BuildMemory, DecodedImagesStayWithinThePixelBudget) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer every buffer carries shadow memory and red zones, and freed ones
  // wait in quarantine: the peak is the instrumentation's, not the build's.
  GTEST_SKIP() << "peak memory is measured in uninstrumented builds";
#endif
  // The same build with small images: everything but the decoded pixels.
  BuildSite small;
  PageOfBigImages(small, 4, 64);
  MeasuredRun base = RunMeasured(small.dir(), {});
  ASSERT_EQ(base.exitCode, 0) << base.err;

  // Four sources of 36 MB of pixels each on one page, with a 40 MB budget: one at a time.
  BuildSite big;
  PageOfBigImages(big, 4, 3000);
  MeasuredRun bounded = RunMeasured(big.dir(), {"--image-memory", "40"});
  ASSERT_EQ(bounded.exitCode, 0) << bounded.err;
  EXPECT_LT(bounded.peakKiB, base.peakKiB + 52 * kMiB)
      << "base " << base.peakKiB / kMiB << " MB, bounded " << bounded.peakKiB / kMiB << " MB";

  // A budget below one source still builds: each source is decoded alone.
  MeasuredRun tiny = RunMeasured(big.dir(), {"--image-memory", "1"});
  ASSERT_EQ(tiny.exitCode, 0) << tiny.err;
  EXPECT_LT(tiny.peakKiB, base.peakKiB + 52 * kMiB);

  MeasuredRun bad = RunMeasured(big.dir(), {"--image-memory", "0"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_THAT(bad.err, ::testing::HasSubstr("--image-memory must be at least 1 (MB), got 0"));
}

// PNG (like GIF) decodes at full size whatever its derivatives need, so the budget counts it
// so: two sources of 137 MiB of pixels each, under a 60 MB budget, are decoded one at a time
// (each larger than the budget, alone), not side by side as their 1/8 size would allow.
// The peak stays within the budget and a quarter, plus the largest image.
TEST(BuildMemory, FullSizeDecodesAreCountedAtTheirFullSize) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "peak memory is measured in uninstrumented builds";
#endif
  BuildSite small;
  PageOfBigImages(small, 2, 64);
  MeasuredRun base = RunMeasured(small.dir(), {});
  ASSERT_EQ(base.exitCode, 0) << base.err;

  constexpr int kSide = 6000;
  BuildSite big;
  PageOfBigImages(big, 2, kSide);
  MeasuredRun run = RunMeasured(big.dir(), {"--image-memory", "60"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const long largestKiB = static_cast<long>(kSide) * kSide * 4 / 1024;
  const long allowedKiB = base.peakKiB + 60 * kMiB * 5 / 4 + largestKiB;
  EXPECT_LT(run.peakKiB, allowedKiB)
      << "base " << base.peakKiB / kMiB << " MB, peak " << run.peakKiB / kMiB << " MB, allowed "
      << allowedKiB / kMiB << " MB";
}

TEST(BuildMemory, ARecordClaimingAHugeImageIsRefusedWithoutAllocatingIt) {
  BuildSite site;
  // A slot wide enough for the claim, and a 24x16 JPEG whose record says 16383x16383.
  site.put("src/ozt/components.ts", R"TS(import { defineComponents } from "@corvane/ozt";
export const components = defineComponents([
  { name: "Hero", props: { type: "object" },
    imageSlots: { image: { outputs: [{ aspectRatio: "1:1", widths: [16000] }], formats: ["webp"], sizes: "100vw" } } },
  { name: "Text", props: { type: "object" } },
] satisfies ComponentDefinition[]);
)TS");
  std::string versions = site.in(".content/dam/folders/hill/versions/v1.json");
  std::string record = *fs::ReadFile(versions);
  const std::string dims = "\"width\":24,\"height\":16";
  record.replace(record.find(dims), dims.size(), "\"width\":16383,\"height\":16383");
  ASSERT_TRUE(fs::WriteFile(versions, record));

  MeasuredRun run = RunMeasured(site.dir(), {});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.err, ::testing::HasSubstr(
                           "contentbuild: transform route home: load source for asset hill: derivative "
                           "16000x16000 of dam/blobs/"));
  EXPECT_THAT(run.err, ::testing::HasSubstr("is wider than the file (24x16)"));
  // A 16000x16000 derivative alone would be a gigabyte of pixels. The sanitizer's shadow
  // memory adds to every run; a gigabyte still stands out.
#if defined(__SANITIZE_ADDRESS__)
  constexpr long kBound = 400 * kMiB;
#else
  constexpr long kBound = 200 * kMiB;
#endif
  EXPECT_LT(run.peakKiB, kBound);
}

}  // namespace
}  // namespace ozt::testing
