#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "cli/root.h"
#include "platform/context.h"
#include "platform/log.h"

int main(int argc, char** argv) {
  ozt::Context::InstallSignalHandlers();
  std::vector<std::string> args(argv + 1, argv + argc);
  ozt::cmd::IO io{std::cin, std::cout, std::cerr, ::isatty(STDERR_FILENO) == 1};
  auto status = ozt::cmd::Execute(ozt::Context::Root(), OZT_VERSION_TEXT, args, io);
  // An interrupt ends quietly with the status shells give a command killed by the signal,
  // also when what it interrupted (a dev server that traps Ctrl-C) then ended cleanly.
  if (int signo = ozt::Context::InterruptSignal(); signo != 0) return 128 + signo;
  if (!status) {
    ozt::log::Default().Error("fatal error", {{"error", status.error().text()}});
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
