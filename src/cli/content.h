// The `content` command group: clone and push of content workspaces, and pull.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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
// stream is not one. finish() clears the line. Safe to call from several threads.
class ProgressLine {
 public:
  ProgressLine(IO& io, std::string label) : io_(io), label_(std::move(label)) {}
  ~ProgressLine() { finish(); }
  // "<label>: <done>/<total> <unit>".
  void update(size_t done, size_t total, std::string_view unit = "files");
  // The last count followed by ", waiting <n> s: the server limited the rate", until the
  // next update.
  void waiting(std::chrono::milliseconds wait);
  void finish();

 private:
  void show(const std::string& text);

  IO& io_;
  std::string label_;
  std::mutex mu_;
  std::string last_;  // the last count shown, "<done>/<total> <unit>"
  bool shown_ = false;
};

}  // namespace ozt::cmd
