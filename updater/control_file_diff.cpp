#include "updater/control_file_diff.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace ctlsync {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kContextLines = 3;
constexpr std::size_t kOutputPiece = std::size_t{64} * 1024;
constexpr std::string_view kNoLineEndMark = "\\ No CR LF at end of file";

// The lines of a version, each with its CR LF: only the last may lack it.
// Two lines are the same when these views are equal.
using Lines = std::vector<std::string_view>;

Lines LinesOf(std::string_view bytes) {
  std::size_t count = 0;  // counted first, so that the lines take no more room than they need
  for (std::size_t end = 0; (end = bytes.find(kLineEnd, end)) != std::string_view::npos; end += 2) ++count;
  Lines lines;
  lines.reserve(count + 1);
  while (!bytes.empty()) {
    const std::size_t end = bytes.find(kLineEnd);
    const std::size_t length = end == std::string_view::npos ? bytes.size() : end + kLineEnd.size();
    lines.push_back(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
  return lines;
}

// A stretch where the versions differ: old lines [old_begin, old_end) are
// replaced by new lines [new_begin, new_end). Between two stretches, and
// before the first and after the last, the lines are the same in both.
struct Change {
  std::size_t old_begin, old_end, new_begin, new_end;
};

// The search for the fewest removals and additions gives up past this many
// of them: a control file rewritten whole needs a few hundred. Its memory
// grows with the square of the edits (8 MB at most), its time with the
// edits times the lines, so that a large file far from the one a run
// writes costs little.
constexpr std::ptrdiff_t kMostEdits = 1000;

// A run of lines that stay: `length` lines from old line `old_begin` on,
// the same as those from new line `new_begin` on.
struct Kept {
  std::ptrdiff_t old_begin, new_begin, length;
};

using LineSpan = std::span<const std::string_view>;

// The runs of lines that stay in a shortest diff of the versions, in order,
// the last ending with both; none past kMostEdits. Myers' O(ND) search:
// after d edits, the furthest old line each diagonal (old line less new
// line) reaches, from the start and along the lines alike.
std::optional<std::vector<Kept>> ShortestDiff(LineSpan old_lines, LineSpan new_lines) {
  const auto old_size = std::ssize(old_lines), new_size = std::ssize(new_lines);
  // furthest[d][k + d] for the diagonals k = -d, -d + 2, ..., d.
  std::vector<std::vector<std::ptrdiff_t>> furthest;
  // After d edits, whether diagonal k was reached by an addition from k + 1
  // rather than a removal from k - 1: whichever reached further before.
  const auto by_addition = [&](std::ptrdiff_t d, std::ptrdiff_t k) {
    const std::vector<std::ptrdiff_t>& before = furthest[d - 1];
    return k == -d || (k != d && before[k - 1 + d - 1] < before[k + 1 + d - 1]);
  };
  for (std::ptrdiff_t d = 0; d <= kMostEdits; ++d) {
    furthest.emplace_back(2 * d + 1);
    for (std::ptrdiff_t k = -d; k <= d; k += 2) {
      std::ptrdiff_t x = 0;
      if (d > 0) x = by_addition(d, k) ? furthest[d - 1][k + d] : furthest[d - 1][k + d - 2] + 1;
      while (x < old_size && x - k < new_size && old_lines[x] == new_lines[x - k]) ++x;
      furthest[d][k + d] = x;
      if (x < old_size || x - k < new_size) continue;
      // The end: back from it, each edit's diagonal names the one before.
      std::vector<Kept> kept;
      std::ptrdiff_t end = x, diagonal = k;
      for (std::ptrdiff_t e = d; e > 0; --e) {
        const bool addition = by_addition(e, diagonal);
        const std::ptrdiff_t from = addition ? diagonal + 1 : diagonal - 1;
        const std::ptrdiff_t from_end = furthest[e - 1][from + e - 1];
        const std::ptrdiff_t begin = addition ? from_end : from_end + 1;
        kept.push_back({begin, begin - diagonal, end - begin});
        end = from_end;
        diagonal = from;
      }
      kept.push_back({0, 0, end});
      std::reverse(kept.begin(), kept.end());
      return kept;
    }
  }
  return std::nullopt;
}

// The changes between the versions, in order. The lines alike at both ends
// are set aside, and a shortest diff pairs the lines that stay between
// them; past kMostEdits, those lines are one plain replacement.
std::vector<Change> Changes(const Lines& old_lines, const Lines& new_lines) {
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines[head] == new_lines[head]) ++head;
  std::size_t tail = 0;
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines[old_lines.size() - 1 - tail] == new_lines[new_lines.size() - 1 - tail])
    ++tail;
  const std::size_t old_end = old_lines.size() - tail, new_end = new_lines.size() - tail;
  const std::optional<std::vector<Kept>> kept =
      ShortestDiff(LineSpan(old_lines).subspan(head, old_end - head), LineSpan(new_lines).subspan(head, new_end - head));
  if (!kept) return {{head, old_end, head, new_end}};
  std::vector<Change> changes;
  std::size_t old_next = head, new_next = head;
  for (const Kept& run : *kept) {
    const std::size_t old_begin = head + static_cast<std::size_t>(run.old_begin);
    const std::size_t new_begin = head + static_cast<std::size_t>(run.new_begin);
    if (old_begin > old_next || new_begin > new_next) changes.push_back({old_next, old_begin, new_next, new_begin});
    old_next = old_begin + static_cast<std::size_t>(run.length);
    new_next = new_begin + static_cast<std::size_t>(run.length);
  }
  return changes;
}

// Whether the diff shows a byte as it is: printable ASCII but "<".
constexpr bool ShownAsItIs(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 32 && byte <= 126 && c != '<';
}

// The end of the run of bytes shown as they are from `from` on, eight bytes
// tested at a time. Each test works on a byte's low seven bits, where no sum
// carries into the next byte, so every byte's top bit tells its own answer.
const char* EndOfShownRun(const char* from, const char* end) {
  constexpr std::uint64_t kEach = 0x0101010101010101u, kTops = 0x80 * kEach, kLows = 0x7F * kEach;
  while (end - from >= 8) {
    std::uint64_t word;
    std::memcpy(&word, from, sizeof word);
    const std::uint64_t low = word & kLows;
    const std::uint64_t from_space = low + 0x60 * kEach;             // 20h and up
    const std::uint64_t delete_byte = low + kEach;                   // 7Fh
    const std::uint64_t not_angle = ((low ^ 0x3C * kEach) + kLows);  // all but "<"
    const std::uint64_t shown = ~word & from_space & ~delete_byte & not_angle & kTops;
    if (shown != kTops) return from + std::countr_zero(~shown & kTops) / 8;
    from += 8;
  }
  return std::find_if_not(from, end, ShownAsItIs);
}

// A line's bytes as the diff shows them, appended to `shown`: each run of
// bytes shown as they are in one append, as nearly every line is one such
// run.
void AppendVisible(std::string_view text, std::string& shown) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char* next = text.data();
  const char* const end = next + text.size();
  for (;;) {
    const char* const run_end = EndOfShownRun(next, end);
    shown.append(next, run_end);
    if (run_end == end) return;
    const auto byte = static_cast<unsigned char>(*run_end);
    const char escape[] = {'<', kHex[byte >> 4], kHex[byte & 15], '>'};
    shown.append(escape, sizeof escape);
    next = run_end + 1;
  }
}

class DiffWriter {
 public:
  explicit DiffWriter(const DiffOutput& output) : output_(output) {}

  void Line(std::string_view text) {
    buffer_.append(text).append(kLineEnd);
    if (buffer_.size() >= kOutputPiece) Flush();
  }

  // A line of a version, with its mark (" ", "-" or "+") in front.
  void VersionLine(char mark, std::string_view line) {
    buffer_ += mark;
    const bool terminated = line.ends_with(kLineEnd);
    AppendVisible(terminated ? line.substr(0, line.size() - kLineEnd.size()) : line, buffer_);
    Line("");
    if (!terminated) Line(kNoLineEndMark);
  }

  void Flush() {
    if (buffer_.empty()) return;
    output_(buffer_);
    buffer_.clear();
  }

 private:
  const DiffOutput& output_;
  std::string buffer_;
};

// "start,count" of a hunk's range, as unified diffs give it: the count is
// left out when it is 1, and an empty range names the line before it.
std::string Range(std::size_t begin, std::size_t count) {
  if (count == 1) return std::to_string(begin + 1);
  return std::to_string(count == 0 ? begin : begin + 1) + "," + std::to_string(count);
}

}  // namespace

void WriteUnifiedDiff(std::string_view old_bytes, std::string_view new_bytes,
                      std::string_view old_name, std::string_view new_name,
                      const DiffOutput& output) {
  if (old_bytes == new_bytes) return;
  const Lines old_lines = LinesOf(old_bytes), new_lines = LinesOf(new_bytes);
  const std::vector<Change> changes = Changes(old_lines, new_lines);
  DiffWriter writer(output);
  writer.Line(std::string("--- ").append(old_name));
  writer.Line(std::string("+++ ").append(new_name));
  for (std::size_t first = 0; first < changes.size();) {
    // A hunk holds the changes that are at most twice the context apart.
    std::size_t last = first;
    while (last + 1 < changes.size() &&
           changes[last + 1].old_begin - changes[last].old_end <= 2 * kContextLines)
      ++last;
    const std::size_t before = std::min(kContextLines, changes[first].old_begin -
                                                           (first == 0 ? 0 : changes[first - 1].old_end));
    const std::size_t after = std::min(kContextLines, (last + 1 < changes.size()
                                                           ? changes[last + 1].old_begin
                                                           : old_lines.size()) -
                                                          changes[last].old_end);
    const std::size_t old_begin = changes[first].old_begin - before;
    const std::size_t new_begin = changes[first].new_begin - before;
    const std::size_t old_count = changes[last].old_end + after - old_begin;
    const std::size_t new_count = changes[last].new_end + after - new_begin;
    writer.Line("@@ -" + Range(old_begin, old_count) + " +" + Range(new_begin, new_count) + " @@");
    std::size_t old_next = old_begin;
    for (std::size_t c = first; c <= last; ++c) {
      for (; old_next < changes[c].old_begin; ++old_next) writer.VersionLine(' ', old_lines[old_next]);
      for (std::size_t i = changes[c].old_begin; i < changes[c].old_end; ++i)
        writer.VersionLine('-', old_lines[i]);
      for (std::size_t j = changes[c].new_begin; j < changes[c].new_end; ++j)
        writer.VersionLine('+', new_lines[j]);
      old_next = changes[c].old_end;
    }
    for (; old_next < changes[last].old_end + after; ++old_next) writer.VersionLine(' ', old_lines[old_next]);
    first = last + 1;
  }
  writer.Flush();
}

std::string VisibleLine(std::string_view line) {
  std::string shown;
  AppendVisible(line, shown);
  return shown;
}

}  // namespace ctlsync
