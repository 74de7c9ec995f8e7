#include "updater/control_file_diff.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "tests/support/apply_unified_diff.h"

namespace ctlsync {
namespace {

constexpr std::string_view kNames[] = {"control.fle", "control.fle (updated)"};

std::string RawDiffOf(std::string_view old_bytes, std::string_view new_bytes) {
  std::string diff;
  WriteUnifiedDiff(old_bytes, new_bytes, kNames[0], kNames[1],
                   [&diff](std::string_view piece) { diff.append(piece); });
  return diff;
}

// The diff as one string, its CR LF line ends written as "\n" for reading.
std::string DiffOf(std::string_view old_bytes, std::string_view new_bytes) {
  const std::string diff = RawDiffOf(old_bytes, new_bytes);
  std::string shown;
  for (std::size_t i = 0; i < diff.size(); ++i) {
    if (diff.compare(i, 2, "\r\n") == 0) {
      shown += '\n';
      ++i;
    } else {
      if (diff[i] == '\r' || diff[i] == '\n') ADD_FAILURE() << "a bare CR or LF in the diff";
      shown += diff[i];
    }
  }
  return shown;
}

// All the bytes of a literal, NULs too.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

constexpr std::string_view kHeader = "--- control.fle\n+++ control.fle (updated)\n";

struct DiffCase {
  const char* name;
  std::string old_bytes;
  std::string new_bytes;
  std::string hunks;  // what follows the two header lines; none: no diff at all
};

void PrintTo(const DiffCase& c, std::ostream* out) { *out << c.name; }

const DiffCase kDiffCases[] = {
    {"equal", "A\r\nB\r\n", "A\r\nB\r\n", ""},
    {"both_empty", "", "", ""},
    {"one_line_changed", "A\r\n", "B\r\n", "@@ -1 +1 @@\n-A\n+B\n"},
    {"into_an_empty_file", "", "A\r\nB\r\n", "@@ -0,0 +1,2 @@\n+A\n+B\n"},
    {"everything_removed", "A\r\nB\r\n", "", "@@ -1,2 +0,0 @@\n-A\n-B\n"},
    {"three_lines_of_context",
     "1\r\n2\r\n3\r\n4\r\n5\r\nX\r\n6\r\n7\r\n8\r\n9\r\n", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9\r\n",
     "@@ -3,7 +3,6 @@\n 3\n 4\n 5\n-X\n 6\n 7\n 8\n"},
    {"insertion_names_the_line_before", "1\r\n2\r\n", "1\r\n2\r\nY\r\n", "@@ -1,2 +1,3 @@\n 1\n 2\n+Y\n"},
    {"changes_six_apart_share_a_hunk",
     "X\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\nX\r\n", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n",
     "@@ -1,8 +1,6 @@\n-X\n 1\n 2\n 3\n 4\n 5\n 6\n-X\n"},
    {"changes_seven_apart_get_two_hunks",
     "X\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\nX\r\n", "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n",
     "@@ -1,4 +1,3 @@\n-X\n 1\n 2\n 3\n@@ -6,4 +5,3 @@\n 5\n 6\n 7\n-X\n"},
    {"removed_lines_come_before_added_ones", "A\r\nOLD1\r\nOLD2\r\nZ\r\n", "A\r\nNEW\r\nZ\r\n",
     "@@ -1,4 +1,3 @@\n A\n-OLD1\n-OLD2\n+NEW\n Z\n"},
    // Only CR LF ends a line: every other byte is shown, "<" too, and "\"
    // stays as it is.
    {"bytes_outside_printable_ascii",
     Bytes("NUL\0EOF\x1a" "CR\rLF\nTAB\t\x7f\x80\xc4\xff<>\\x41\r\n"), "A\r\n",
     "@@ -1 +1 @@\n-NUL<00>EOF<1A>CR<0D>LF<0A>TAB<09><7F><80><C4><FF><3C>>\\x41\n+A\n"},
    {"lf_only_file_is_one_line", "A\nB\n", "A\r\nB\r\n",
     "@@ -1 +1,2 @@\n-A<0A>B<0A>\n\\ No CR LF at end of file\n+A\n+B\n"},
    {"cr_before_cr_lf_stays_in_the_line", "A\r\r\nB\r\n", "A\r\nB\r\n", "@@ -1,2 +1,2 @@\n-A<0D>\n+A\n B\n"},
    {"last_line_without_cr_lf", "A\r\nB", "A\r\nB\r\n",
     "@@ -1,2 +1,2 @@\n A\n-B\n\\ No CR LF at end of file\n+B\n"},
    {"only_the_line_end_missing_at_the_end", "A\r\nB\r\nC", "A\r\nB\r\nC\r\n",
     "@@ -1,3 +1,3 @@\n A\n B\n-C\n\\ No CR LF at end of file\n+C\n"},
    {"bytes_after_the_last_cr_lf", "A\r\n\x1a", "A\r\n", "@@ -1,2 +1 @@\n A\n-<1A>\n\\ No CR LF at end of file\n"},
    {"empty_lines", "\r\n\r\nA\r\n", "A\r\n", "@@ -1,3 +1 @@\n-\n-\n A\n"},
    // A line that moved is one removal and one addition, the least there is.
    {"moved_line", "A\r\nB\r\nC\r\nD\r\n", "B\r\nC\r\nD\r\nA\r\n", "@@ -1,4 +1,4 @@\n-A\n B\n C\n D\n+A\n"},
};

class UnifiedDiff : public testing::TestWithParam<DiffCase> {};

TEST_P(UnifiedDiff, ShowsTheChangedLinesWithTheirContext) {
  const DiffCase& c = GetParam();
  EXPECT_EQ(DiffOf(c.old_bytes, c.new_bytes), c.hunks.empty() ? "" : std::string(kHeader) + c.hunks);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnifiedDiff, testing::ValuesIn(kDiffCases),
                         [](const testing::TestParamInfo<DiffCase>& info) { return info.param.name; });

TEST(UnifiedDiff, BytesThatDifferAlwaysGiveADiff) {
  for (const auto& [old_bytes, new_bytes] : std::vector<std::pair<std::string, std::string>>{
           {"A", "A\r\n"}, {"A\r\n", "A\r\n\r\n"}, {std::string("A\0\r\n", 4), "A\r\n"}, {"\r", ""}})
    EXPECT_NE(DiffOf(old_bytes, new_bytes), "") << VisibleLine(old_bytes);
}

// ---- Applying a diff gives the new version, with no more edits than needed --

// The fewest removals and additions that turn one list of lines into the other.
std::size_t EditDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> lcs(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;)
    for (std::size_t j = b.size(); j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  return a.size() + b.size() - 2 * lcs[0][0];
}

TEST(UnifiedDiff, AppliedToTheOldVersionGivesTheNewWithTheFewestEdits) {
  std::mt19937 random(14);  // NOLINT(cert-msc51-cpp): the same cases in every run
  const std::vector<std::string> pool = {"A KEPT", "B", "", "F AREAFL     AREAFL.FLE", "  P  ",
                                         std::string("N\0UL", 4), "C\rR", "L\nF", "Z"};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> old_lines, new_lines;
    const auto pick = [&](std::vector<std::string>& lines) {
      const int count = static_cast<int>(random() % 14);
      for (int i = 0; i < count; ++i) lines.push_back(pool[random() % pool.size()]);
    };
    pick(old_lines);
    pick(new_lines);
    std::string old_bytes, new_bytes;
    for (std::string& line : old_lines) old_bytes += line += "\r\n";
    for (std::string& line : new_lines) new_bytes += line += "\r\n";
    // Now and then an old version whose last line has no CR LF (an empty
    // last line without one is no line at all).
    if (round % 5 == 0 && !old_lines.empty() && old_lines.back() != "\r\n") {
      old_bytes.resize(old_bytes.size() - 2);
      old_lines.back().resize(old_lines.back().size() - 2);
    }
    const std::string diff = RawDiffOf(old_bytes, new_bytes);
    SCOPED_TRACE(VisibleLine(old_bytes) + " -> " + VisibleLine(new_bytes) + "\n" + DiffOf(old_bytes, new_bytes));
    const AppliedDiff applied =
        ApplyUnifiedDiff(diff, old_bytes, "--- control.fle\r\n+++ control.fle (updated)\r\n");
    EXPECT_EQ(VisibleLine(applied.bytes), VisibleLine(new_bytes));
    EXPECT_EQ(applied.edits, EditDistance(old_lines, new_lines));
  }
}

// Large versions far apart: the kept records, every hundredth pair of them
// swapped, with the old file-assignment records among them in the old
// version and the table at the end of the new one: tens of thousands of
// edits, more than the search takes.
TEST(UnifiedDiff, DiffOfLargeVersionsFarApartAppliesToTheOldVersion) {
  std::vector<std::string> rows, records;
  for (int row = 0; row < 58; ++row) rows.push_back("F ROW" + std::to_string(row) + "     ROW.FLE\r\n");
  for (int i = 0; i < 20000; ++i) records.push_back("K RECORD " + std::to_string(i) + "\r\n");
  std::string old_bytes, new_bytes;
  for (std::size_t i = 0; i < records.size(); ++i) old_bytes += records[i] + rows[i % rows.size()];
  for (std::size_t i = 0; i + 1 < records.size(); i += 100) std::swap(records[i], records[i + 1]);
  for (const std::string& record : records) new_bytes += record;
  for (const std::string& row : rows) new_bytes += row;
  const AppliedDiff applied = ApplyUnifiedDiff(RawDiffOf(old_bytes, new_bytes), old_bytes,
                                               "--- control.fle\r\n+++ control.fle (updated)\r\n");
  EXPECT_TRUE(applied.bytes == new_bytes);
}

// `count` records "K RECORD n", with `changed(n)` giving the lines that stand
// for some of them.
std::string Records(int count, const std::function<std::string(int)>& changed = {}) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    const std::string line = changed ? changed(i) : "";
    bytes += (line.empty() ? "K RECORD " + std::to_string(i) : line) + "\r\n";
  }
  return bytes;
}

// Up to a thousand edits between the lines alike at both ends, the diff is
// the shortest; past them, every line between those ends is removed or
// added. Either way the diff leads from the old version to the new.
TEST(UnifiedDiff, PastAThousandEditsTheLinesBetweenTheAlikeEndsAreOneReplacement) {
  for (const auto& [changed_lines, edits] : std::vector<std::pair<int, std::size_t>>{{500, 1000}, {501, 4002}}) {
    SCOPED_TRACE(std::to_string(changed_lines) + " lines changed");
    // Every fourth line from the second, so that the first line is alike.
    const auto changed = [count = changed_lines](int i) {
      return i % 4 == 1 && i / 4 < count ? "CHANGED " + std::to_string(i) : std::string();
    };
    const std::string old_bytes = Records(4000);
    const std::string new_bytes = Records(4000, changed);
    const AppliedDiff applied = ApplyUnifiedDiff(RawDiffOf(old_bytes, new_bytes), old_bytes,
                                                 "--- control.fle\r\n+++ control.fle (updated)\r\n");
    EXPECT_TRUE(applied.bytes == new_bytes);
    EXPECT_EQ(applied.edits, edits);
  }
}

// Large versions alike but for a few lines far apart are searched whole:
// the shortest diff, as in a small file.
TEST(UnifiedDiff, LargeVersionsAlikeButForAFewLinesGiveTheShortestDiff) {
  const auto changed = [](int i) {
    return i == 1 ? std::string("CHANGED") : i == 39998 ? std::string("ADDED\r\nK RECORD 39998") : std::string();
  };
  const std::string old_bytes = Records(40000) + "F ROW     ROW.FLE\r\n";
  const std::string new_bytes = Records(40000, changed) + "F TABLE     TABLE.FLE\r\n";
  EXPECT_EQ(DiffOf(old_bytes, new_bytes), std::string(kHeader) +
                                              "@@ -1,5 +1,5 @@\n K RECORD 0\n-K RECORD 1\n+CHANGED\n K RECORD 2\n"
                                              " K RECORD 3\n K RECORD 4\n"
                                              "@@ -39996,6 +39996,7 @@\n K RECORD 39995\n K RECORD 39996\n"
                                              " K RECORD 39997\n+ADDED\n K RECORD 39998\n K RECORD 39999\n"
                                              "-F ROW     ROW.FLE\n+F TABLE     TABLE.FLE\n");
}

TEST(UnifiedDiff, ComesInPiecesThatEndWithWholeLines) {
  std::string old_bytes, new_bytes;
  for (int i = 0; i < 20000; ++i) {
    old_bytes += "A RECORD " + std::to_string(i) + "  \r\n";
    new_bytes += "A RECORD " + std::to_string(i) + "\r\n";
  }
  std::vector<std::string> pieces;
  WriteUnifiedDiff(old_bytes, new_bytes, "a", "b", [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_GT(pieces.size(), 1u);
  std::string whole;
  for (const std::string& piece : pieces) {
    EXPECT_TRUE(piece.ends_with("\r\n"));
    whole += piece;
  }
  EXPECT_TRUE(whole.starts_with("--- a\r\n+++ b\r\n@@ -1,20000 +1,20000 @@\r\n-A RECORD 0  \r\n"));
  EXPECT_TRUE(whole.ends_with("+A RECORD 19999\r\n"));
}

TEST(VisibleLine, LeavesPrintableAsciiButTheAngleBracketAsItIs) {
  EXPECT_EQ(VisibleLine("F D00102     $DD_DIR\\RVC00102.DAT"), "F D00102     $DD_DIR\\RVC00102.DAT");
  EXPECT_EQ(VisibleLine(" ~<>"), " ~<3C>>");
  EXPECT_EQ(VisibleLine(std::string("\0\x1f\x7f\xff", 4)), "<00><1F><7F><FF>");
}

// The notation a byte at a time, as the header describes it.
std::string VisibleByteByByte(std::string_view line) {
  std::string shown;
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126 && c != '<') {
      shown += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      shown += {'<', kHex[byte >> 4], kHex[byte & 15], '>'};
    }
  }
  return shown;
}

// The bytes are tested several at a time: every byte value in every
// position of lines of every length up to past two words, then random lines.
TEST(VisibleLine, ShowsEveryByteInEveryPositionAsTheByteByByteNotation) {
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (int value = 0; value < 256; ++value) {
        std::string line(length, 'a');
        line[position] = static_cast<char>(value);
        ASSERT_EQ(VisibleLine(line), VisibleByteByByte(line)) << "length " << length << ", byte " << value
                                                              << " at " << position;
      }
    }
  }
  std::mt19937 random(20270104);  // NOLINT(cert-msc51-cpp): the same lines on every run
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40), plain(0, 3);
  for (int round = 0; round < 20000; ++round) {
    std::string line(static_cast<std::size_t>(length(random)), ' ');
    // Mostly printable bytes, so that runs of every length occur.
    for (char& c : line) c = static_cast<char>(plain(random) != 0 ? 32 + byte(random) % 95 : byte(random));
    ASSERT_EQ(VisibleLine(line), VisibleByteByByte(line)) << VisibleByteByByte(line);
  }
}

}  // namespace
}  // namespace ctlsync
