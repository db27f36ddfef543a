// The repository engine's error: a code callers test (Is(err, EngineCode(CodeNotFound)) or
// As<EngineError>), a message, and for ref conflicts the heads and conflicting paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace ozt::commitengine {

using Code = std::string;

inline constexpr std::string_view CodeNotFound = "NOT_FOUND";
inline constexpr std::string_view CodeDeltaPreconditionFailed = "DELTA_PRECONDITION_FAILED";
inline constexpr std::string_view CodeIntegrityError = "INTEGRITY_ERROR";
inline constexpr std::string_view CodeAlreadyExists = "ALREADY_EXISTS";
inline constexpr std::string_view CodeRefCASConflict = "REF_CAS_CONFLICT";
inline constexpr std::string_view CodeInvalidRef = "INVALID_REF";
inline constexpr std::string_view CodeInvalidPath = "INVALID_PATH";

// One path that differs between base, source and target; empty hashes are left out of its
// JSON form.
struct Conflict {
  std::string Path;
  std::string BaseHash;
  std::string SourceHash;
  std::string TargetHash;
  bool operator==(const Conflict&) const = default;
};

class EngineError final : public ErrorNode {
 public:
  EngineError(std::string_view code, std::string message, bool retryable = false)
      : Code(code), Message(std::move(message)), Retryable(retryable) {}

  // "CODE: message", or the code alone when the message is empty.
  std::string text() const override;
  // Matches another EngineError with the same code.
  bool matches(const ErrorNode& target) const override;

  commitengine::Code Code;
  std::string Message;
  bool Retryable = false;
  std::string CurrentHead;
  std::string ExpectedHead;
  std::vector<Conflict> Conflicts;
};

// An EngineError with the code's standard retryability (only REF_CAS_CONFLICT retries).
Error engineError(std::string_view code, std::string message);

// A target for Is that matches every EngineError of this code.
Error EngineCode(std::string_view code);

// Whether err's chain holds an EngineError with this code.
bool IsCode(const Error& err, std::string_view code);

}  // namespace ozt::commitengine
