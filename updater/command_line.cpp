#include "updater/command_line.h"

#include "services/console.h"
#include "services/program_arguments.h"

namespace ctlsync {

namespace {

// Both come from the build (CMakeLists.txt), which also checks that the
// manual page names the same version.
constexpr std::string_view kVersion = CTLSYNC_VERSION;
constexpr bool kBuildTakesSlashQuestion = CTLSYNC_SLASH_QUESTION_IS_HELP;

// Each line ends in LF here; the system's line end replaces it as printed.
constexpr std::string_view kUsage =
    "Usage: ctlsync [--check]\n"
    "       ctlsync --help | --version\n"
    "\n"
    "Brings control.fle in the current directory up to date: keeps its\n"
    "records, drops the old file-assignment records and appends the 58 rows\n"
    "of the file-assignment table. With DD_DIR set to a value that is not\n"
    "empty, three data files get the literal prefix $DD_DIR\\.\n"
    "\n"
    "  --check     change nothing: print what a run would change in\n"
    "              control.fle as a unified diff; exit status 0 when it is up\n"
    "              to date, 1 when a run would change it, the failure's number\n"
    "              when the check fails (its report then on standard error)\n"
    "  -h, --help  print this text (on Windows also /?)\n"
    "  --version   print the version\n"
    "\n"
    "--help and --version come before --check; of those two, the first given\n"
    "counts. Any other argument is refused with exit status 2, and no file is\n"
    "opened. See ctlsync(1).\n";

bool IsHelp(std::string_view argument, bool slash_question_is_help) {
  return argument == "--help" || argument == "-h" || (slash_question_is_help && argument == "/?");
}

// An option added here but not handled in RequestOf's second loop would fall through to the check.
bool IsOption(std::string_view argument, bool slash_question_is_help) {
  return IsHelp(argument, slash_question_is_help) || argument == "--version" || argument == "--check";
}

}  // namespace

Request RequestOf(std::span<const char* const> arguments, bool slash_question_is_help) {
  // {"--help", "--dry-run"} is refused, naming "--dry-run". The result views the argument's own
  // bytes, so these must outlive it.
  for (const std::string_view argument : arguments)
    if (!IsOption(argument, slash_question_is_help)) return {Action::kRefuse, argument};
  for (const std::string_view argument : arguments) {
    if (IsHelp(argument, slash_question_is_help)) return {Action::kHelp};
    if (argument == "--version") return {Action::kVersion};
  }
  // Only "--check" can be left by now, so any argument at all means the check.
  return {arguments.empty() ? Action::kRun : Action::kCheck};
}

Request RequestOf(std::span<const char* const> arguments) {
  return RequestOf(arguments, kBuildTakesSlashQuestion);
}

std::string UsageText() { return WithSystemLineEnds(kUsage); }

std::string VersionLine() {
  std::string line = "ctlsync ";
  line.append(kVersion).append(SystemLineEnd());
  return line;
}

std::string UnknownArgumentLine(std::string_view argument) {
  std::string line = "ctlsync: unknown argument \"";
  line.append(ArgumentAsShown(argument)).append("\"; ctlsync --help lists the options").append(SystemLineEnd());
  return line;
}

}  // namespace ctlsync
