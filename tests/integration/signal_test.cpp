// SIGINT and SIGTERM cancel the command's context: a request that would wait forever ends,
// quietly (no error report, no log record), with the status a shell gives a command that the
// signal ended: 130 for SIGINT, 143 for SIGTERM.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/run_ozt.h"

namespace ozt::testing {
namespace {

// A server that takes connections into its backlog and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Signals, TerminationCancelsAWaitingCommand) {
  SilentServer server;
  for (auto [signal, status] : {std::pair<std::string, int>{"TERM", 143}, {"INT", 130}}) {
    // The shell starts ozt in the background, signals it once it waits, and reports.
    std::string script = std::string("\"$OZT\" branch list --api-url http://127.0.0.1:") +
                         std::to_string(server.port()) +
                         " --token t & pid=$!; sleep 1; kill -" + signal +
                         " $pid; wait $pid; echo \"rc=$?\"";
    process::Command sh;
    sh.program = "sh";
    sh.args = {"-c", script};
    sh.env = process::Environ({{"OZT", OZT_BINARY}});
    Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
    auto r = process::Run(ctx, sh);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdoutData, "rc=" + std::to_string(status) + "\n") << signal;
    EXPECT_EQ(r->stderrData, "") << signal;
  }
}

}  // namespace
}  // namespace ozt::testing
