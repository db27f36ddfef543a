// Build-time generator of the files installed beside the binary, from the same command tree:
//   ozt_gen_share DIR
// writes DIR/man/man1/<command path>.1 for every command and the completion scripts where
// bash, zsh and fish look for them under a prefix's share folder.
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/root.h"
#include "platform/fs.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ozt_gen_share DIR\n";
    return 2;
  }
  // Flag defaults come from OZT_ variables when the tree is built; the builder's environment
  // must not end up in the installed files.
  std::vector<std::string> names;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind("OZT_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());

  ozt::cmd::rootOptions options;
  auto root = ozt::cmd::NewRootCommand(OZT_VERSION_TEXT, options);
  root->prepare();
  const std::string dir = argv[1];
  std::vector<std::pair<std::string, std::string>> files = {
      {"bash-completion/completions/ozt", root->bashCompletion()},
      {"zsh/vendor-completions/_ozt", root->zshCompletion()},
      {"fish/vendor_completions.d/ozt.fish", root->fishCompletion()},
  };
  for (auto& [name, text] : root->manPages(OZT_VERSION_TEXT)) {
    files.emplace_back("man/man1/" + name, std::move(text));
  }
  for (const auto& [name, text] : files) {
    if (auto st = ozt::fs::WriteFile(dir + "/" + name, text); !st) {
      std::cerr << "ozt_gen_share: " << st.error().text() << "\n";
      return 1;
    }
  }
  return 0;
}
