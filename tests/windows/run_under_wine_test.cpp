// The wine runner's one decision: which ended run it starts once more. A
// run is started again only when wine itself never started the program,
// never when the program failed or wrote anything of its own. wine cannot
// be made to fail on demand, so a stand-in named wine, first on the path,
// ends each start as the case says; the runner itself is the real one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {
namespace {

// ctlsync's first line, which it writes before it does anything else.
const std::string kFirstLine = "Updating file names in control file ......\r\n";
const std::string kWritesFirstLine = "printf 'Updating file names in control file ......\\r\\n'\n";
const std::string kLostServer = "wine client error:3c: read: Connection reset by peer";

struct RunnerCase {
  const char* name;
  std::string first_start;  // shell commands: how wine ends the first start
  bool output_to_a_pipe;    // standard output a pipe, not a file
  bool started_again;
  int status;  // the runner's
};

void PrintTo(const RunnerCase& c, std::ostream* out) { *out << c.name; }

class WineRunner : public testing::TestWithParam<RunnerCase> {};

TEST_P(WineRunner, StartsAgainOnlyWhatWineNeverStarted) {
  const RunnerCase& c = GetParam();
  const TempDir directory;
  directory.Write("start-1", c.first_start);
  // A start again ends as a run of ctlsync that succeeds.
  directory.Write("start-2", kWritesFirstLine + "exit 0\n");
  std::filesystem::create_directory(directory.Path("bin"));
  directory.Write("bin/wine",
                  "#!/bin/sh\n"
                  "starts=$(($(cat \"$FAKE_WINE/starts\" 2>/dev/null || echo 0) + 1))\n"
                  "echo \"$starts\" >\"$FAKE_WINE/starts\"\n"
                  ". \"$FAKE_WINE/start-$starts\"\n");
  ASSERT_EQ(chmod(directory.Path("bin/wine").c_str(), 0755), 0);
  std::filesystem::create_directory(directory.Path("prefix"));
  directory.Write("log", "");
  Invocation invocation{
      .program = CTLSYNC_WINE_RUNNER,
      .arguments = {"ctlsync.exe"},
      .environment = {"PATH=" + directory.Path("bin") + ":/usr/bin:/bin", "FAKE_WINE=" + directory.path(),
                      "WINEPREFIX=" + directory.Path("prefix"), "CTLSYNC_RUNNER_LOG=" + directory.Path("log")},
      .capture_standard_error = true,
  };
  int pipe_ends[2] = {-1, -1};
  if (c.output_to_a_pipe) {
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    invocation.standard_output = pipe_ends[1];
  }
  const Outcome outcome = RunProgram(directory.path(), invocation);
  if (c.output_to_a_pipe) {
    close(pipe_ends[1]);
    close(pipe_ends[0]);
  }
  EXPECT_TRUE(outcome.ExitedWith(c.status)) << Describe(outcome);
  EXPECT_EQ(directory.Read("starts"), c.started_again ? "2\n" : "1\n");
  const std::string log = directory.Read("log");
  if (c.started_again) {
    if (!c.output_to_a_pipe) {
      EXPECT_EQ(outcome.output, kFirstLine);
    }
    EXPECT_EQ(outcome.error, "");
    EXPECT_TRUE(log.starts_with("run_under_wine.sh: wine failed to start ctlsync.exe (")) << log;
    EXPECT_TRUE(log.ends_with("); starting it once more\n")) << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1) << "not one note: " << log;
  } else {
    EXPECT_EQ(log, "") << "noted as started again";
    // wine's line is shown, not kept from the run's standard error.
    if (c.first_start.find(kLostServer) != std::string::npos) {
      EXPECT_NE(outcome.error.find(kLostServer + "\n"), std::string::npos) << outcome.error;
    }
  }
}

std::string Says(const std::string& line) { return "echo '" + line + "' >&2\n"; }
const std::string kMapFailure = "wine: failed to map the shared user data: c0000018";

INSTANTIATE_TEST_SUITE_P(
    Starts, WineRunner,
    testing::Values(
        RunnerCase{"shared_user_data_not_mapped", Says(kMapFailure) + "exit 1\n", false, true, 0},
        RunnerCase{"shared_user_data_not_mapped_output_to_a_pipe", Says(kMapFailure) + "exit 1\n", true, true, 0},
        RunnerCase{"wineserver_lost_before_any_output", Says(kLostServer) + "exit 1\n", false, true, 0},
        RunnerCase{"wineserver_lost_after_the_first_line", kWritesFirstLine + Says(kLostServer) + "exit 1\n",
                   false, false, 1},
        RunnerCase{"wineserver_lost_beside_a_line_of_the_program",
                   Says("ctlsync: control.fle: cannot be read") + Says(kLostServer) + "exit 1\n", false, false, 1},
        RunnerCase{"wineserver_lost_with_another_status", Says(kLostServer) + "exit 57\n", false, false, 57},
        RunnerCase{"wineserver_lost_output_to_a_pipe", Says(kLostServer) + "exit 1\n", true, false, 1},
        RunnerCase{"program_failed_without_a_word", "exit 1\n", false, false, 1}),
    [](const testing::TestParamInfo<RunnerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ctlsync::program
