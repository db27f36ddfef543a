/*
 * Describes failed S3 calls and sorts them into the storage error kinds. A ServiceError holds
 * either the service's answer (status, code, message, request ID) or, for a transport failure, the
 * underlying cause with status 0. mapError looks for one inside the error it is given, tries the
 * code and then the status, and wraps the original error, so its details stay reachable under the
 * new kind.
 */
#include "storage/s3_errors.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/server_text.h"
#include "storage/errors.h"

namespace ozt::storage {

std::string ServiceError::text() const {
  // A cause replaces the whole status report, since a transport failure has no status, code or
  // message to show.
  if (Cause) return fmt::format("s3 {}: {}", API, Cause->text());
  std::string out = fmt::format("s3 {}: status {}", API, StatusCode);
  if (auto reason = http::StatusText(StatusCode); !reason.empty()) out += fmt::format(" {}", reason);
  // The service's own words, escaped and cut: they reach the terminal.
  if (!RequestID.empty()) out += fmt::format(", request id {}", ServerText(RequestID, 256));
  if (!Code.empty()) out += fmt::format(", api error {}", ServerText(Code, 256));
  if (!Message.empty()) out += fmt::format(": {}", ServerText(Message));
  return out;
}

std::vector<Error> ServiceError::causes() const {
  if (Cause) return {*Cause};
  return {};
}

Error NewServiceError(std::string api, int status, std::string code, std::string message, std::string requestID) {
  return Error(std::make_shared<ServiceError>(std::move(api), status, std::move(code), std::move(message),
                                              std::move(requestID)));
}

// Status 0 and the empty code make mapError pass over both tables, so a transport failure ends up
// as an internal error wrapping this one.
Error NewTransportError(std::string api, Error cause) {
  return Error(std::make_shared<ServiceError>(std::move(api), 0, "", "", "", std::move(cause)));
}

// The code wins over the status because it is more specific. With code "PreconditionFailed" and
// status 412 the message is "object storage conflict"; with status 412 and no code it is "object
// storage precondition failed". Both have the conflict kind. A code absent from the table falls
// through to the status, so an unlisted code with 416 still becomes a validation error.
Error mapError(std::string_view op, const Error& err) {
  struct CodeKind {
    std::string_view code;
    std::string_view kind;
    std::string_view message;
  };
  static constexpr std::array<CodeKind, 15> kByCode{{
      {"NotFound", errors::KindNotFound, "object storage resource not found"},
      {"NoSuchKey", errors::KindNotFound, "object storage resource not found"},
      {"NoSuchBucket", errors::KindNotFound, "object storage resource not found"},
      {"NoSuchUpload", errors::KindNotFound, "object storage resource not found"},
      {"NotFoundException", errors::KindNotFound, "object storage resource not found"},
      {"Forbidden", errors::KindForbidden, "object storage access denied"},
      {"AccessDenied", errors::KindForbidden, "object storage access denied"},
      {"NotModified", errors::KindNotModified, "object storage resource not modified"},
      {"Conflict", errors::KindConflict, "object storage conflict"},
      {"OperationAborted", errors::KindConflict, "object storage conflict"},
      {"PreconditionFailed", errors::KindConflict, "object storage conflict"},
      {"BucketAlreadyExists", errors::KindConflict, "object storage conflict"},
      {"BucketAlreadyOwnedByYou", errors::KindConflict, "object storage conflict"},
      {"ConditionalRequestConflict", errors::KindConflict, "object storage conflict"},
      {"", "", ""},
  }};
  struct StatusKind {
    int status;
    std::string_view kind;
    std::string_view message;
  };
  static constexpr std::array<StatusKind, 6> kByStatus{{
      {304, errors::KindNotModified, "object storage resource not modified"},
      {403, errors::KindForbidden, "object storage access denied"},
      {404, errors::KindNotFound, "object storage resource not found"},
      {409, errors::KindConflict, "object storage conflict"},
      {412, errors::KindConflict, "object storage precondition failed"},
      {416, errors::KindValidation, "object storage range is not satisfiable"},
  }};
  std::string opName(op);
  if (const auto* service = As<ServiceError>(err)) {
    if (!service->Code.empty()) {
      for (const auto& entry : kByCode) {
        // The table's last row is blank, and this test keeps it from ever matching. Codes are
        // compared exactly, including case.
        if (!entry.code.empty() && entry.code == service->Code) {
          return errors::Wrap(entry.kind, opName, std::string(entry.message), err);
        }
      }
    }
    if (service->StatusCode != 0) {
      for (const auto& entry : kByStatus) {
        if (entry.status == service->StatusCode) {
          return errors::Wrap(entry.kind, opName, std::string(entry.message), err);
        }
      }
    }
  }
  // Reached by errors that hold no ServiceError, by transport failures, and by answers in neither
  // table, such as a 500 with an unlisted code.
  return errors::InternalWrap(opName, "internal error", err);
}

}  // namespace ozt::storage
