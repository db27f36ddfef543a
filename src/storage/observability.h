// The S3 client's telemetry: one span, two metric points and one log record per operation,
// under the "storage" tracer and meter of the process-wide providers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/log.h"
#include "platform/telemetry.h"

namespace ozt::storage {

struct StorageInstruments {
  telemetry::Histogram duration;
  telemetry::Counter count;
  telemetry::Counter errors;
  telemetry::Counter bytesRead;
  telemetry::Counter bytesWritten;
};

// Created once, when the first client is built; a failure ends the process.
const StorageInstruments& storageInstruments();

class Operation {
 public:
  // startOperation: the span "storage.<name>" with the common attributes and `attrs`.
  Operation(std::string name, std::string bucket, std::string backend, const telemetry::Attributes& attrs);

  // finishOperation: metrics, span status, the log record; `values` are the operation's own
  // log values. Returns `result` unchanged so call sites can `return op.finish(...)`.
  void finish(const std::optional<Error>& failure, const std::vector<log::Attr>& values);

  // The metric attributes of this operation ("storage.operation", "storage.backend").
  telemetry::Attributes metricAttrs() const;
  const std::string& backend() const { return backend_; }

 private:
  std::string name_;
  std::string bucket_;
  std::string backend_;
  telemetry::Span span_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace ozt::storage
