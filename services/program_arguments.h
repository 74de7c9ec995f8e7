// The program's arguments as the system gives them, and an argument as a
// refusal names it. On Windows the command line is read in UTF-16 and each
// argument handed on in UTF-8, so that no character is taken for another (a
// full-width "－" for "-", or a "Ж" that the 8-bit code page has not for
// "?"); on POSIX the bytes of argv are the arguments.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ctlsync {

// The arguments after the program's name; `argc` and `argv` are main()'s.
std::span<const char* const> ProgramArguments(int argc, char** argv);

// `argument` made fit for one line of the console: printable ASCII as it is
// (but "<"), each other character in the console's code page where that
// shows it (Windows), every byte left as <XX>, as the check's diff shows it.
std::string ArgumentAsShown(std::string_view argument);

}  // namespace ctlsync
