// The structured error of the object storage: a kind every caller can test, the operation
// that failed ("storage.FSStore.GetObject"), a short message, optional details and an
// optional cause. Matching is by kind only, so
//   Is(err, errors::ErrNotFound())
// holds for every "not-found" error anywhere along err's chain of causes, whatever its
// operation or message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::errors {

using Kind = std::string;

inline constexpr std::string_view KindNotFound = "not-found";
inline constexpr std::string_view KindConflict = "conflict";
inline constexpr std::string_view KindNotModified = "not-modified";
inline constexpr std::string_view KindValidation = "validation";
inline constexpr std::string_view KindForbidden = "forbidden";
inline constexpr std::string_view KindInternal = "internal";

class Error final : public ozt::ErrorNode {
 public:
  Error(errors::Kind kind, std::string op, std::string message, json::Object details = {},
        std::optional<ozt::Error> cause = std::nullopt)
      : Kind(std::move(kind)),
        Op(std::move(op)),
        Message(std::move(message)),
        Details(std::move(details)),
        Cause(std::move(cause)) {}

  // "Op: Message: Cause", leaving out the parts that are empty or absent.
  std::string text() const override;
  std::vector<ozt::Error> causes() const override;
  // Same kind as the target, or as any error along the target's own chain.
  bool matches(const ozt::ErrorNode& target) const override;

  const errors::Kind Kind;
  const std::string Op;
  const std::string Message;
  const json::Object Details;  // not part of the text
  const std::optional<ozt::Error> Cause;
};

// Shared targets for Is: kind "not-found", message "not found"; kind "conflict", message
// "conflict".
const ozt::Error& ErrNotFound();
const ozt::Error& ErrConflict();

ozt::Error New(std::string_view kind, std::string op, std::string message,
               json::Object details = {});
ozt::Error NotFoundErr(std::string op, std::string message);
ozt::Error ConflictErr(std::string op, std::string message);
ozt::Error NotModifiedErr(std::string op, std::string message);
ozt::Error ValidationErr(std::string op, std::string message);
// An error of `kind` that wraps `cause`.
ozt::Error Wrap(std::string_view kind, std::string op, std::string message, ozt::Error cause);
// Kind "internal" wrapping `cause`.
ozt::Error InternalWrap(std::string op, std::string message, ozt::Error cause);

// Whether err's chain holds an errors::Error of this kind.
bool IsKind(const ozt::Error& err, std::string_view kind);

// The first errors::Error along err's chain, or nullptr.
const Error* AsError(const ozt::Error& err);

}  // namespace ozt::errors
