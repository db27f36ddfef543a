#include "cli/load_config.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ozt::cmd {

Result<config::Config> loadConfig(const rootOptions& options) {
  std::string start = options.siteDir;
  if (start.empty()) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
      return Fail(Errorf("get cwd: {}", NewError(std::strerror(errno))));
    }
    start = buf;
  }
  auto cfg = config::Load(start);
  if (!cfg) return Fail(cfg.error());
  // The file must name a domain of its own: Load validated before this override.
  if (!options.domain.empty()) cfg->Domain = options.domain;
  cfg->NormalizePaths();
  if (auto st = cfg->Validate(); !st) return Fail(st.error());
  return cfg;
}

}  // namespace ozt::cmd
