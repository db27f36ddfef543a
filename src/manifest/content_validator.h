// The block props validator as the content build's ContentValidator.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "contentbuild/content_validator.h"
#include "manifest/validate.h"

namespace ozt::manifest {

// Holds the Validator by value and forwards each call with the component name and props unchanged,
// so the Status the caller gets is the validator's own.
class BlockPropsValidator final : public contentbuild::ContentValidator {
 public:
  explicit BlockPropsValidator(Validator validator) : validator_(std::move(validator)) {}
  Status ValidateBlockProps(std::string_view component, const json::Value& props) override {
    return validator_.ValidateBlockProps(component, props);
  }
  const Validator& validator() const { return validator_; }

 private:
  Validator validator_;
};

// Moves the validator into the new object and hands it over as the base interface, so a caller
// that still needs validator() has to build a BlockPropsValidator itself.
inline std::unique_ptr<contentbuild::ContentValidator> NewContentValidator(Validator validator) {
  return std::make_unique<BlockPropsValidator>(std::move(validator));
}

}  // namespace ozt::manifest
