#include "tests/expected_text.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tests/program_run.h"
#include "tests/temp_dir.h"

namespace ctlsync::program {

namespace {

std::vector<std::string> EmptyPrefixRows() {
  std::vector<std::string> rows;
  std::istringstream in(ReadWholeFile(CTLSYNC_TEST_DATA "/table_empty_prefixes.txt"));
  for (std::string row; std::getline(in, row);) rows.push_back(row);
  if (rows.size() != 58) throw std::runtime_error("table_empty_prefixes.txt must hold 58 rows");
  return rows;
}

}  // namespace

std::string Lines(std::initializer_list<std::string_view> lines) {
  std::string bytes;
  for (const std::string_view line : lines) bytes.append(line).append("\r\n");
  return bytes;
}

std::string TextLines(std::initializer_list<std::string_view> lines) {
  const std::string_view line_end = ProgramIsForWindows() ? "\r\n" : "\n";
  std::string bytes;
  for (const std::string_view line : lines) bytes.append(line).append(line_end);
  return bytes;
}

std::string DetailLine(std::string_view file, std::string_view operation, std::string_view reason) {
  std::string line = "ctlsync: ";
  line.append(file).append(": ").append(operation).append(": ").append(reason);
  return TextLines({line});
}

Detail LastDetailLine(std::string_view text) {
  const std::string_view line_end = ProgramIsForWindows() ? "\r\n" : "\n";
  Detail detail;
  if (!text.ends_with(line_end)) return detail;
  text.remove_suffix(line_end.size());
  const std::size_t start = text.rfind('\n') + 1;  // npos + 1: the text's start
  std::string_view line = text.substr(start);
  if (!line.starts_with("ctlsync: ")) return detail;
  line.remove_prefix(9);
  detail.found = true;
  detail.before = text.substr(0, start);
  const std::size_t after_file = line.find(": ");
  const std::size_t after_operation =
      after_file == std::string_view::npos ? after_file : line.find(": ", after_file + 2);
  if (after_operation == std::string_view::npos) {  // a failure of no file: its reason alone
    detail.reason = line;
    return detail;
  }
  detail.file = line.substr(0, after_file);
  detail.operation = line.substr(after_file + 2, after_operation - after_file - 2);
  detail.reason = line.substr(after_operation + 2);
  return detail;
}

std::string LfWarning(const std::string& name) {
  const std::string conversion = ProgramIsForWindows()
                                     ? "powershell -c \"(gc " + name + ") | sc " + name + "\""
                                     : "sed -i 's/\\r*$/\\r/' " + name;
  return TextLines({"ctlsync: " + name +
                    ": warning: its lines end in LF alone, not CR LF, so it was read as one line; "
                    "to convert it: " + conversion});
}

bool IsSystemReason(std::string_view reason, std::string_view linux_words) {
  return ProgramIsForWindows() ? !reason.empty() && !reason.ends_with('\r') : reason == linux_words;
}

std::string Table(const std::vector<std::string>& rows) {
  std::vector<std::string> table = EmptyPrefixRows();
  for (const std::string& replacement : rows) {
    int replaced = 0;
    for (std::string& row : table) {
      // The first 13 characters, padding blanks included, are the key: "F QDETIN     C:QDETIN.DAT"
      // replaces the row that starts with "F QDETIN     ".
      if (row.compare(0, 13, replacement, 0, 13) == 0) {
        row = replacement;
        ++replaced;
      }
    }
    if (replaced != 1) throw std::runtime_error("no single table row for " + replacement);
  }
  std::string bytes;
  for (const std::string& row : table) bytes.append(row).append("\r\n");
  return bytes;
}

std::string ReportedLocation(std::string_view output, std::string_view before,
                             std::string_view message, std::string_view after) {
  const std::string head = std::string(before) + "\r\n" + std::string(message) +
                           " in module CTLSYNC  at address ";
  const std::string tail = "\r\n" + std::string(after);
  constexpr std::size_t kLocationSize = 9;
  // The exact total size keeps head and tail from overlapping and leaves just nine characters
  // between them for the location.
  if (output.size() != head.size() + kLocationSize + tail.size() || !output.starts_with(head) ||
      !output.ends_with(tail))
    return "";
  const std::string_view location = output.substr(head.size(), kLocationSize);
  for (std::size_t i = 0; i < kLocationSize; ++i) {
    const char c = location[i];
    const bool hex_digit = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (i == 4 ? c != ':' : !hex_digit) return "";
  }
  return std::string(location);
}

std::string Visible(std::string_view bytes) {
  std::string visible;
  for (const char c : bytes) {
    // A negative char would be widened with its sign and print as FFFFFF80 instead of 80.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') visible += "\\r";
    else if (c == '\n') visible += "\\n\n";
    else if (c == '\t') visible += "\\t";
    else if (byte < 32 || byte > 126) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      visible += hex;
    } else {
      visible += c;
    }
  }
  return visible;
}

}  // namespace ctlsync::program
