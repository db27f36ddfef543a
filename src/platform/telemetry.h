// The process-wide meter and tracer, looked up by name.
//
// Instruments and spans cost almost nothing until something listens: with no Recorder
// installed every Add, Record and span end is dropped. Tests (and, later, an exporter)
// install a Recorder to see the spans as they end and every metric point as it happens.
// The layer is deliberately small: integer counters and histograms, spans with attributes,
// an error status and recorded errors; no sampling, no context propagation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace ozt::telemetry {

using AttrValue = std::variant<std::string, int64_t, bool>;
using Attributes = std::vector<std::pair<std::string, AttrValue>>;

// The attribute's value as text ("" when absent), for tests and log lines.
std::string AttrText(const Attributes& attrs, std::string_view name);
bool HasAttr(const Attributes& attrs, std::string_view name);

enum class InstrumentKind { Counter, Histogram };

struct InstrumentInfo {
  std::string meter;
  std::string name;
  InstrumentKind kind = InstrumentKind::Counter;
  std::string description;
  std::string unit;
};

struct MetricPoint {
  std::string meter;
  std::string instrument;
  int64_t value = 0;
  Attributes attributes;
};

struct SpanRecord {
  std::string tracer;
  std::string name;
  Attributes attributes;
  std::vector<std::string> errors;  // texts of recorded errors
  bool statusError = false;
  std::string statusMessage;
  std::chrono::steady_clock::duration duration{};
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  virtual void OnInstrument(const InstrumentInfo& info) = 0;
  virtual void OnMetric(const MetricPoint& point) = 0;
  virtual void OnSpanEnd(const SpanRecord& span) = 0;
};

// Keeps everything it is told, for tests.
class MemoryRecorder final : public Recorder {
 public:
  void OnInstrument(const InstrumentInfo& info) override;
  void OnMetric(const MetricPoint& point) override;
  void OnSpanEnd(const SpanRecord& span) override;

  std::vector<InstrumentInfo> Instruments() const;
  std::vector<MetricPoint> Metrics() const;
  std::vector<SpanRecord> Spans() const;
  // Sum of the points of one instrument.
  int64_t Sum(std::string_view instrument) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::vector<InstrumentInfo> instruments_;
  std::vector<MetricPoint> metrics_;
  std::vector<SpanRecord> spans_;
};

// Installs (or with nullptr removes) the process's recorder. Instruments created before a
// recorder was installed are announced to it when it arrives.
void SetRecorder(std::shared_ptr<Recorder> recorder);

class Counter {
 public:
  Counter() = default;
  void Add(int64_t value, const Attributes& attrs = {}) const;

 private:
  friend class Meter;
  Counter(std::string meter, std::string name) : meter_(std::move(meter)), name_(std::move(name)) {}
  std::string meter_;
  std::string name_;
};

class Histogram {
 public:
  Histogram() = default;
  void Record(int64_t value, const Attributes& attrs = {}) const;

 private:
  friend class Meter;
  Histogram(std::string meter, std::string name) : meter_(std::move(meter)), name_(std::move(name)) {}
  std::string meter_;
  std::string name_;
};

class Meter {
 public:
  explicit Meter(std::string name) : name_(std::move(name)) {}
  // Fails when the name is not a valid instrument name (letters first, then letters,
  // digits, "_", ".", "-" or "/", at most 255 characters).
  Result<Counter> Int64Counter(std::string_view name, std::string_view description,
                               std::string_view unit = "") const;
  Result<Histogram> Int64Histogram(std::string_view name, std::string_view description,
                                   std::string_view unit = "") const;

 private:
  std::string name_;
};

class Span {
 public:
  Span() = default;
  Span(Span&&) noexcept = default;
  Span& operator=(Span&&) noexcept = default;
  ~Span() { End(); }

  void SetAttributes(const Attributes& attrs);
  void RecordError(const Error& err);
  void SetStatusError(std::string message);
  // Ends the span once; later calls do nothing.
  void End();

 private:
  friend class Tracer;
  std::unique_ptr<SpanRecord> record_;
  std::chrono::steady_clock::time_point start_{};
};

class Tracer {
 public:
  explicit Tracer(std::string name) : name_(std::move(name)) {}
  Span Start(std::string name, Attributes attrs = {}) const;

 private:
  std::string name_;
};

// The process-wide providers: the meter and tracer of a given name.
Meter GetMeter(std::string_view name);
Tracer GetTracer(std::string_view name);

}  // namespace ozt::telemetry
