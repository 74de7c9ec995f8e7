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

// Each line followed by the line end of the project's own texts on the
// system of the chosen program: LF for Linux, CR LF for Windows.
std::string TextLines(std::initializer_list<std::string_view> lines);

// The detail line on standard error beside a failure's report:
// "ctlsync: FILE: OPERATION: REASON" and the system's line end.
std::string DetailLine(std::string_view file, std::string_view operation, std::string_view reason);

// The detail line at the end of `text`, split off: what comes before it and
// the file, operation and reason it names (a failure of no file, such as
// running out of memory, names its reason alone). `found` is false when the
// last line of `text` is not a detail line with the system's line end.
struct Detail {
  bool found = false;
  std::string before, file, operation, reason;
};
Detail LastDetailLine(std::string_view text);

// Whether `reason` is the system's own words for the error: exactly
// `linux_words` from the Linux build; from the Windows build any words, as
// the system's language gives them.
bool IsSystemReason(std::string_view reason, std::string_view linux_words);

// The one warning line, on standard error, of a control file `name` whose
// lines end in LF alone, with the system's way to convert it.
std::string LfWarning(const std::string& name);

// What a run prints before its first pass, with DD_DIR unset or empty and
// with DD_DIR set.
inline constexpr std::string_view kStartLines = "Updating file names in control file ......\r\n\r\n";
inline constexpr std::string_view kStartLinesWithDdDir =
    "Updating file names in control file ......\r\n\r\n$DD_DIR being added\r\n\r\n\r\n";

// The 58 table rows with CR LF, all prefixes empty, except the rows given in
// full in `rows`: each replaces the row of the same logical name.
std::string Table(const std::vector<std::string>& rows = {});

// The location in the failure report of `message` when `output` is exactly
// `before`, the report and `after`. The report is CR LF, the message,
// " in module CTLSYNC  at address " (two blanks before "at"), a location of
// four upper-case hexadecimal digits, ":" and four more, and CR LF. "" when
// `output` is anything else.
std::string ReportedLocation(std::string_view output, std::string_view before,
                             std::string_view message, std::string_view after = "");

// Bytes made readable for a failure message: CR, LF, tab and the bytes
// outside 32 to 126 as escapes.
std::string Visible(std::string_view bytes);

}  // namespace ctlsync::program
