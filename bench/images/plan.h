// The derivative plan of the comparison kit (make-jobs.sh): one tab-separated row per
// derivative with a header row; the columns this bench reads are src, srcW, srcH, aspect
// ("own" for the source's own ratio, else a ratio such as "16:9"), outW and outH.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace ozt::bench {

struct PlannedDerivative {
  std::string aspect;
  int width = 0;
  int height = 0;
};

struct PlannedSource {
  std::string path;  // relative paths are taken from the plan file's folder
  int width = 0;
  int height = 0;
  std::vector<PlannedDerivative> derivatives;
};

// Rows grouped by source, sources in order of first appearance.
Result<std::vector<PlannedSource>> ReadPlan(const std::string& planPath);

}  // namespace ozt::bench
