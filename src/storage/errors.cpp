/*
 * Builds the storage errors and searches chains of causes for a given kind. The small constructors
 * all end in New or Wrap, which put an Error node into a shared pointer held by the general error
 * type. Both matches and IsKind rest on the same recursive search, so they agree on what belongs
 * to a kind.
 */
#include "storage/errors.h"

#include <fmt/format.h>

namespace ozt::errors {

// Calls text() on the cause, so a nested chain prints from the outermost error inwards.
std::string Error::text() const {
  if (Cause) {
    if (!Op.empty()) return fmt::format("{}: {}: {}", Op, Message, Cause->text());
    return fmt::format("{}: {}", Message, Cause->text());
  }
  if (!Op.empty()) return fmt::format("{}: {}", Op, Message);
  return Message;
}

std::vector<ozt::Error> Error::causes() const {
  if (Cause) return {*Cause};
  return {};
}

namespace {

// Depth first, starting with the node itself. Nodes of other types fail the cast, yet their causes
// are still searched.
bool chainHoldsKind(const ozt::ErrorNode& node, std::string_view kind) {
  if (auto* typed = dynamic_cast<const Error*>(&node); typed && typed->Kind == kind) return true;
  for (const ozt::Error& cause : node.causes()) {
    if (chainHoldsKind(cause.node(), kind)) return true;
  }
  return false;
}

}  // namespace

// Searches the target's chain for this error's kind, not the other way round.
bool Error::matches(const ozt::ErrorNode& target) const { return chainHoldsKind(target, Kind); }

const ozt::Error& ErrNotFound() {
  // Built on the first call and shared from then on, so the returned reference stays valid.
  static const ozt::Error err = New(KindNotFound, "", "not found");
  return err;
}

const ozt::Error& ErrConflict() {
  static const ozt::Error err = New(KindConflict, "", "conflict");
  return err;
}

ozt::Error New(std::string_view kind, std::string op, std::string message, json::Object details) {
  return ozt::Error(std::make_shared<Error>(std::string(kind), std::move(op), std::move(message),
                                            std::move(details)));
}

ozt::Error NotFoundErr(std::string op, std::string message) {
  return New(KindNotFound, std::move(op), std::move(message));
}
ozt::Error ConflictErr(std::string op, std::string message) {
  return New(KindConflict, std::move(op), std::move(message));
}
ozt::Error NotModifiedErr(std::string op, std::string message) {
  return New(KindNotModified, std::move(op), std::move(message));
}
ozt::Error ValidationErr(std::string op, std::string message) {
  return New(KindValidation, std::move(op), std::move(message));
}

ozt::Error Wrap(std::string_view kind, std::string op, std::string message, ozt::Error cause) {
  // The empty details only fill the position before the cause.
  return ozt::Error(std::make_shared<Error>(std::string(kind), std::move(op), std::move(message),
                                            json::Object{}, std::move(cause)));
}

ozt::Error InternalWrap(std::string op, std::string message, ozt::Error cause) {
  return Wrap(KindInternal, std::move(op), std::move(message), std::move(cause));
}

bool IsKind(const ozt::Error& err, std::string_view kind) { return chainHoldsKind(err.node(), kind); }

// The pointer refers to a node in err's chain and gives the caller no ownership.
const Error* AsError(const ozt::Error& err) { return ozt::As<Error>(err); }

}  // namespace ozt::errors
