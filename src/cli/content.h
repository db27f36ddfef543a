// The `content` command group: clone and push of content workspaces, and pull.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "cli/root.h"

namespace ozt::cmd {

// The group with clone, pull and push, in this order.
std::unique_ptr<Command> newContentGroup(rootOptions& options);

// `ozt content clone` and `ozt content push`.
std::unique_ptr<Command> newContentCloneCommand();
std::unique_ptr<Command> newContentPushCommand();

// `ozt content pull`.
std::unique_ptr<Command> newContentPullCommand(rootOptions& options);

// Reports progress of long work as one rewritten line on a terminal; says nothing when the
// stream is not one. finish() clears the line.
class ProgressLine {
 public:
  ProgressLine(IO& io, std::string label) : io_(io), label_(std::move(label)) {}
  ~ProgressLine() { finish(); }
  // "<label>: <done>/<total> <unit>".
  void update(size_t done, size_t total, std::string_view unit = "files");
  void finish();

 private:
  IO& io_;
  std::string label_;
  bool shown_ = false;
};

}  // namespace ozt::cmd
