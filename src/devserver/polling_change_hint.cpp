// The hint where the system has no change queue: it knows nothing between walks, so every
// tick walks the tree, as the watcher did before it had a hint.
#include "devserver/watch_hint.h"
#include "platform/posix_fallbacks.h"

namespace ozt::devserver {

namespace {

class pollingChangeHint final : public contentChangeHint {
 public:
  std::string_view kind() const override { return "polling"; }
  bool mustLook() override { return true; }
  bool reported() override { return false; }
  std::optional<std::vector<std::string>> takeReportedFolders() override { return std::nullopt; }
  std::optional<bool> watchFolder(int, std::string_view) override { return std::nullopt; }
  void forgetFolder(const std::string&) override {}
  std::vector<std::string> foldersIn(const std::string&) const override { return {}; }
  bool healthy() const override { return false; }
  void walkStarted() override {}
  void enterDirectory(int, std::string_view) override {}
  void walkEnded(bool) override {}
};

}  // namespace

std::unique_ptr<contentChangeHint> newPollingChangeHint() {
  return std::make_unique<pollingChangeHint>();
}

std::unique_ptr<contentChangeHint> newContentChangeHint(std::string root, devWatchOptions options) {
  if (platform::UsePosixFallbacks()) return newPollingChangeHint();
  return newKernelChangeHint(std::move(root), std::move(options));
}

}  // namespace ozt::devserver
