// JSON core throughput against nlohmann/json on a generated corpus shaped like content
// files: pages of 5 to 50 KB with nested regions and blocks, text and rich text with
// escapes and non-ASCII characters, integers and fractions, indented by two spaces as
// content trees store them. The corpus is the same on every run (fixed seed).
//
//   build-bench/bench/json/ozt_json_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/json.h"

namespace {

using ozt::json::Value;
using ozt::json::Writer;

// A SplitMix64 generator. It is written out here because the standard library's distributions may
// give different numbers on different implementations, while this gives the same sequence
// everywhere for a given seed.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // The state moves on by an odd constant, so it passes through all 2^64 values before
    // repeating; the lines below only mix a copy of it.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
  // is at least 0 and always below 1.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }

 private:
  uint64_t state_;
};

// Text is mostly plain words; about one word in eight needs attention from the writers
// or the reader (non-ASCII characters, quotes, backslashes, control characters, "<>&").
const std::vector<std::string> kPlainWords = {
    "content", "platform", "page", "hero", "teaser", "gallery", "the", "and", "of", "with",
    "layout", "region", "block", "image", "link", "a", "to", "in", "is", "for", "on", "that",
    "by", "this", "from", "at", "or", "as", "be", "are", "your", "our", "new", "more", "all",
    "team", "product", "service", "customer", "experience", "design", "feature", "story",
    "launch", "read", "learn", "about", "contact", "news", "event", "digital", "website",
    "mobile", "cloud", "secure", "fast", "simple", "modern", "global", "local", "today"};
const std::vector<std::string> kSpecialWords = {
    "café", "Zürich", "naïve", "über", "東京", "データ", "😀", "—", "«quoted»", "€100",
    "résumé", "straße", "Ωmega", "<strong>", "&amp;", "\"q\"", "a\\b", "line\nbreak",
    "tab\there"};

// Each word takes two draws, one to choose the list and one to choose the word. Adding a word to
// either list therefore changes the corpus, and results from before and after are no longer
// comparable.
std::string sentence(Random& r, size_t words) {
  std::string s;
  for (size_t i = 0; i < words; ++i) {
    if (i > 0) s += ' ';
    s += r.below(8) == 0 ? kSpecialWords[r.below(kSpecialWords.size())]
                         : kPlainWords[r.below(kPlainWords.size())];
  }
  return s;
}

// Writes one block and, by recursion, its children. Every value comes from the shared generator,
// so adding, removing or reordering a draw changes all the text that follows it.
void block(Writer& w, Random& r, int depth) {
  static const char* kTypes[] = {"hero", "richText", "teaser", "gallery", "cta", "columns"};
  w.beginObject();
  w.key("type").string(kTypes[r.below(6)]);
  w.key("id").string("blk-" + std::to_string(r.next() % 1000000));
  w.key("props").beginObject();
  w.key("heading").string(sentence(r, 3 + r.below(6)));
  // Rich text half of the time, as the editor stores it.
  std::string body = sentence(r, 20 + r.below(60));
  w.key("body").string(r.below(2) == 0 ? "<p>" + body + "</p>" : body);
  w.key("count").integer(static_cast<int64_t>(r.below(100000)));
  // At most two decimals, such as 1234 giving 12.34, whereas the weight below usually needs all
  // the digits of a double. The two exercise short and long number output.
  w.key("ratio").number(static_cast<double>(r.below(10000)) / 100.0);
  w.key("weight").number(r.unit());
  w.key("visible").boolean(r.below(2) == 0);
  w.key("image").beginObject();
  w.key("$ref").string("dam://asset/" + std::to_string(r.next() % 100000));
  w.key("alt").string(sentence(r, 4));
  w.key("focalPoint").beginArray().number(r.unit()).number(r.unit()).endArray();
  w.endObject();
  w.key("tags").beginArray();
  // The count is drawn once, in the loop's initialiser; drawing it in the condition would change
  // the limit on every pass. It may be 0, which leaves an empty array.
  for (size_t i = 0, n = r.below(5); i < n; ++i) w.string(sentence(r, 1));
  w.endArray();
  w.key("link").null();
  w.endObject();
  // Only depths 0 and 1 may have children, one time in three and one to three of them, so a
  // top-level block grows to at most 1 + 3 + 9 = 13 blocks.
  if (depth < 2 && r.below(3) == 0) {
    w.key("children").beginArray();
    for (size_t i = 0, n = 1 + r.below(3); i < n; ++i) block(w, r, depth + 1);
    w.endArray();
  }
  w.endObject();
}

// The target only sets the number of top-level blocks. The real size depends on the draws, so the
// caller has to check it.
std::string page(Random& r, size_t targetBytes) {
  Writer w({.indent = 2});
  w.beginObject();
  w.key("$type").string("page");
  w.key("title").string(sentence(r, 6));
  w.key("slug").string("/pages/section-" + std::to_string(r.below(100)) + "/page");
  w.key("seo").beginObject().key("description").string(sentence(r, 25)).key("noIndex")
      .boolean(false).endObject();
  w.key("regions").beginObject();
  static const char* kRegions[] = {"header", "main", "aside", "footer"};
  // About 2 KB of text per block, spread over the regions.
  size_t blocks = std::max<size_t>(2, targetBytes / 2100);
  for (size_t k = 0; k < 4; ++k) {
    w.key(kRegions[k]).beginArray();
    // Deals the blocks out in turn, block i going to region i % 4. With 6 blocks, header gets 0
    // and 4, main 1 and 5, aside 2 and footer 3; with 2 blocks the last two regions stay empty
    // arrays.
    for (size_t i = k; i < blocks; i += 4) block(w, r, 0);
    w.endArray();
  }
  w.endObject();
  w.key("version").integer(static_cast<int64_t>(r.below(1000)));
  w.endObject();
  return w.take();
}

// The three vectors run in parallel: entry i of each is the same page as text, as our value and as
// nlohmann's. The byte counts refer to the indented text.
struct Corpus {
  std::vector<std::string> docs;
  size_t bytes = 0;
  // Starts at the largest value so that the first page replaces it.
  size_t minBytes = SIZE_MAX;
  size_t maxBytes = 0;
  std::vector<Value> values;
  std::vector<nlohmann::json> nlohmannValues;
};

const Corpus& corpus() {
  // Built on the first call and then shared. The benchmarks call this before their timed loops, so
  // neither generating nor parsing the corpus here is counted in their times.
  static const Corpus c = [] {
    Corpus out;
    Random r(20261215);
    for (int i = 0; i < 64; ++i) {
      // Blocks vary in size (nested children), so aim again until the page is 5 to 50 KB.
      size_t target = 5000 + r.below(45000);
      std::string doc = page(r, target);
      while (doc.size() < 5000 || doc.size() > 50000) {
        // Scales the target by half as much again or down by a third: 6000 becomes 9000, and 45000
        // becomes 30000. The generator is not rewound, so each try is a new page, not the old one
        // made longer or shorter.
        target = doc.size() < 5000 ? target * 3 / 2 : target * 2 / 3;
        doc = page(r, target);
      }
      out.bytes += doc.size();
      out.minBytes = std::min(out.minBytes, doc.size());
      out.maxBytes = std::max(out.maxBytes, doc.size());
      out.values.push_back(*ozt::json::Parse(doc));
      out.nlohmannValues.push_back(nlohmann::json::parse(doc));
      // Moved last, because the sizes and both parses above still read the text.
      out.docs.push_back(std::move(doc));
    }
    return out;
  }();
  return c;
}

// One iteration parses the whole corpus, so the reported time is for 64 pages and not for one.
// Each result is also destroyed inside the loop, which makes freeing the tree part of the cost.
// The page counters are set only here, as the corpus is the same for every benchmark.
void BM_Parse_Ozt(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& doc : c.docs) {
      auto v = ozt::json::Parse(doc);
      // Makes the result count as used, so the compiler cannot drop the work that produced it.
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
  state.counters["docs"] = static_cast<double>(c.docs.size());
  state.counters["min_kb"] = static_cast<double>(c.minBytes) / 1024;
  state.counters["max_kb"] = static_cast<double>(c.maxBytes) / 1024;
}

void BM_Parse_Nlohmann(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& doc : c.docs) {
      auto v = nlohmann::json::parse(doc);
      benchmark::DoNotOptimize(v);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WriteCompact_Ozt(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.values) {
      std::string out = ozt::json::Write(v);
      benchmark::DoNotOptimize(out);
    }
  }
  // Counts the indented source text, not the shorter compact output. The rate is fit for comparing
  // the two libraries, but it is not the number of bytes written per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WriteCompact_Nlohmann(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.nlohmannValues) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WriteIndented_Ozt(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.values) {
      // The same indent that page() uses for the corpus.
      std::string out = ozt::json::Write(v, {.indent = 2});
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_WriteIndented_Nlohmann(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.nlohmannValues) {
      std::string out = v.dump(2);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// nlohmann has no canonical form; its compact dump of a parsed value (keys sorted by its
// std::map) is the nearest comparable work.
void BM_WriteCanonical_Ozt(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.values) {
      auto out = ozt::json::WriteCanonical(v);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// The same work as BM_WriteCompact_Nlohmann, repeated to stand beside our canonical writer. The
// keys were already sorted when the corpus was parsed, so no sorting is timed here.
void BM_WriteCanonical_Nlohmann(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& v : c.nlohmannValues) {
      std::string out = v.dump();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// The whole path of hashing a stored file: text in, canonical text out.
void BM_ParseCanonical_Ozt(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& doc : c.docs) {
      // The parsed value is a temporary that lives until the end of this statement, so building
      // and freeing it are both timed.
      auto out = ozt::json::WriteCanonical(*ozt::json::Parse(doc));
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_ParseCanonical_Nlohmann(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    for (const auto& doc : c.docs) {
      // Here the ordering of keys is timed too, since nlohmann places them in its sorted map while
      // parsing.
      std::string out = nlohmann::json::parse(doc).dump();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

// Each of our benchmarks is registered just before its nlohmann counterpart, so the two appear
// next to each other in the report.
BENCHMARK(BM_Parse_Ozt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Ozt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndented_Ozt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteIndented_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCanonical_Ozt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCanonical_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCanonical_Ozt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseCanonical_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
