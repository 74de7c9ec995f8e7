// What the arguments ask of the updater: its run, the check, the usage text
// or the version. Nothing starts the updater with arguments but a person, so
// an argument that is none of the options is refused rather than guessed at:
// a file-rewriting tool must not take a misspelt "--check" for a run.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync {

enum class Action { kRun, kCheck, kHelp, kVersion, kRefuse };

struct Request {
  Action action;
  // With kRefuse: the first argument that is none of the options.
  std::string_view unknown_argument = {};
  bool operator==(const Request&) const = default;
};

// The exit status of a refused command line: no failure has this number.
inline constexpr int kUnknownArgumentStatus = 2;

// `arguments` without the program's name, as main() has them: looking at
// them takes no memory, so that the check, which reports running out of
// memory, is reached however little there is. Every argument must be one of
// the options, given any number of times: "--check", "--help", "-h" (and
// "/?" when `slash_question_is_help`) and "--version". One that is not
// refuses the whole command line, whatever else it holds. Otherwise the
// first of help and version decides; without them "--check" asks for the
// check; with no argument it is the run.
Request RequestOf(std::span<const char* const> arguments, bool slash_question_is_help);

// The same with this build's convention: "/?" asks for help in the Windows
// build only.
Request RequestOf(std::span<const char* const> arguments);

// What "--help" prints, every line ending in the system's line end (LF on
// Linux, CR LF on Windows), as all the project's own texts do.
std::string UsageText();

// "ctlsync X.Y.Z" and the system's line end: the project's version.
std::string VersionLine();

// The line on standard error that refuses `argument`, naming it as typed
// on one line (ArgumentAsShown: the console's code page where it has the
// characters, otherwise their bytes as the check's diff shows them).
std::string UnknownArgumentLine(std::string_view argument);

}  // namespace ctlsync
