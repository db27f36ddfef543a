#include "cli/content.h"

#include <fmt/format.h>

namespace ozt::cmd {

void ProgressLine::update(size_t done, size_t total, std::string_view unit) {
  if (!io_.errIsTerminal) return;
  // The clear-to-end keeps a shorter line from showing the tail of a longer one.
  io_.err << fmt::format("\r{}: {}/{} {}\033[K", label_, done, total, unit) << std::flush;
  shown_ = true;
}

void ProgressLine::finish() {
  if (!shown_) return;
  io_.err << "\r\033[K" << std::flush;
  shown_ = false;
}

std::unique_ptr<Command> newContentGroup(rootOptions& options) {
  auto group = std::make_unique<Command>("content", "Manage local and remote content");
  group->add(newContentCloneCommand());
  group->add(newContentPullCommand(options));
  group->add(newContentPushCommand());
  return group;
}

}  // namespace ozt::cmd
