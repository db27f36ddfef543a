/*
 * Pins how errors are built, wrapped, joined and searched, and how contexts pass on cancellation
 * and deadlines. Formatting or wrapping an error adds text around it while the cause stays
 * reachable through Is and As. Is goes by identity for plain errors, whereas a node type can
 * supply its own match, as the test node here does. One context test forks a child process, to see
 * what a signal does during exit.
 */
#include "platform/error.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "platform/context.h"

namespace ozt {
namespace {

const Error kSentinel = NewError("content not found");

class KindNode : public ErrorNode {
 public:
  explicit KindNode(std::string kind) : kind_(std::move(kind)) {}
  std::string text() const override { return "kind " + kind_; }
  // Two separate nodes of the same kind match, so a caller can build a fresh node to ask Is about.
  // For another node type the cast gives null, which means no match.
  bool matches(const ErrorNode& target) const override {
    auto* other = dynamic_cast<const KindNode*>(&target);
    return other != nullptr && other->kind_ == kind_;
  }
  std::string kind_;
};

TEST(Error, WrappingFormatsCauseAndKeepsItReachable) {
  Error err = Errorf("compiler: reading page {}: {}", "/pages/a.json", kSentinel);
  EXPECT_EQ(err.text(), "compiler: reading page /pages/a.json: content not found");
  EXPECT_TRUE(Is(err, kSentinel));
  EXPECT_FALSE(Is(err, NewError("content not found")));  // identity, not text

  Error outer = Wrap(err, "build");
  EXPECT_EQ(outer.text(), "build: compiler: reading page /pages/a.json: content not found");
  EXPECT_TRUE(Is(outer, kSentinel));
}

TEST(Error, CauseInTheMiddleOfTheText) {
  Error err = Errorf("git {} failed: {}: {}", "clone", NewError("exit status 128"), "fatal: no");
  EXPECT_EQ(err.text(), "git clone failed: exit status 128: fatal: no");
  // The Error argument counts as a cause; the plain strings around it are just text.
  EXPECT_EQ(err.causes().size(), 1u);
}

TEST(Error, JoinedPartsOnePerLineAndAllReachable) {
  Error typed(std::make_shared<KindNode>("not-found"));
  Error joined = Join({NewError("first"), Wrap(typed, "second")});
  EXPECT_EQ(joined.text(), "first\nsecond: kind not-found");
  EXPECT_TRUE(Is(joined, Error(std::make_shared<KindNode>("not-found"))));
  EXPECT_FALSE(Is(joined, Error(std::make_shared<KindNode>("conflict"))));
  // The typed node sits inside the wrap of the second part, so the search has to pass through the
  // join and then the wrap.
  const KindNode* found = As<KindNode>(joined);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind_, "not-found");
  EXPECT_EQ(As<KindNode>(NewError("x")), nullptr);
}

TEST(Error, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nosuch", "\"nosuch\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01", "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  // An hour is far longer than the test runs, so the error seen below can come from the parent's
  // cancellation alone.
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_EQ(grandchild.Err()->text(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  EXPECT_FALSE(root.Done());
}

// A signal may come while the process exits, after static destructors ran; its handler still
// sets the root context's flag, which must then be alive (the sanitizer build reports a freed
// one, and its leak check then hung on its own lock).
TEST(Context, ASignalDuringExitFindsTheRootContextAlive) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Registered before the root context exists, so it runs after the root's destructor would.
    std::atexit([] { ::raise(SIGINT); });
    Context::InstallSignalHandlers();
    // Must be std::exit: _exit would skip the atexit handlers and so never raise the signal.
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // WIFEXITED is false when a signal killed the child, so this also fails if SIGINT still had its
  // default action.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(Context, DeadlinePasses) {
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // Wait returns true once the context is done; the five seconds bound the test if the deadline
  // never fires.
  EXPECT_TRUE(ctx.Wait(std::chrono::seconds(5)));
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_FALSE(ctx.Check().has_value());
}

}  // namespace
}  // namespace ozt
