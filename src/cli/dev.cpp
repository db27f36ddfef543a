// `ozt dev`: compiles the registry when it is missing, starts the refresh server and the
// content watcher, and runs the framework's own dev server through npm until it ends (or
// Ctrl-C ends it); the server and the watcher go down with it, and npm's result is ours.
#include "cli/dev.h"

#include <cstdlib>
#include <ostream>
#include <thread>

#include "devserver/refresh.h"
#include "frontend/manifest_loader.h"
#include "frontend/sdk_runner.h"

namespace ozt::cmd {

namespace {

struct devOptions {
  int port = 0;
  int wsPort = devserver::kDefaultDevRefreshWSPort;
};

Status runDev(Context& ctx, const Command& command, const rootOptions& root,
              const devOptions& options, IO& io) {
  auto config = frontend::loadFrontendConfig(root.siteDir);
  if (!config) return Fail(config.error());
  if (auto st = frontend::ensureCompiled(ctx, *config); !st) return st;

  Context devCtx = ctx.WithCancel();
  devserver::devRefreshHub hub;
  // Nearby ports are tried only when nobody asked for a particular one.
  const char* envPort = std::getenv("OZT_DEV_WS_PORT");
  bool allowFallback = !command.flagChanged("ws-port") && (envPort == nullptr || *envPort == '\0');
  auto server = devserver::startDevRefreshServer(devCtx, options.wsPort, allowFallback, hub,
                                                 {.host = devserver::defaultDevRefreshHost()});
  if (!server) {
    devCtx.Cancel();
    return Fail(server.error());
  }

  std::thread watcher;
  if (server->port > 0) {
    io.out << fmt::format("dev refresh websocket listening on port {}\n", server->port);
    watcher = std::thread([&devCtx, &hub, root = devserver::devContentRoot(config->SiteDir)] {
      devserver::watchDevContent(devCtx, root, &hub);
    });
  }

  std::vector<std::string> args = {"run", "dev"};
  if (options.port > 0) {
    args.insert(args.end(), {"--", "--port", std::to_string(options.port)});
  }
  io.out << fmt::format("starting {} dev server in {}\n", config->Framework.str(), config->SiteDir);
  io.out.flush();  // npm writes to the same terminal straight away

  std::string port = std::to_string(server->port);
  Status result =
      frontend::runFrontendNPM(devCtx, config->SiteDir,
                               {"OZT_CONTENT_ROOT=" + devserver::devContentRoot(config->SiteDir),
                                "OZT_DEV_WS_PORT=" + port, "NEXT_PUBLIC_OZT_DEV_WS_PORT=" + port},
                               args);
  server->stop();
  devCtx.Cancel();
  if (watcher.joinable()) watcher.join();
  return result;
}

}  // namespace

std::unique_ptr<Command> newDevCommand(rootOptions& root) {
  auto options = std::make_shared<devOptions>();
  auto command = std::make_unique<Command>("dev", "Run the configured site development server");
  command->intFlag(&options->port, "port", 0, 0, "dev server port override");
  command->intFlag(&options->wsPort, "ws-port", 0, devserver::defaultDevRefreshWSPort(),
                   "dev refresh websocket port; set 0 to disable");
  command->setRun([&root, options](Context& ctx, Command& self, const std::vector<std::string>&,
                                   IO& io) { return runDev(ctx, self, root, *options, io); });
  return command;
}

}  // namespace ozt::cmd
