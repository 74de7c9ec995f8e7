// Expected bytes of whole runs, written from the rules of the control file:
// lines with their CR LF, the start lines, the 58-row table of file
// assignments (tests/data/table_empty_prefixes.txt) and the failure report.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ctlsync::program {

// Each line followed by CR LF.
std::string Lines(std::initializer_list<std::string_view> lines);

// What a run prints before its first pass, with DD_DIR unset or empty and
// with DD_DIR set.
inline constexpr std::string_view kStartLines = "Updating file names in control file ......\r\n\r\n";
inline constexpr std::string_view kStartLinesWithDdDir =
    "Updating file names in control file ......\r\n\r\n$DD_DIR being added\r\n\r\n\r\n";

// The 58 table rows with CR LF, all prefixes empty, except the rows given in
// full in `rows`: each replaces the row of the same logical name.
std::string Table(const std::vector<std::string>& rows = {});

// A pattern for the whole standard output of a failed run that printed
// `start_lines` and then the report of `message`, the location left open as a
// group: CR LF, the message, " in module CTLSYNC  at address XXXX:XXXX", CR LF.
std::string ReportPattern(std::string_view start_lines, std::string_view message);

// A regular expression that matches exactly `text`.
std::string Literally(std::string_view text);

// Bytes made readable for a failure message: CR, LF, tab and the bytes
// outside 32 to 126 as escapes.
std::string Visible(std::string_view bytes);

}  // namespace ctlsync::program
