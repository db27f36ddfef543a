/*
 * Passes metric points, instrument announcements and finished spans to one process-wide recorder,
 * kept behind a mutex together with the list of instruments made so far. A meter puts an
 * instrument on that list and hands back a counter or histogram that holds two names and no
 * recorder. A point looks the recorder up at the moment it is emitted, so counters made before a
 * recorder was installed report to it too. A span decides at its start whether it records, and
 * goes at its end to the recorder installed by then. The registry's mutex is released before a
 * recorder is called.
 */
#include "platform/telemetry.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace ozt::telemetry {

namespace {

// The mutex guards both other fields. The list is append-only: an instrument registered twice
// stands in it twice and is announced twice.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<Recorder> recorder;
  std::vector<InstrumentInfo> instruments;
};

// Built on first use, so an instrument created by a static initialiser in another source file
// still finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

// Readers take a copy of the pointer so that a recorder swapped out meanwhile stays alive
// until they are done with it.
std::shared_ptr<Recorder> currentRecorder() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.recorder;
}

bool validInstrumentName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  // The casts to unsigned char are needed because passing a negative char to these functions is
  // undefined. "http.requests/total" passes; "_total" and "9xx" fail here on their first
  // character.
  if (!std::isalpha(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '/';
  });
}

Status registerInstrument(InstrumentInfo info) {
  if (!validInstrumentName(info.name)) {
    return Fail(NewError(fmt::format("invalid instrument name {}", Quote(info.name))));
  }
  std::shared_ptr<Recorder> recorder;
  {
    // The append and the read of the recorder share one lock, as do the swap and the list copy in
    // SetRecorder. An instrument is therefore either in the copied list or sees the new recorder,
    // and is neither missed nor announced twice by a race between the two.
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.instruments.push_back(info);
    recorder = r.recorder;
  }
  if (recorder) recorder->OnInstrument(info);
  return {};
}

void emit(const std::string& meter, const std::string& name, int64_t value, const Attributes& attrs) {
  // A default-constructed Counter or Histogram has an empty name, and its points are dropped here.
  // Names that came through a Meter were checked and are not empty.
  if (name.empty()) return;
  auto recorder = currentRecorder();
  if (!recorder) return;
  recorder->OnMetric(MetricPoint{meter, name, value, attrs});
}

}  // namespace

std::string AttrText(const Attributes& attrs, std::string_view name) {
  // With a repeated key the first value wins. An integer 5 gives "5"; an attribute holding ""
  // looks like an absent one, which HasAttr can tell apart.
  for (const auto& [key, value] : attrs) {
    if (key != name) continue;
    if (auto* s = std::get_if<std::string>(&value)) return *s;
    if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    return std::get<bool>(value) ? "true" : "false";
  }
  return "";
}

bool HasAttr(const Attributes& attrs, std::string_view name) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
}

void MemoryRecorder::OnInstrument(const InstrumentInfo& info) {
  std::lock_guard lock(mutex_);
  instruments_.push_back(info);
}
void MemoryRecorder::OnMetric(const MetricPoint& point) {
  std::lock_guard lock(mutex_);
  metrics_.push_back(point);
}
void MemoryRecorder::OnSpanEnd(const SpanRecord& span) {
  std::lock_guard lock(mutex_);
  spans_.push_back(span);
}
std::vector<InstrumentInfo> MemoryRecorder::Instruments() const {
  std::lock_guard lock(mutex_);
  // Returned as a copy made under the lock, so the caller can go through it while other threads
  // record.
  return instruments_;
}
std::vector<MetricPoint> MemoryRecorder::Metrics() const {
  std::lock_guard lock(mutex_);
  return metrics_;
}
std::vector<SpanRecord> MemoryRecorder::Spans() const {
  std::lock_guard lock(mutex_);
  return spans_;
}
int64_t MemoryRecorder::Sum(std::string_view instrument) const {
  std::lock_guard lock(mutex_);
  int64_t sum = 0;
  for (const auto& p : metrics_) {
    if (p.instrument == instrument) sum += p.value;
  }
  return sum;
}
void MemoryRecorder::Clear() {
  std::lock_guard lock(mutex_);
  // Instruments stay, since they are announced at creation or installation and would not come
  // again.
  metrics_.clear();
  spans_.clear();
}

void SetRecorder(std::shared_ptr<Recorder> recorder) {
  std::vector<InstrumentInfo> known;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.recorder = recorder;
    known = r.instruments;
  }
  // The recorder is already installed here, so points from other threads may reach it before these
  // announcements do.
  if (recorder) {
    for (const auto& info : known) recorder->OnInstrument(info);
  }
}

void Counter::Add(int64_t value, const Attributes& attrs) const { emit(meter_, name_, value, attrs); }
void Histogram::Record(int64_t value, const Attributes& attrs) const { emit(meter_, name_, value, attrs); }

Result<Counter> Meter::Int64Counter(std::string_view name, std::string_view description,
                                    std::string_view unit) const {
  auto ok = registerInstrument(
      InstrumentInfo{name_, std::string(name), InstrumentKind::Counter, std::string(description), std::string(unit)});
  if (!ok) return Fail(ok.error());
  return Counter(name_, std::string(name));
}

Result<Histogram> Meter::Int64Histogram(std::string_view name, std::string_view description,
                                        std::string_view unit) const {
  auto ok = registerInstrument(InstrumentInfo{name_, std::string(name), InstrumentKind::Histogram,
                                              std::string(description), std::string(unit)});
  if (!ok) return Fail(ok.error());
  return Histogram(name_, std::string(name));
}

void Span::SetAttributes(const Attributes& attrs) {
  // The record is null when no recorder listened at the start, after End, and in a moved-from
  // span.
  if (!record_) return;
  record_->attributes.insert(record_->attributes.end(), attrs.begin(), attrs.end());
}

void Span::RecordError(const Error& err) {
  if (record_) record_->errors.push_back(err.text());
}

void Span::SetStatusError(std::string message) {
  if (!record_) return;
  record_->statusError = true;
  record_->statusMessage = std::move(message);
}

void Span::End() {
  if (!record_) return;
  // Taking the record out first marks the span as ended, so the End call in the destructor does
  // nothing after an explicit one.
  std::unique_ptr<SpanRecord> record = std::move(record_);
  record->duration = std::chrono::steady_clock::now() - start_;
  if (auto recorder = currentRecorder()) recorder->OnSpanEnd(*record);
}

Span Tracer::Start(std::string name, Attributes attrs) const {
  Span span;
  // Without a listener there is nothing to keep.
  if (!currentRecorder()) return span;
  span.record_ = std::make_unique<SpanRecord>();
  span.record_->tracer = name_;
  span.record_->name = std::move(name);
  span.record_->attributes = std::move(attrs);
  span.start_ = std::chrono::steady_clock::now();
  return span;
}

Meter GetMeter(std::string_view name) { return Meter(std::string(name)); }
Tracer GetTracer(std::string_view name) { return Tracer(std::string(name)); }

}  // namespace ozt::telemetry
