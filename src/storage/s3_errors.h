// Failures of the S3 service and their mapping to storage error kinds.
#pragma once

#include <optional>
#include <string>

#include "platform/error.h"

namespace ozt::storage {

// One failed S3 request: the API operation, the HTTP status (0 when no answer came), the
// service's error code and message when it sent them, or the transport failure as cause.
class ServiceError final : public ErrorNode {
 public:
  ServiceError(std::string api, int status, std::string code, std::string message, std::string requestID,
               std::optional<Error> cause = std::nullopt)
      : API(std::move(api)),
        StatusCode(status),
        Code(std::move(code)),
        Message(std::move(message)),
        RequestID(std::move(requestID)),
        Cause(std::move(cause)) {}

  std::string text() const override;
  std::vector<Error> causes() const override;

  const std::string API;
  const int StatusCode;
  const std::string Code;
  const std::string Message;
  const std::string RequestID;
  const std::optional<Error> Cause;
};

Error NewServiceError(std::string api, int status, std::string code, std::string message, std::string requestID);
Error NewTransportError(std::string api, Error cause);

// The storage error for a failed service call of operation `op` ("storage.GetObject"),
// chosen by the service's error code, else by the HTTP status; the service error is kept
// as its cause.
Error mapError(std::string_view op, const Error& err);

}  // namespace ozt::storage
