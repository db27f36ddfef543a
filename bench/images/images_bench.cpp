// Image derivative bench: our decode -> centre crop -> Catmull-Rom scale -> WebP q82 over
// the comparison kit's plan, through the planner exactly as a build runs it. All sources
// of the plan are demands of one payload, so each is decoded once for its derivatives and
// the derivatives are encoded on every core (or on --threads N).
//
//   ozt_images_bench --plan jobs.tsv --out DIR [--threads N]
//
// Writes one .webp per plan row into DIR (named by content hash, as the build names
// them) and prints one JSON line: wall and CPU seconds, peak RSS, files and bytes. Run it
// through run.sh to time it beside sharp and cwebp in the same rounds.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "compiler/assets.h"
#include "derivative/planner.h"
#include "plan.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "storage/errors.h"

namespace {

using namespace ozt;
namespace stdfs = std::filesystem;

// Sources are read by path; derivatives are written flat into the output folder under
// the last part of their key, which is what the kit's runner counts.
class FlatStore final : public derivative::ObjectStore {
 public:
  explicit FlatStore(stdfs::path out) : out_(std::move(out)) {}

  Result<storage::GetResult> GetObject(Context&, std::string_view key,
                                       const storage::GetOptions&) override {
    auto data = fs::ReadFile(std::string(key));
    if (!data) return Fail(data.error());
    storage::GetResult result;
    result.Key = std::string(key);
    result.Size = static_cast<int64_t>(data->size());
    result.Body = storage::NewBytesReader(std::move(*data));
    return result;
  }

  Result<storage::ObjectInfo> HeadObject(Context&, std::string_view key) override {
    std::error_code ec;
    auto size = stdfs::file_size(fileFor(key), ec);
    if (ec) return Fail(errors::NotFoundErr("bench.HeadObject", std::string(key)));
    storage::ObjectInfo info;
    info.Key = std::string(key);
    info.Size = static_cast<int64_t>(size);
    return info;
  }

  Result<storage::PutResult> PutObject(Context&, std::string_view key, storage::Reader* body,
                                       const storage::PutOptions&) override {
    auto data = storage::ReadAll(*body);
    if (!data) return Fail(data.error());
    if (auto ok = fs::WriteFile(fileFor(key), *data); !ok) return Fail(ok.error());
    std::lock_guard lock(mu_);
    ++files;
    bytes += data->size();
    return storage::PutResult{};
  }

  int files = 0;
  size_t bytes = 0;

 private:
  stdfs::path fileFor(std::string_view key) const {
    return out_ / stdfs::path(std::string(key)).filename();
  }

  stdfs::path out_;
  std::mutex mu_;
};

// One demand per source: an output at the source's own ratio and one per other ratio of
// the plan, with the plan's widths. Heights follow from the ratio as the planner computes
// them; they are checked against the plan afterwards.
Result<std::string> payloadFor(const std::vector<bench::PlannedSource>& sources) {
  std::string out = R"({"images":[)";
  for (size_t i = 0; i < sources.size(); ++i) {
    const auto& s = sources[i];
    std::map<std::string, std::vector<int>> widthsByRatio;
    for (const auto& d : s.derivatives) {
      std::string ratio = d.aspect == "own" ? std::to_string(s.width) + ":" + std::to_string(s.height)
                                            : d.aspect;
      widthsByRatio[ratio].push_back(d.width);
    }
    compiler::ResolvedAssetDemand demand;
    demand.Type = std::string(compiler::kAssetDemandType);
    demand.AssetID = "bench-" + std::to_string(i);
    demand.VersionID = "v1";
    demand.Alt = stdfs::path(s.path).filename().string();
    demand.Source.Key = s.path;
    demand.Source.OriginalFilename = demand.Alt;
    demand.Source.Width = s.width;
    demand.Source.Height = s.height;
    for (auto& [ratio, widths] : widthsByRatio) {
      demand.Slot.Outputs.push_back(compiler::SlotOutput{ratio, widths, std::nullopt});
    }
    demand.Slot.Sizes = "100vw";
    if (i > 0) out += ',';
    out += compiler::ToJSON(demand);
  }
  return out + "]}";
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

int usage(const char* message) {
  std::fprintf(stderr, "ozt_images_bench: %s\nusage: ozt_images_bench --plan JOBS.tsv --out DIR [--threads N]\n",
               message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string planPath, outDir;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + arg).c_str());
    if (arg == "--plan") {
      planPath = argv[++i];
    } else if (arg == "--out") {
      outDir = argv[++i];
    } else if (arg == "--threads") {
      threads = std::atoi(argv[++i]);
    } else {
      return usage(("unknown option " + arg).c_str());
    }
  }
  if (planPath.empty() || outDir.empty()) return usage("--plan and --out are required");

  auto sources = bench::ReadPlan(planPath);
  if (!sources) return usage(sources.error().text().c_str());
  size_t planned = 0;
  for (const auto& s : *sources) planned += s.derivatives.size();
  auto payload = payloadFor(*sources);
  if (!payload) return usage(payload.error().text().c_str());
  std::error_code ec;
  stdfs::create_directories(outDir, ec);

  auto store = std::make_shared<FlatStore>(outDir);
  derivative::Planner planner;
  planner.Store = store;
  planner.Threads = threads;
  Context ctx = Context::Background();

  auto start = std::chrono::steady_clock::now();
  auto result = planner.FulfillPayload(ctx, "bench", *payload);
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "ozt_images_bench: %s\n", result.error().text().c_str());
    return 1;
  }

  // The planner must have made exactly the plan's derivatives.
  std::map<std::pair<int, int>, int> want, got;
  for (const auto& s : *sources) {
    for (const auto& d : s.derivatives) ++want[{d.width, d.height}];
  }
  for (const auto& pin : result->Manifest.Pins) {
    for (const auto& info : pin.Derivatives) ++got[{info.Width, info.Height}];
  }
  if (got != want || static_cast<size_t>(store->files) != planned) {
    std::fprintf(stderr, "ozt_images_bench: made %d derivatives, not the %zu planned sizes\n",
                 store->files, planned);
    return 1;
  }

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"derivatives\":%d,\"sources\":%zu,\"threads\":%d,\"wall_s\":%.3f,\"cpu_s\":%.3f,"
      "\"peak_rss_mib\":%.1f,\"out_bytes\":%zu}\n",
      store->files, sources->size(), threads, wall, seconds(ru.ru_utime) + seconds(ru.ru_stime),
      ru.ru_maxrss / 1024.0, store->bytes);
  return 0;
}
