// Content hashing and tree materialisation.
//
// Hashing: CanonicalJSONBytes and BlobHashBytes over a generated corpus shaped like content
// files (pages of 5 to 50 KB, nested blocks, rich text with escapes and non-ASCII text,
// integers and fractions, indented by two spaces), beside the JSON core's plain parse and
// SHA-256 alone, so the cost of each stage shows.
//
// ReadTree: a history of 1,000 commits of 20 deltas each (creates, updates, deletes) in an
// FSStore under a temporary directory; the tree is read at the 250th, 500th and 1,000th
// commit, which replays that many commits from the root, to show linear growth.
//
//   build-bench/bench/commitengine/ozt_commitengine_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commitengine/canonical.h"
#include "commitengine/engine.h"
#include "commitengine/names.h"
#include "commitengine/object_store.h"
#include "platform/fs.h"
#include "platform/json.h"
#include "storage/digest.h"
#include "storage/fs_store.h"

namespace {

using namespace ozt;
using namespace ozt::commitengine;

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

const char* kWords[] = {"content", "platform", "page", "hero", "teaser", "the", "and", "with",
                        "layout", "region", "block", "image", "link", "customer", "design",
                        "feature", "story", "launch", "learn", "about", "news", "digital"};
const char* kSpecial[] = {"café", "Zürich", "東京", "😀", "«quoted»", "<strong>", "&amp;",
                          "\"q\"", "a\\b", "line\nbreak", "tab\there"};

std::string sentence(Random& r, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    s += r.below(8) == 0 ? kSpecial[r.below(std::size(kSpecial))] : kWords[r.below(std::size(kWords))];
  }
  return s;
}

void block(json::Writer& w, Random& r, int depth) {
  static const char* kTypes[] = {"hero", "richText", "teaser", "gallery", "cta", "columns"};
  w.beginObject();
  w.key("type").string(kTypes[r.below(6)]);
  w.key("id").string("blk-" + std::to_string(r.next() % 1000000));
  w.key("props").beginObject();
  w.key("heading").string(sentence(r, 3 + r.below(6)));
  std::string body = sentence(r, 20 + r.below(60));
  w.key("body").string(r.below(2) == 0 ? "<p>" + body + "</p>" : body);
  w.key("count").integer(static_cast<int64_t>(r.below(100000)));
  w.key("ratio").number(static_cast<double>(r.below(10000)) / 100.0);
  w.key("weight").number(r.unit());
  w.key("visible").boolean(r.below(2) == 0);
  w.key("image").beginObject().key("$ref").string("dam://asset/" + std::to_string(r.below(100000)));
  w.key("alt").string(sentence(r, 4)).endObject();
  w.key("link").null();
  w.endObject();
  if (depth < 2 && r.below(3) == 0) {
    w.key("children").beginArray();
    for (size_t i = 0, n = 1 + r.below(3); i < n; ++i) block(w, r, depth + 1);
    w.endArray();
  }
  w.endObject();
}

std::string page(Random& r, size_t targetBytes) {
  json::Writer w({.indent = 2});
  w.beginObject();
  w.key("$type").string("page");
  w.key("title").string(sentence(r, 6));
  w.key("seo").beginObject().key("description").string(sentence(r, 25)).endObject();
  w.key("regions").beginObject();
  static const char* kRegions[] = {"header", "main", "aside", "footer"};
  size_t blocks = std::max<size_t>(2, targetBytes / 1500);
  for (size_t k = 0; k < 4; ++k) {
    w.key(kRegions[k]).beginArray();
    for (size_t i = k; i < blocks; i += 4) block(w, r, 0);
    w.endArray();
  }
  w.endObject();
  w.key("version").integer(static_cast<int64_t>(r.below(1000)));
  w.endObject();
  return w.take();
}

struct Corpus {
  std::vector<std::string> docs;
  size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    Random r(20261215);
    while (out.docs.size() < 64) {
      std::string doc = page(r, 5000 + r.below(45000));
      if (doc.size() < 5000 || doc.size() > 50000) continue;
      out.bytes += doc.size();
      out.docs.push_back(std::move(doc));
    }
    return out;
  }();
  return c;
}

template <typename F>
void overCorpus(benchmark::State& state, F f) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& doc : c.docs) {
      auto out = f(doc);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["docs"] = static_cast<double>(c.docs.size());
  state.counters["avg_kb"] = static_cast<double>(c.bytes) / c.docs.size() / 1024;
}

void BM_JSONParse(benchmark::State& state) {
  overCorpus(state, [](const std::string& doc) { return json::Parse(doc); });
}
void BM_SHA256(benchmark::State& state) {
  overCorpus(state, [](const std::string& doc) { return contentHash(kBlobDomain, doc); });
}
void BM_CanonicalJSON(benchmark::State& state) {
  overCorpus(state, [](const std::string& doc) { return CanonicalJSONBytes(doc); });
}
void BM_BlobHash(benchmark::State& state) {
  overCorpus(state, [](const std::string& doc) { return BlobHashBytes(doc); });
}

// ---- History ----

constexpr int kCommits = 1000;
constexpr int kDeltasPerCommit = 20;

struct History {
  std::optional<fs::TempDir> dir;
  std::shared_ptr<GitObjectStore> git;
  std::vector<std::string> ids;  // ids[i] is the (i+1)-th commit
  size_t finalTreeSize = 0;
};

const History& history() {
  static History h = [] {
    History out;
    out.dir.emplace(std::move(*fs::TempDir::Create("ozt-bench-history-")));
    auto fsStore = std::shared_ptr<storage::ObjectStore>(storage::NewFSStore(out.dir->path().string()));
    std::shared_ptr<ObjectStore> objects = NewS3ObjectStore(fsStore);
    out.git = NewGitObjectStore(objects, "bench");
    Context ctx = Context::Background();
    Random r(7);
    std::vector<std::string> paths;  // files present, with their hashes in `tree`
    Tree tree;
    std::string parent;
    uint64_t version = 0;
    auto nextHash = [&] { return contentHash(kBlobDomain, "{\"v\":" + std::to_string(++version) + "}"); };
    for (int i = 0; i < kCommits; ++i) {
      Commit c;
      c.SchemaVersion = 1;
      c.ObjectType = "commit";
      c.RepoID = "bench";
      c.Kind = "change";
      c.ParentCommitIDs = parent.empty() ? std::vector<std::string>{} : std::vector<std::string>{parent};
      c.AuthoredAt = Time::FromUnix(1714557600 + i * 60, (i % 7) * 1000000);
      c.Branch = "main";
      c.Message = "edit " + std::to_string(i);
      c.Audit.ActorID = "user-" + std::to_string(i % 5);
      std::vector<Delta> deltas;
      // 12 creates, 6 updates, 2 deletes once there is enough to change.
      for (int d = 0; d < kDeltasPerCommit; ++d) {
        int kind = paths.size() < 40 ? 0 : (d < 12 ? 0 : d < 18 ? 1 : 2);
        if (kind == 0) {
          std::string path = "/pages/s" + std::to_string(i % 50) + "/p" + std::to_string(i) + "-" + std::to_string(d) + ".json";
          std::string hash = nextHash();
          deltas.push_back({"create", path, std::nullopt, hash});
          tree[path] = hash;
          paths.push_back(path);
        } else {
          size_t at = r.below(paths.size());
          std::string path = paths[at];
          if (kind == 1) {
            std::string hash = nextHash();
            deltas.push_back({"update", path, tree[path], hash});
            tree[path] = hash;
          } else {
            deltas.push_back({"delete", path, tree[path], std::nullopt});
            tree.erase(path);
            paths[at] = paths.back();
            paths.pop_back();
          }
        }
      }
      c.Deltas = std::move(deltas);
      c.ID = *CommitHash(c);
      (void)objects->PutIfAbsent(ctx, commitKey("bench", c.ID), *EncodeCommit(c));
      parent = c.ID;
      out.ids.push_back(c.ID);
    }
    out.finalTreeSize = tree.size();
    return out;
  }();
  return h;
}

void BM_ReadTree(benchmark::State& state) {
  const History& h = history();
  auto engine = NewEngine(h.git, nullptr);
  int commits = static_cast<int>(state.range(0));
  const std::string& id = h.ids[commits - 1];
  Context ctx = Context::Background();
  size_t files = 0;
  for (auto _ : state) {
    auto tree = engine->ReadTree(ctx, "bench", id, "/");
    if (!tree) {
      state.SkipWithError(tree.error().text().c_str());
      return;
    }
    files = tree->size();
    benchmark::DoNotOptimize(tree);
  }
  state.counters["commits"] = commits;
  state.counters["files"] = static_cast<double>(files);
  state.counters["us_per_commit"] = benchmark::Counter(
      static_cast<double>(commits), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_JSONParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CanonicalJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobHash)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTree)->Arg(250)->Arg(500)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
