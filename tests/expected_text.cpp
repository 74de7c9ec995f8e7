/*
 * Builds the bytes that tests expect of a run and picks the location out of a failure report.
 * Lines and Table add the CR LF themselves, so rows are passed without it. Table starts from the
 * rows of the data file and throws when their number is wrong or a replacement fits no single row,
 * so a faulty expectation cannot pass for a result.
 */
#include "tests/expected_text.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>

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
