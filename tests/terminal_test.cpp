// The updater on a real pseudo-terminal: colours and clearing as ECMA-48
// sequences, the start lines, the failure report with its detail line and
// its key prompt, which waits for one key that is not echoed, discards what
// was typed before it, and gives the terminal back in the mode it found it
// in; the attributes reset at the end of every run, none sent with
// TERM=dumb and no colour with NO_COLOR; no prompt when standard input or
// standard output is redirected; the check's failure on standard error
// without a prompt; a refused argument prints its one line and waits for
// nothing.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/expected_text.h"
#include "tests/program_run.h"
#include "tests/temp_dir.h"
#include "tests/terminal.h"

namespace ctlsync::program {
namespace {

using namespace std::chrono_literals;

// Yellow (PC 14, bright yellow) on black, then erase display and cursor home.
constexpr std::string_view kScreenSetUp = "\x1b[0;93;40m\x1b[2J\x1b[H";
constexpr std::string_view kPrompt = "\r\nHit any key to return to system";
const std::string kStartOnTerminal = std::string(kScreenSetUp) + std::string(kStartLines);
constexpr std::string_view kNotFound = "File not found";
// The attributes given back at the end of every run that set colours.
constexpr std::string_view kReset = "\x1b[0m";
const std::string kNotFoundDetail = DetailLine("control.fle", "cannot open", "No such file or directory");
const std::string kDetailAndPrompt = kNotFoundDetail + std::string(kPrompt);

// Collects output until it is the report of a missing control file with the
// key prompt, or the program ends.
bool WaitForPrompt(Terminal& terminal) {
  return terminal.WaitFor(
      [&] { return !ReportedLocation(terminal.output(), kStartOnTerminal, kNotFound, kDetailAndPrompt).empty(); });
}

TEST(Terminal, SuccessfulRunShowsTheStartLinesInYellowOnBlackAndWaitsForNothing) {
  TempDir dir;
  dir.Write("control.fle", Lines({"A KEPT"}));
  Terminal terminal(dir.path(), {.environment = {"DD_DIR=/srv/appdata"}});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output),
            Visible(std::string(kScreenSetUp) + std::string(kStartLinesWithDdDir) + std::string(kReset)));
  EXPECT_EQ(dir.Entries(), (std::vector<std::string>{"control.fle", "control.tmp"}));
  EXPECT_TRUE(terminal.ModeRestored());
}

// What reaches the terminal with TERM and NO_COLOR: a dumb terminal gets no
// escape sequence at all, NO_COLOR (set and not empty) no colour, the
// clearing still; the start lines and the report stay as they are.
struct TerminalSettingCase {
  const char* name;
  std::vector<std::string> environment;
  std::string set_up;  // before the start lines
  std::string reset;   // after the run
};

void PrintTo(const TerminalSettingCase& c, std::ostream* out) { *out << c.name; }

const TerminalSettingCase kTerminalSettingCases[] = {
    {"plain", {}, std::string(kScreenSetUp), std::string(kReset)},
    {"term_of_a_colour_terminal", {"TERM=xterm-256color"}, std::string(kScreenSetUp), std::string(kReset)},
    {"term_dumb", {"TERM=dumb"}, "", ""},
    {"no_color", {"NO_COLOR=1"}, "\x1b[2J\x1b[H", ""},
    {"no_color_and_term_dumb", {"NO_COLOR=yes", "TERM=dumb"}, "", ""},
    {"no_color_empty_counts_as_unset", {"NO_COLOR="}, std::string(kScreenSetUp), std::string(kReset)},
};

class TerminalSetting : public testing::TestWithParam<TerminalSettingCase> {};

TEST_P(TerminalSetting, SuccessfulRunLeavesTheTerminalAsItFoundIt) {
  const TerminalSettingCase& c = GetParam();
  TempDir dir;
  dir.Write("control.fle", Lines({"A KEPT"}));
  Terminal terminal(dir.path(), {.environment = c.environment});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output), Visible(c.set_up + std::string(kStartLines) + c.reset));
  EXPECT_TRUE(terminal.ModeRestored());
}

TEST_P(TerminalSetting, FailedRunLeavesTheTerminalAsItFoundIt) {
  const TerminalSettingCase& c = GetParam();
  TempDir dir;
  Terminal terminal(dir.path(), {.environment = c.environment, .input_redirected = true});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, c.set_up + std::string(kStartLines), kNotFound,
                             kNotFoundDetail + c.reset),
            "")
      << Visible(outcome.output);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalSetting, testing::ValuesIn(kTerminalSettingCases),
                         [](const testing::TestParamInfo<TerminalSettingCase>& info) { return info.param.name; });

// A signal that ends the run at the key prompt gives the terminal back its
// attributes as well as its mode.
TEST(Terminal, SignalAtTheKeyPromptResetsTheAttributes) {
  TempDir dir;
  Terminal terminal(dir.path(), {});
  ASSERT_TRUE(WaitForPrompt(terminal)) << Visible(terminal.output());
  ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
  terminal.Signal(SIGTERM);
  const Outcome outcome = terminal.Finish();
  EXPECT_EQ(outcome.signal, SIGTERM) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, kStartOnTerminal, kNotFound, kDetailAndPrompt + std::string(kReset)),
            "")
      << Visible(outcome.output);
  EXPECT_TRUE(terminal.ModeRestored());
}

TEST(Terminal, FailureReportWaitsForOneKeyThatIsNotEchoed) {
  TempDir dir;
  Terminal terminal(dir.path(), {});
  ASSERT_TRUE(WaitForPrompt(terminal)) << Visible(terminal.output());
  ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(terminal.Running()) << "the run ended without a key";
  terminal.Type("q");
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  // Nothing but the line end after the prompt: the key is not echoed and the
  // cursor stands at the start of the next line.
  EXPECT_NE(ReportedLocation(outcome.output, kStartOnTerminal, kNotFound,
                             kDetailAndPrompt + "\r\n" + std::string(kReset)),
            "")
      << Visible(outcome.output);
  EXPECT_TRUE(terminal.ModeRestored());
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
}

TEST(Terminal, KeysTypedBeforeThePromptAreDiscarded) {
  TempDir dir;
  Terminal terminal(dir.path(), {.held = true});
  terminal.Type("xy");
  terminal.Type("z\r");
  // Echoed by the terminal, so they wait in its input before the program
  // has even started.
  ASSERT_TRUE(terminal.WaitForText("xyz\n")) << Visible(terminal.output());
  terminal.Release();
  ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(terminal.Running()) << "a key typed before the prompt ended the wait";
  terminal.Type(" ");
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, "xyz\n" + kStartOnTerminal, kNotFound,
                             kDetailAndPrompt + "\r\n" + std::string(kReset)),
            "")
      << Visible(outcome.output);
  EXPECT_TRUE(terminal.ModeRestored());
}

TEST(Terminal, NoPromptWhenStandardInputIsRedirected) {
  TempDir dir;
  Terminal terminal(dir.path(), {.input_redirected = true});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  EXPECT_NE(ReportedLocation(outcome.output, kStartOnTerminal, kNotFound, kNotFoundDetail + std::string(kReset)), "")
      << Visible(outcome.output);
}

TEST(Terminal, NoPromptWhenStandardOutputIsRedirectedAndNoColoursInTheFile) {
  TempDir dir;
  TempDir capture_dir;
  const std::string capture = capture_dir.Path("stdout");
  const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(output, 0);
  Terminal terminal(dir.path(), {.output = output});
  close(output);
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
  const std::string redirected = ReadWholeFile(capture);
  EXPECT_NE(ReportedLocation(redirected, kStartLines, kNotFound), "") << Visible(redirected);
  // The colours and the clearing still reach the terminal, and only they
  // beside the detail line on standard error.
  EXPECT_EQ(Visible(outcome.output), Visible(std::string(kScreenSetUp) + kNotFoundDetail + std::string(kReset)));
}

// Under a shell with job control, a suspend (Ctrl-Z) at the key prompt
// gives the shell the terminal in the mode the run found it in, and fg puts
// the key wait's mode back: one key, not echoed, ends the wait and the run.
// (dash leaves the mode to the job; bash restores its own when a job stops.)
TEST(Terminal, KeyPromptSurvivesASuspendAndFgUnderAShellWithJobControl) {
  struct Shell {
    std::string program;
    std::vector<std::string> arguments;
  };
  const Shell shells[] = {{"/bin/dash", {"-i"}}, {"/bin/bash", {"--norc", "--noprofile", "--noediting", "-i"}}};
  for (const Shell& shell : shells) {
    SCOPED_TRACE(shell.program);
    TempDir dir;
    Terminal terminal(dir.path(), {.program = shell.program,
                                   .arguments = shell.arguments,
                                   .environment = {"TERM=dumb", "PS1=ready> ", "HISTFILE=/dev/null"}});
    const auto prompts = [&terminal] {
      int count = 0;
      for (std::size_t at = terminal.output().find("ready> "); at != std::string::npos;
           at = terminal.output().find("ready> ", at + 1))
        ++count;
      return count;
    };
    ASSERT_TRUE(terminal.WaitFor([&] { return prompts() == 1; })) << Visible(terminal.output());
    const termios shell_mode = terminal.Mode();
    const std::string program = CommandFor("").back();
    terminal.Type(program + "\r");
    ASSERT_TRUE(terminal.WaitForText(kPrompt)) << Visible(terminal.output());
    ASSERT_TRUE(terminal.WaitForKeyWait()) << Visible(terminal.output());
    terminal.Type("\x1a");  // Ctrl-Z
    ASSERT_TRUE(terminal.WaitFor([&] { return prompts() == 2; })) << Visible(terminal.output());
    EXPECT_EQ(terminal.Mode().c_lflag & (ICANON | ECHO), shell_mode.c_lflag & (ICANON | ECHO))
        << "the shell got the terminal in the key wait's mode";
    terminal.Type("fg\r");
    ASSERT_TRUE(terminal.WaitForKeyWait()) << "no key wait after fg: " << Visible(terminal.output());
    terminal.Type("k");
    ASSERT_TRUE(terminal.WaitFor([&] { return prompts() == 3; })) << "the key did not end the wait";
    // After the shell's line naming the job it continues: the line end after
    // the key, and the shell's prompt.
    const std::size_t job = terminal.output().rfind(program);
    ASSERT_NE(job, std::string::npos) << Visible(terminal.output());
    EXPECT_EQ(Visible(terminal.output().substr(job + program.size())), Visible("\n\r\nready> "));
    terminal.Type("echo status $?\r");
    EXPECT_TRUE(terminal.WaitForText("status 53")) << Visible(terminal.output());
    terminal.Type("exit\r");
    const Outcome outcome = terminal.Finish();
    EXPECT_TRUE(outcome.ExitedWith(0)) << Describe(outcome);
  }
}

// The check sends no colours and no clearing and prints no start lines, on
// the terminal too; its failure report still has the key prompt.
TEST(Terminal, CheckShowsOnlyTheDiffWithoutColours) {
  TempDir dir;
  dir.Write("control.fle", Lines({"  A KEPT"}) + Table());
  Terminal terminal(dir.path(), {.arguments = {"--check"}, .environment = {"DD_DIR=/srv/appdata"}});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(1)) << Describe(outcome);
  EXPECT_TRUE(outcome.output.starts_with("--- control.fle\r\n+++ control.fle (updated)\r\n@@ -1,4 +1,4 @@\r\n"))
      << Visible(outcome.output);
  EXPECT_EQ(outcome.output.find('\x1b'), std::string::npos) << Visible(outcome.output);
  EXPECT_EQ(dir.Entries(), std::vector<std::string>{"control.fle"});
  EXPECT_TRUE(terminal.ModeRestored());
}

// The check is for scripts: at the terminal its failure's report and detail
// come on standard error and it waits for no key, though both ends are the
// terminal; with standard output redirected (ctlsync --check > plan.diff)
// nothing of the failure lands in the file.
TEST(Terminal, FailedCheckReportsOnStandardErrorAndWaitsForNoKey) {
  for (const bool output_redirected : {false, true}) {
    SCOPED_TRACE(output_redirected ? "standard output into a file" : "standard output on the terminal");
    TempDir dir;
    TempDir capture_dir;
    const std::string capture = capture_dir.Path("plan.diff");
    const int output = open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    Terminal terminal(dir.path(), {.arguments = {"--check"}, .output = output_redirected ? output : -1});
    close(output);
    const Outcome outcome = terminal.Finish();
    EXPECT_TRUE(outcome.ExitedWith(53)) << Describe(outcome);
    EXPECT_NE(ReportedLocation(outcome.output, "", kNotFound, kNotFoundDetail), "") << Visible(outcome.output);
    EXPECT_EQ(ReadWholeFile(capture), "");
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{});
    EXPECT_TRUE(terminal.ModeRestored());
  }
}

// A refused argument on the console: only its line, which standard error
// puts on the terminal; no colours, no clearing, no start lines and no key
// prompt, though both ends are the terminal.
TEST(Terminal, RefusedArgumentShowsOneLineAndWaitsForNothing) {
  TempDir dir;
  dir.Write("control.fle", Lines({"  A KEPT"}));
  Terminal terminal(dir.path(), {.arguments = {"--dry-run"}});
  const Outcome outcome = terminal.Finish();
  EXPECT_TRUE(outcome.ExitedWith(2)) << Describe(outcome);
  EXPECT_EQ(Visible(outcome.output),
            Visible(TextLines({"ctlsync: unknown argument \"--dry-run\"; ctlsync --help lists the options"})));
  EXPECT_EQ(dir.Files(), (std::map<std::string, std::string>{{"control.fle", Lines({"  A KEPT"})}}));
  EXPECT_TRUE(terminal.ModeRestored());
}

}  // namespace
}  // namespace ctlsync::program
