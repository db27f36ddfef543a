// The fast-import stream check: payloads are skipped whole (a "M ../x" inside a blob or a
// message is data, not a command), and every path, mode and feature is looked at.
#include <gtest/gtest.h>

#include <string>

#include "content/fast_import_check.h"
#include "content/server_path.h"

namespace ozt::content {
namespace {

using namespace std::string_literals;

std::string commitWith(const std::string& fileCommands) {
  std::string message = "M 100644 inline ../in-message\n";
  return "blob\nmark :1\ndata 25\nM 100644 :1 ../not-a-cmd\n"
         "commit refs/heads/ozt/baseline\nmark :2\n"
         "author A <a@localhost> 1714557600 +0000\ncommitter A <a@localhost> 1714557600 +0000\n"
         "data " + std::to_string(message.size()) + "\n" + message + fileCommands + "\n";
}

TEST(FastImportCheck, AcceptsPlainFilesAndSkipsPayloads) {
  const std::vector<std::string> good = {
      "M 100644 :1 pages/home.json\n",
      "M 644 :1 \"pages/a \\\"b\\\".json\"\n",
      "M 100644 inline pages/x.json\ndata <<EOF\nD ../../etc/passwd\nEOF\n",
      "D pages/old.json\n",
      "R pages/a.json pages/b.json\n",
      "C \"pages/a b.json\" pages/c.json\n",
      "deleteall\nM 100755 :1 data/nav.json\n",
  };
  for (const auto& cmds : good) {
    auto st = CheckFastImportStream(commitWith(cmds));
    EXPECT_TRUE(st) << cmds << ": " << st.error().text();
  }
  EXPECT_TRUE(CheckFastImportStream("feature done\nfeature date-format=raw\n" + commitWith("") + "done\n"));
}

TEST(FastImportCheck, RefusesPathsModesAndFeaturesThatReachOutside) {
  const std::vector<std::string> bad = {
      "M 100644 :1 ../escape.json\n",
      "M 100644 :1 /etc/passwd\n",
      "M 100644 :1 pages/../../x.json\n",
      "M 100644 :1 \"pages/\\056\\056/\\056\\056/x.json\"\n",  // octal escapes for ".."
      "M 100644 :1 a\\b.json\n",
      "M 100644 :1 \"a\\000b.json\"\n",
      "M 100644 :1 .git/hooks/post-checkout\n",
      "M 100644 :1 pages/.GIT/config\n",
      "M 100644 :1 pages/%2e%2e/%2e%2e/x.json\n",
      "M 120000 :1 pages\n",
      "M 160000 0123456789012345678901234567890123456789 vendored\n",
      "D ../x.json\n",
      "R pages/a.json ../b.json\n",
      "C ../a.json pages/b.json\n",
      "M 100644 inline x.json\ndata 500\nshort\n",
      "M 100644 inline x.json\ndata <<EOF\nnever closed\n",
      // git reads modes as octal in 16 bits: each of these is a link, a submodule or a tree.
      "M 0120000 inline .ozt\ndata 4\n/tmp\n",
      "M 2120000 inline pages/link\ndata 4\n/tmp\n",
      "M 00160000 0123456789012345678901234567890123456789 vendored\n",
      "M 040000 0123456789012345678901234567890123456789 pages\n",
      "M 100664 :1 pages/x.json\n",
      "M 10064x :1 pages/x.json\n",
      // The tool's own metadata folder, at the top, in any case.
      "M 100644 :1 .ozt/workspace.json\n",
      "M 100644 :1 .OZT\n",
      "R pages/a.json .ozt\n",
      // Where git reads otherwise than the bytes say: strtoumax marks, C strings, raw
      // fallbacks of quoted paths it cannot unquote, text after a quoted path.
      "M 100644 : 1 .ozt\n",
      "M 100644 :+1 pages/x.json\n",
      "M 100644 :1 \".ozt\\000x\"\n",
      "M 100644 :1 \"pages/\\3zz\"\n",
      "M 100644 :1 \"pages/a.json\" trailing\n",
      "M 100644 :1 pages/x.json\0/../../../etc/passwd\n"s,
      "M 100644 inline x.json\ndata <<E\0x\nE\0y\nM 120000 inline .ozt\nE\0x\n"s,
      "M 100644 inline x.json\ndata +5\nhello\n",
  };
  for (const auto& cmds : bad) {
    auto st = CheckFastImportStream(commitWith(cmds));
    ASSERT_FALSE(st) << cmds;
    EXPECT_EQ(st.error().text().rfind("fast-import stream refused: ", 0), 0u) << st.error().text();
  }
  for (const std::string head : {"feature export-marks=/tmp/marks\n", "feature import-marks=/etc/passwd\n",
                                 "feature import-marks-if-exists=x\n", "option git --export-marks=/tmp/m\n",
                                 "feature rewrite-submodules-to=x:/etc/passwd\n", "feature relative-marks\n"}) {
    EXPECT_FALSE(CheckFastImportStream(head + commitWith(""))) << head;
  }
}

TEST(ServerPath, KeepsOrdinaryNamesAndDropsOneLeadingSlash) {
  EXPECT_EQ(*CheckServerPath("/pages/a b.json"), "pages/a b.json");
  EXPECT_EQ(*CheckServerPath("pages/ü.json"), "pages/ü.json");
  EXPECT_EQ(*CheckServerPath("/a%20b/c..d.json"), "a%20b/c..d.json");
  EXPECT_EQ(*CheckServerPath("/a%2fb.json"), "a%2fb.json");  // decodes to a/b: still inside
  EXPECT_FALSE(CheckServerPath("/a/%2E%2e"));
  EXPECT_FALSE(CheckServerPath("/a%5c..%5cb"));
  EXPECT_FALSE(CheckServerPath("/a%00b"));
}

}  // namespace
}  // namespace ozt::content
