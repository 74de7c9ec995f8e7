/*
 * Turns the program's arguments into one request and builds the texts that answer help, version
 * and refusal. The arguments are read in two passes, first for anything unknown, then for help or
 * version, so a refusal outranks whatever else was given. Neither pass allocates; only the version
 * and refusal lines build strings.
 */
#include "updater/command_line.h"

#include "updater/control_file_diff.h"

namespace ctlsync {

namespace {

// Both come from the build (CMakeLists.txt), which also checks that the
// manual page names the same version.
constexpr std::string_view kVersion = CTLSYNC_VERSION;
constexpr bool kBuildTakesSlashQuestion = CTLSYNC_SLASH_QUESTION_IS_HELP;

// The tests hold every line to 80 characters, a CR LF ending and the naming of each option.
constexpr std::string_view kUsage =
    "Usage: ctlsync [--check]\r\n"
    "       ctlsync --help | --version\r\n"
    "\r\n"
    "Brings control.fle in the current directory up to date: keeps its\r\n"
    "records, drops the old file-assignment records and appends the table of\r\n"
    "58. With DD_DIR set to a value that is not empty, three data files get\r\n"
    "the prefix $DD_DIR\\.\r\n"
    "\r\n"
    "  --check     change nothing: print what a run would change in\r\n"
    "              control.fle as a unified diff; exit status 0 when it is up\r\n"
    "              to date, 1 when a run would change it, the failure's number\r\n"
    "              when the check fails\r\n"
    "  -h, --help  print this text (on Windows also /?)\r\n"
    "  --version   print the version\r\n"
    "\r\n"
    "--help and --version come before --check; of those two, the first given\r\n"
    "counts. Any other argument is refused with exit status 2, and no file is\r\n"
    "opened. See ctlsync(1).\r\n";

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

std::string_view UsageText() { return kUsage; }

std::string VersionLine() {
  std::string line = "ctlsync ";
  line.append(kVersion).append("\r\n");
  return line;
}

std::string UnknownArgumentLine(std::string_view argument) {
  std::string line = "ctlsync: unknown argument \"";
  // VisibleLine turns a line feed into <0A>, for instance.
  line.append(VisibleLine(argument)).append("\"; ctlsync --help lists the options\r\n");
  return line;
}

}  // namespace ctlsync
