// ContentValidator: the check the content build runs on every block's props. The block
// props validator of the site registry implements it.
#pragma once

#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace ozt::contentbuild {

class ContentValidator {
 public:
  virtual ~ContentValidator() = default;
  // `props` is the block's "props" value (null when absent). The error's text describes
  // the problems found.
  virtual Status ValidateBlockProps(std::string_view component, const json::Value& props) = 0;
};

}  // namespace ozt::contentbuild
