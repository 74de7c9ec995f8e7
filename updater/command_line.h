// What the arguments ask of the updater: its run, the check, the usage text
// or the version. The programs that start the updater may pass anything, so
// an argument that is none of the options is ignored, as it always was.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync {

enum class Request { kRun, kCheck, kHelp, kVersion };

// `arguments` without the program's name. The first of "--help", "-h" (and
// "/?" when `slash_question_is_help`) and "--version" decides; without one of
// them "--check" anywhere asks for the check; otherwise it is the run.
Request RequestOf(std::span<const std::string_view> arguments, bool slash_question_is_help);

// The same with this build's convention: "/?" asks for help in the Windows
// build only.
Request RequestOf(std::span<const std::string_view> arguments);

// What "--help" prints, every line ending in CR LF as all the updater's lines do.
std::string_view UsageText();

// "ctlsync X.Y.Z" and CR LF: the project's version.
std::string VersionLine();

}  // namespace ctlsync
