/*
 * Turns a tab-separated plan into a list of sources, each carrying its derivatives. ReadPlan takes
 * the column positions from the first non-blank line, then looks up the fields of later rows by
 * name and checks them. Rows with the same path are gathered under one source, and an invalid row
 * ends the read with an error naming its line.
 */
#include "plan.h"

#include <charconv>
#include <filesystem>
#include <map>

#include "platform/fs.h"

namespace ozt::bench {

namespace {

// Empty fields are kept so positions stay in step with the header: two tabs in a row give an empty
// field between them.
std::vector<std::string> splitTabs(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.emplace_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The whole text must be a number of at least 1: "640" passes, while "0", "640px" and an empty
// field fail.
bool parseSide(const std::string& text, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out >= 1;
}

}  // namespace

Result<std::vector<PlannedSource>> ReadPlan(const std::string& planPath) {
  auto text = fs::ReadFile(planPath);
  if (!text) return Fail(text.error());
  std::filesystem::path base = std::filesystem::path(planPath).parent_path();
  std::vector<PlannedSource> sources;
  std::map<std::string, size_t> bySource;
  std::map<std::string, size_t> column;
  std::string_view rest = *text;
  for (int lineNo = 1; !rest.empty(); ++lineNo) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto fields = splitTabs(line);
    if (column.empty()) {
      for (size_t i = 0; i < fields.size(); ++i) column[fields[i]] = i;
      for (const char* name : {"src", "srcW", "srcH", "aspect", "outW", "outH"}) {
        if (!column.contains(name)) return Fail(Errorf("{}: no column {}", planPath, name));
      }
      continue;
    }
    auto field = [&](const char* name) -> const std::string& {
      static const std::string empty;
      size_t i = column.at(name);
      // A short row reads as empty here; for a size or the aspect, the checks below then reject
      // it.
      return i < fields.size() ? fields[i] : empty;
    };
    PlannedDerivative d;
    d.aspect = field("aspect");
    int sw = 0, sh = 0;
    if (!parseSide(field("srcW"), &sw) || !parseSide(field("srcH"), &sh) ||
        !parseSide(field("outW"), &d.width) || !parseSide(field("outH"), &d.height) ||
        d.aspect.empty()) {
      return Fail(Errorf("{}:{}: invalid row", planPath, lineNo));
    }
    std::filesystem::path src = field("src");
    if (src.is_relative()) src = base / src;
    // The map holds indexes, not pointers, because push_back may move the sources. A known path
    // keeps its old index.
    auto [it, added] = bySource.emplace(src.string(), sources.size());
    if (added) sources.push_back(PlannedSource{src.string(), sw, sh, {}});
    sources[it->second].derivatives.push_back(std::move(d));
  }
  if (sources.empty()) return Fail(Errorf("{}: no derivatives", planPath));
  return sources;
}

}  // namespace ozt::bench
