/*
 * Draws the progress line that long content commands rewrite in place, and builds the group that
 * holds those commands. Counts and wait notices take the mutex and then call show(), which does
 * not lock and so needs it already held. Erasing the line resets the shown state.
 */
#include "cli/content.h"

#include <fmt/format.h>

namespace ozt::cmd {

void ProgressLine::update(size_t done, size_t total, std::string_view unit) {
  if (!io_.errIsTerminal) return;
  std::lock_guard lock(mu_);
  last_ = fmt::format("{}/{} {}", done, total, unit);
  show(last_);
}

void ProgressLine::waiting(std::chrono::milliseconds wait) {
  if (!io_.errIsTerminal) return;
  std::lock_guard lock(mu_);
  std::string note =
      fmt::format("waiting {:.1f} s: the server limited the rate", wait.count() / 1000.0);
  // last_ stays without the note, so repeated waits replace the notice instead of piling up.
  show(last_.empty() ? note : last_ + ", " + note);
}

void ProgressLine::show(const std::string& text) {
  // The clear-to-end keeps a shorter line from showing the tail of a longer one.
  io_.err << fmt::format("\r{}: {}\033[K", label_, text) << std::flush;
  shown_ = true;
}

void ProgressLine::finish() {
  std::lock_guard lock(mu_);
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
