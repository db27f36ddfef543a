/*
 * Records the telemetry of storage operations through instruments shared by the whole process.
 * Constructing an Operation opens its span and then starts its clock; finish takes the elapsed
 * time, adds the metric points, writes one log record and ends the span. Call finish once per
 * Operation, since a second call would count it again. The byte counters are created here, but
 * finish does not touch them.
 */
#include "storage/observability.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/context.h"

namespace ozt::storage {

namespace {

template <typename T>
T mustCreate(Result<T> created, std::string_view name) {
  if (!created) {
    std::fprintf(stderr, "storage: registering %s metric: %s\n", std::string(name).c_str(),
                 created.error().text().c_str());
    std::exit(1);
  }
  return std::move(*created);
}

}  // namespace

const StorageInstruments& storageInstruments() {
  // A function-local static is initialised once, even when several threads arrive together; later
  // calls return the same instruments.
  static const StorageInstruments instruments = [] {
    telemetry::Meter meter = telemetry::GetMeter("storage");
    StorageInstruments s;
    s.duration = mustCreate(
        meter.Int64Histogram("storage.operation.duration", "Object storage operation duration", "ms"),
        "storage.operation.duration");
    s.count = mustCreate(meter.Int64Counter("storage.operation.count", "Object storage operation count"),
                         "storage.operation.count");
    s.errors = mustCreate(meter.Int64Counter("storage.operation.errors", "Object storage operation error count"),
                          "storage.operation.errors");
    s.bytesRead = mustCreate(meter.Int64Counter("storage.bytes.read", "Object storage bytes read", "By"),
                             "storage.bytes.read");
    s.bytesWritten = mustCreate(meter.Int64Counter("storage.bytes.written", "Object storage bytes written", "By"),
                                "storage.bytes.written");
    return s;
  }();
  return instruments;
}

Operation::Operation(std::string name, std::string bucket, std::string backend, const telemetry::Attributes& attrs)
    : name_(std::move(name)), bucket_(std::move(bucket)), backend_(std::move(backend)) {
  telemetry::Attributes all{{"storage.operation", name_}, {"storage.bucket", bucket_}, {"storage.backend", backend_}};
  // The operation's own attributes follow the three common ones and go to the span only, not to
  // the metrics.
  all.insert(all.end(), attrs.begin(), attrs.end());
  span_ = telemetry::GetTracer("storage").Start("storage." + name_, std::move(all));
  start_ = std::chrono::steady_clock::now();
}

// The bucket is left out here, so metric points are not split by bucket; the span and the log
// record still carry it.
telemetry::Attributes Operation::metricAttrs() const {
  return {{"storage.operation", name_}, {"storage.backend", backend_}};
}

void Operation::finish(const std::optional<Error>& failure, const std::vector<log::Attr>& values) {
  // The cast drops the fraction: 1.9 ms is recorded as 1, and anything under a millisecond as 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  const StorageInstruments& instruments = storageInstruments();
  instruments.count.Add(1, metricAttrs());
  instruments.duration.Record(ms, metricAttrs());
  std::vector<log::Attr> all{{"operation", name_}, {"bucket", bucket_}, {"backend", backend_},
                             {"duration_ms", std::to_string(ms)}};
  all.insert(all.end(), values.begin(), values.end());
  // Cancellation must be tested before the general failure branch. Otherwise a cancelled call
  // would raise the error counter and log at error level; as it is, it adds only to the count and
  // the duration.
  if (failure && Is(*failure, ErrCanceled())) {
    // Abandoned by its caller (Ctrl-C, or a cache that turned itself off): not a failure of
    // the store, and not worth an error line each.
    span_.SetStatusError(failure->text());
    all.emplace_back("error", failure->text());
    log::Default().Debug("object storage operation canceled", all);
  } else if (failure) {
    span_.RecordError(*failure);
    span_.SetStatusError(failure->text());
    instruments.errors.Add(1, metricAttrs());
    all.emplace_back("error", failure->text());
    log::Default().Error("object storage operation failed", all);
  } else {
    log::Default().Debug("object storage operation completed", all);
  }
  span_.End();
}

}  // namespace ozt::storage
