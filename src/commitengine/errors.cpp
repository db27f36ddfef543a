/*
 * Builds errors that carry a code and tests for them: engineError and EngineCode wrap an
 * EngineError in an Error, and IsCode looks for a code in an error and its causes.
 */
#include "commitengine/errors.h"

#include <fmt/format.h>

namespace ozt::commitengine {

std::string EngineError::text() const {
  if (Message.empty()) return Code;
  return fmt::format("{}: {}", Code, Message);
}

bool EngineError::matches(const ErrorNode& target) const {
  auto* other = dynamic_cast<const EngineError*>(&target);
  return other != nullptr && other->Code == Code;
}

Error engineError(std::string_view code, std::string message) {
  return Error(std::make_shared<EngineError>(code, std::move(message), code == CodeRefCASConflict));
}

Error EngineCode(std::string_view code) { return Error(std::make_shared<EngineError>(code, "")); }

bool IsCode(const Error& err, std::string_view code) {
  // A node of another type gives a null cast and falls through to its causes, which are searched
  // depth first.
  if (auto* typed = dynamic_cast<const EngineError*>(&err.node()); typed && typed->Code == code) {
    return true;
  }
  for (const Error& cause : err.causes()) {
    if (IsCode(cause, code)) return true;
  }
  return false;
}

}  // namespace ozt::commitengine
