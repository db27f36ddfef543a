// The command line as users meet it: help, version, parser errors and the fatal record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "integration/frontend_site.h"
#include "integration/run_ozt.h"

namespace ozt::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Running without a command is not an error: the help goes to standard output, and standard error
// stays empty.
TEST(Cli, NoArgumentsPrintsRootHelp) {
  auto r = RunOzt({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, StartsWith("ozt syncs CMS content and orchestrates local frontend development "
                                "for Corvane OZT sites.\n\nUsage:\n  ozt [command]\n"));
  EXPECT_THAT(r.out, HasSubstr("  -s, --site-dir string   site directory containing .ozt.yaml\n"));
  EXPECT_THAT(r.out, HasSubstr("      --version           version for ozt\n"));
  EXPECT_EQ(r.err, "");
}

TEST(Cli, VersionHasNoShortForm) {
  auto r = RunOzt({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "ozt version 0.1.3\n");

  // -v is an accepted flag, but not a short form of --version, so alone it leads to the usage
  // text. The check looks for the full "version 0.1.3" because the help itself contains the word
  // "version".
  auto v = RunOzt({"-v"});
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_THAT(v.out, Not(HasSubstr("version 0.1.3")));
  EXPECT_THAT(v.out, HasSubstr("Usage:"));
}

// The first layer is the message for the user, the second the log record that closes standard
// error. MatchesRegex must match the whole text, so the pattern starts with a group that swallows
// the first layer, newlines included. The quotes around the command are escaped inside the quoted
// attribute, hence the many backslashes.
TEST(Cli, UnknownCommandReportsTwoLayersAndExitsOne) {
  auto r = RunOzt({"nosuch"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"nosuch\" for \"ozt\"\n"
                                "Run 'ozt --help' for usage.\n"));
  // The fatal record: date, time, level, message, quoted attribute.
  EXPECT_THAT(r.err, MatchesRegex("(.|\n)*\n[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                  "ERROR fatal error error=\"unknown command \\\\\"nosuch\\\\\" "
                                  "for \\\\\"ozt\\\\\"\"\n"));
}

TEST(Cli, CloseWordsAreSuggested) {
  auto r = RunOzt({"hepl"});
  EXPECT_EQ(r.exitCode, 1);
  // The suggestion block sits between the error and the usage hint; for "nosuch" above, with no
  // close word, the hint follows the error directly.
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"hepl\" for \"ozt\"\n\nDid you mean this?\n"
                                "\thelp\n\nRun 'ozt --help' for usage.\n"));
}

// Unlike an unknown command, a bad flag brings the full usage text right after the error. The
// cases pair an unknown flag and a missing value, each in long and short form, as the short form
// is worded differently.
TEST(Cli, FlagErrorsPrintUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--nosuch"}, "Error: unknown flag: --nosuch\n"},
      {{"-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"--site-dir"}, "Error: flag needs an argument: --site-dir\n"},
      {{"-s"}, "Error: flag needs an argument: 's' in -s\n"},
  };
  for (const auto& c : cases) {
    auto r = RunOzt(c.args);
    EXPECT_EQ(r.exitCode, 1) << c.args[0];
    EXPECT_THAT(r.err, StartsWith(c.error + "Usage:\n  ozt [command]\n")) << c.args[0];
    EXPECT_THAT(r.err, HasSubstr("ERROR fatal error error="));
  }
}

TEST(Cli, HelpCommandAndHelpFlag) {
  auto viaCommand = RunOzt({"help", "completion"});
  auto viaFlag = RunOzt({"completion", "--help"});
  EXPECT_EQ(viaCommand.exitCode, 0);
  // Both routes to the help must give identical text, so the checks below need only one of them.
  EXPECT_EQ(viaCommand.out, viaFlag.out);
  EXPECT_THAT(viaCommand.out, HasSubstr("Available Commands:\n  bash "));
  EXPECT_THAT(viaCommand.out, HasSubstr("Global Flags:\n  -d, --domain string"));
}

TEST(Cli, CompletionScriptsNameEveryCommand) {
  for (std::string shell : {"bash", "zsh", "fish"}) {
    auto r = RunOzt({"completion", shell});
    EXPECT_EQ(r.exitCode, 0) << shell;
    EXPECT_THAT(r.out, HasSubstr("completion")) << shell;
    EXPECT_THAT(r.out, HasSubstr("help")) << shell;
  }
  // The bash script is valid bash and completes the root's words.
  auto script = RunOzt({"completion", "bash"});
  process::Command bash;
  bash.program = "bash";
  // The script is loaded from the command text itself, then the variables bash would set on TAB
  // are filled in by hand. COMP_CWORD counts from zero, so 1 points at "comp". Printing COMPREPLY
  // must give "completion" and nothing else, which also proves that loading the script prints
  // nothing.
  bash.args = {"-c", script.out +
                         "\nCOMP_WORDS=(ozt comp); COMP_CWORD=1; __ozt_complete; echo \"${COMPREPLY[*]}\""};
  Context ctx = Context::Background();
  auto r = process::Run(ctx, bash);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stdoutData, "completion\n") << r->stderrData;
}

TEST(Cli, ContentGroupAloneListsItsCommandsInOrder) {
  auto r = RunOzt({"content"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.out, StartsWith("Manage local and remote content\n"));
  // One unbroken string pins the order and the column layout as well as the names.
  EXPECT_THAT(r.out, HasSubstr("Available Commands:\n"
                               "  clone       Clone a path-scoped API content workspace\n"
                               "  pull        Pull content from the hosted API or directly from S3\n"
                               "  push        Push local content workspace changes through the API\n"));
  // "main" is only one of the two arguments the command needs, so it is refused on the count
  // alone.
  auto clone = RunOzt({"content", "clone", "main"});
  EXPECT_EQ(clone.exitCode, 1);
  EXPECT_THAT(clone.err, StartsWith("Error: accepts 2 arg(s), received 1\n"));
}

TEST(Cli, GlobalFlagsAcceptedAfterCommandWords) {
  // -s and -d each take the word after them as their value and -v takes none, so none of these
  // words may be counted as extra arguments of the sub-command.
  auto r = RunOzt({"completion", "bash", "-s", "/tmp", "-d", "example.com", "-v"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A person at a terminal sees the line a JSON file broke on, with a caret under the column;
// a log or a pipe gets the message alone.
TEST(Cli, AtATerminalAJSONSyntaxErrorShowsItsLine) {
  if (!process::LookPath("script")) GTEST_SKIP() << "no script(1)";
  FrontendSite site;
  site.manifest("custom");
  // The site file is valid JSON, so the broken schema is what makes the command fail.
  site.write(".content/config/site.json", R"({"domain":"a.test","defaultLocale":"en-us"})");
  site.write(".content/schemas/site.schema.json", "{\n\t\"type\": \"object\",\n\t\"x\": 1 2\n}\n");
  const std::string message = "Error: parse json " + site.site() +
                              "/.content/schemas/site.schema.json: invalid character '2' after "
                              "object key:value pair (line 3, column 9)\n";

  auto piped = RunOzt({"build", "--validate-only", "--site-dir", site.site()});
  EXPECT_EQ(piped.exitCode, 1);
  // The usage follows the message at once, so no source line was added for the pipe.
  EXPECT_THAT(piped.err, StartsWith(message + "Usage:\n"));

  auto r = RunOnTerminal("\"$OZT\" build --validate-only --site-dir \"$SITE\"", "",
                         {{"SITE", site.site()}});
  // On the terminal the error is read from `out`. The caret line repeats the tab and adds seven
  // spaces, eight characters in all, so the caret stands under column 9 whatever the tab width.
  EXPECT_THAT(r.out, StartsWith(message + "    3 | \t\"x\": 1 2\n      | \t       ^\nUsage:\n"));
}

}  // namespace
}  // namespace ozt::testing
