// The block props validator and the page rules built on it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/pagemodel.h"
#include "manifest/registry.h"
#include "platform/error.h"
#include "platform/json.h"
#include "platform/jsonschema/jsonschema.h"

namespace ozt::manifest {

// A finding about a block's props (Component set) or a page (Path set).
class ValidationError : public ErrorNode {
 public:
  ValidationError(std::string component, std::string path, std::string message,
                  std::optional<Error> cause)
      : Component(std::move(component)),
        Path(std::move(path)),
        Message(std::move(message)),
        Cause(std::move(cause)) {}

  std::string text() const override;
  std::vector<Error> causes() const override;
  const std::optional<Error>& Unwrap() const { return Cause; }

  std::string Component;
  std::string Path;
  std::string Message;
  std::optional<Error> Cause;
};

Error NewValidationError(std::string component, std::string path, std::string message,
                         std::optional<Error> cause = std::nullopt);

// The value rebuilt in the plain JSON model with numbers held as their exact decimal text.
Result<json::Value> normalizeJSONValue(const json::Value& value);

// Compiled prop schemas by component name; read-only once built, so it may be shared by
// threads.
class Validator {
 public:
  Validator() = default;

  // Nothing when the props satisfy the component's schema, else a ValidationError.
  Status ValidateBlockProps(std::string_view component, const json::Value& props) const;

  // The page's layout, required slots, render modes and every block's props; the first
  // problem as a ValidationError.
  Status ValidatePage(const PageDocument& page, const Registry& registry) const;
  Status ValidateRequiredSlots(const PageDocument& page, const LayoutEntry& layout) const;
  Status ValidateRenderModeConsistency(const std::map<std::string, ComponentEntry>& components,
                                       const PageDocument& page) const;

  bool HasComponent(std::string_view component) const {
    return schemas_.find(std::string(component)) != schemas_.end();
  }

 private:
  friend Result<Validator> NewValidator(const Registry& registry);
  std::map<std::string, jsonschema::Schema> schemas_;
};

// Compiles every component's prop schema; the first failure names the component.
Result<Validator> NewValidator(const Registry& registry);

}  // namespace ozt::manifest
