#include "updater/control_file_diff.h"

#include "updater/diff_library.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <span>
#include <vector>

namespace ctlsync {

namespace {

constexpr std::string_view kLineEnd = "\r\n";
constexpr std::size_t kContextLines = 3;
constexpr std::size_t kOutputPiece = std::size_t{64} * 1024;
constexpr std::string_view kNoLineEndMark = "\\ No CR LF at end of file";

// The lines of one version, found in place: line i starts at starts_[i] and
// runs to the CR LF before the next start; only the last may lack its CR LF.
class CrLfLines {
 public:
  explicit CrLfLines(std::string_view bytes) : bytes_(bytes) {
    std::size_t count = 0;  // counted first, so that the starts take no more room than they need
    for (std::size_t end = 0; (end = bytes.find(kLineEnd, end)) != std::string_view::npos; end += 2)
      ++count;
    starts_.reserve(count + 1);
    std::size_t start = 0;
    while (start < bytes.size()) {
      starts_.push_back(start);
      const std::size_t end = bytes.find(kLineEnd, start);
      if (end == std::string_view::npos) {
        last_terminated_ = false;
        break;
      }
      start = end + kLineEnd.size();
    }
  }

  std::size_t size() const { return starts_.size(); }

  bool Terminated(std::size_t i) const { return i + 1 < size() || last_terminated_; }

  std::string_view Text(std::size_t i) const {
    const std::size_t end = i + 1 < size() ? starts_[i + 1] : bytes_.size();
    return bytes_.substr(starts_[i], end - starts_[i] - (Terminated(i) ? kLineEnd.size() : 0));
  }

  bool Same(std::size_t i, const CrLfLines& other, std::size_t j) const {
    return Terminated(i) == other.Terminated(j) && Text(i) == other.Text(j);
  }

 private:
  std::string_view bytes_;
  std::vector<std::size_t> starts_;
  bool last_terminated_ = true;
};

using LineId = std::uint32_t;

// Gives equal lines, of either version, the same small number, so that the
// diff compares numbers.
class LineNumbering {
 public:
  LineNumbering(const CrLfLines& old_lines, const CrLfLines& new_lines, std::size_t lines)
      : versions_{&old_lines, &new_lines} {
    if (old_lines.size() + new_lines.size() >= std::numeric_limits<LineId>::max() / 4)
      throw std::bad_alloc();
    std::size_t capacity = 16;
    while (capacity < 2 * lines) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    first_.reserve(lines);
  }

  // The number of line i of the old (version 0) or the new version (1).
  LineId IdOf(int version, std::size_t i) {
    const CrLfLines& lines = *versions_[version];
    const std::size_t hash = std::hash<std::string_view>{}(lines.Text(i)) * 2 + lines.Terminated(i);
    for (std::size_t slot = hash & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == kEmpty) {
        slots_[slot] = static_cast<LineId>(first_.size());
        first_.push_back(static_cast<LineId>(version == 0 ? i : versions_[0]->size() + i));
        return slots_[slot];
      }
      const std::size_t first = first_[slots_[slot]];
      const bool first_is_old = first < versions_[0]->size();
      const std::size_t first_index = first_is_old ? first : first - versions_[0]->size();
      if (versions_[first_is_old ? 0 : 1]->Same(first_index, lines, i)) return slots_[slot];
    }
  }

  std::size_t Count() const { return first_.size(); }

 private:
  static constexpr LineId kEmpty = std::numeric_limits<LineId>::max();
  const CrLfLines* versions_[2];
  std::vector<LineId> slots_;
  std::vector<LineId> first_;  // where each number's line first stands: old lines, then new
};

// A stretch where the versions differ: old lines [old_begin, old_end) are
// replaced by new lines [new_begin, new_end). Between two stretches, and
// before the first and after the last, the lines are the same in both.
struct Change {
  std::size_t old_begin, old_end, new_begin, new_end;
};

// Turns the pairs of lines that stay, in order, into the changes between them.
class ChangeList {
 public:
  ChangeList(std::size_t old_next, std::size_t new_next) : old_next_(old_next), new_next_(new_next) {}

  void Keep(std::size_t old_line, std::size_t new_line) {
    ChangeUpTo(old_line, new_line);
    old_next_ = old_line + 1;
    new_next_ = new_line + 1;
  }

  std::vector<Change> Finish(std::size_t old_end, std::size_t new_end) {
    ChangeUpTo(old_end, new_end);
    return std::move(changes_);
  }

 private:
  void ChangeUpTo(std::size_t old_line, std::size_t new_line) {
    if (old_line > old_next_ || new_line > new_next_)
      changes_.push_back({old_next_, old_line, new_next_, new_line});
  }

  std::size_t old_next_, new_next_;
  std::vector<Change> changes_;
};

// The lines both versions have, in order, and where each of them stands.
struct SharedLines {
  std::vector<LineId> old_ids, new_ids;
  std::vector<std::size_t> old_at, new_at;
};

SharedLines LinesInBoth(const CrLfLines& old_lines, std::size_t old_begin, std::size_t old_end,
                        const CrLfLines& new_lines, std::size_t new_begin, std::size_t new_end) {
  LineNumbering numbering(old_lines, new_lines, (old_end - old_begin) + (new_end - new_begin));
  std::vector<LineId> old_ids, new_ids;
  old_ids.reserve(old_end - old_begin);
  new_ids.reserve(new_end - new_begin);
  for (std::size_t i = old_begin; i < old_end; ++i) old_ids.push_back(numbering.IdOf(0, i));
  for (std::size_t j = new_begin; j < new_end; ++j) new_ids.push_back(numbering.IdOf(1, j));
  std::vector<bool> in_old(numbering.Count()), in_new(numbering.Count());
  for (const LineId id : old_ids) in_old[id] = true;
  for (const LineId id : new_ids) in_new[id] = true;
  SharedLines shared;
  const auto shared_count = [](const std::vector<LineId>& ids, const std::vector<bool>& in_other) {
    std::size_t count = 0;
    for (const LineId id : ids) count += in_other[id];
    return count;
  };
  shared.old_ids.reserve(shared_count(old_ids, in_new));
  shared.old_at.reserve(shared.old_ids.capacity());
  shared.new_ids.reserve(shared_count(new_ids, in_old));
  shared.new_at.reserve(shared.new_ids.capacity());
  for (std::size_t i = 0; i < old_ids.size(); ++i)
    if (in_new[old_ids[i]]) {
      shared.old_ids.push_back(old_ids[i]);
      shared.old_at.push_back(old_begin + i);
    }
  for (std::size_t j = 0; j < new_ids.size(); ++j)
    if (in_old[new_ids[j]]) {
      shared.new_ids.push_back(new_ids[j]);
      shared.new_at.push_back(new_begin + j);
    }
  return shared;
}

// Up to this many lines the diff is the shortest there is. Beyond, lines
// that each version has once, in the same order in both, split the work
// first, as patience diff does: dtl, which bounds its memory by giving up
// the shortest result on large differences, then sees only the stretches
// between them, so the diff stays near the shortest and fast.
constexpr std::size_t kAnchoredAbove = 20000;

// Keeps the lines of the longest common subsequence of the shared lines
// [old_from, old_to) and [new_from, new_to).
void KeepCommonLines(const SharedLines& shared, std::size_t old_from, std::size_t old_to,
                     std::size_t new_from, std::size_t new_to, ChangeList& changes) {
  if (old_from == old_to || new_from == new_to) return;
  const std::vector<LineId>& old_ids = shared.old_ids;
  const std::vector<LineId>& new_ids = shared.new_ids;
  std::vector<LineId> common;
  {
    const auto stretch = [](const std::vector<LineId>& ids, std::size_t from, std::size_t to) {
      const std::span<const LineId> part = std::span(ids).subspan(from, to - from);
      return std::vector<LineId>(part.begin(), part.end());
    };
    dtl::Diff<LineId> diff(stretch(old_ids, old_from, old_to), stretch(new_ids, new_from, new_to));
    diff.compose();
    common = diff.getLcsVec();
  }
  // Each line of it paired with its first occurrence in either version
  // after the one before: the pairs keep their order, and as many lines stay
  // as the subsequence has. (The subsequence, not dtl's edit script: once
  // dtl bounds its memory, the script's line numbers no longer fit the
  // versions, but the subsequence stays common.)
  std::size_t i = old_from, j = new_from;
  for (const LineId id : common) {
    while (i < old_to && old_ids[i] != id) ++i;
    while (j < new_to && new_ids[j] != id) ++j;
    if (i == old_to || j == new_to) break;
    changes.Keep(shared.old_at[i++], shared.new_at[j++]);
  }
}

// The (old, new) places of the lines that each version has exactly once,
// the longest run of them that is in the same order in both.
std::vector<std::pair<std::size_t, std::size_t>> Anchors(
    const std::vector<LineId>& old_ids, std::size_t old_from, std::size_t old_to,
    const std::vector<LineId>& new_ids, std::size_t new_from, std::size_t new_to) {
  LineId most = 0;
  for (std::size_t i = old_from; i < old_to; ++i) most = std::max(most, old_ids[i]);
  for (std::size_t j = new_from; j < new_to; ++j) most = std::max(most, new_ids[j]);
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint32_t kMany = kNone - 1;
  std::vector<std::uint32_t> old_place(most + std::size_t{1}, kNone), new_place(most + std::size_t{1}, kNone);
  const auto note = [&](std::vector<std::uint32_t>& place, LineId id, std::size_t at) {
    place[id] = place[id] == kNone ? static_cast<std::uint32_t>(at) : kMany;
  };
  for (std::size_t i = old_from; i < old_to; ++i) note(old_place, old_ids[i], i);
  for (std::size_t j = new_from; j < new_to; ++j) note(new_place, new_ids[j], j);
  std::vector<std::pair<std::size_t, std::size_t>> unique;  // in the old order
  for (std::size_t i = old_from; i < old_to; ++i) {
    const LineId id = old_ids[i];
    if (old_place[id] < kMany && new_place[id] < kMany) unique.emplace_back(i, new_place[id]);
  }
  old_place = {};
  new_place = {};
  // The longest run increasing in the new places too (patience sorting):
  // tops[k] ends the best run of length k + 1 found so far.
  std::vector<std::size_t> tops, before(unique.size());
  for (std::size_t u = 0; u < unique.size(); ++u) {
    const auto pile = std::lower_bound(tops.begin(), tops.end(), unique[u].second,
                                       [&](std::size_t top, std::size_t place) { return unique[top].second < place; });
    before[u] = pile == tops.begin() ? unique.size() : *(pile - 1);
    if (pile == tops.end()) tops.push_back(u); else *pile = u;
  }
  std::vector<std::pair<std::size_t, std::size_t>> anchors;
  for (std::size_t u = tops.empty() ? unique.size() : tops.back(); u < unique.size(); u = before[u])
    anchors.push_back(unique[u]);
  std::reverse(anchors.begin(), anchors.end());
  return anchors;
}

// The changes between the versions. The same lines at both ends are set
// aside, and so is every line that the other version does not have at all,
// which can never stay; the O(NP) diff of the rest pairs the lines that stay.
std::vector<Change> Changes(const CrLfLines& old_lines, const CrLfLines& new_lines) {
  std::size_t head = 0;
  while (head < old_lines.size() && head < new_lines.size() && old_lines.Same(head, new_lines, head))
    ++head;
  std::size_t tail = 0;
  while (tail < old_lines.size() - head && tail < new_lines.size() - head &&
         old_lines.Same(old_lines.size() - 1 - tail, new_lines, new_lines.size() - 1 - tail))
    ++tail;
  const std::size_t old_end = old_lines.size() - tail;
  const std::size_t new_end = new_lines.size() - tail;
  ChangeList changes(head, head);
  SharedLines shared = LinesInBoth(old_lines, head, old_end, new_lines, head, new_end);
  // Without the lines of one version only, the two are often alike at their
  // ends again: the lines dropped between the kept ones are gone.
  const std::vector<LineId>& old_ids = shared.old_ids;
  const std::vector<LineId>& new_ids = shared.new_ids;
  std::size_t same_head = 0;
  while (same_head < old_ids.size() && same_head < new_ids.size() &&
         old_ids[same_head] == new_ids[same_head]) {
    changes.Keep(shared.old_at[same_head], shared.new_at[same_head]);
    ++same_head;
  }
  std::size_t same_tail = 0;
  while (same_tail < old_ids.size() - same_head && same_tail < new_ids.size() - same_head &&
         old_ids[old_ids.size() - 1 - same_tail] == new_ids[new_ids.size() - 1 - same_tail])
    ++same_tail;
  const std::size_t old_rest = old_ids.size() - same_tail;
  const std::size_t new_rest = new_ids.size() - same_tail;
  if (old_rest > same_head && new_rest > same_head) {
    std::vector<std::pair<std::size_t, std::size_t>> anchors;
    if ((old_rest - same_head) + (new_rest - same_head) > kAnchoredAbove)
      anchors = Anchors(old_ids, same_head, old_rest, new_ids, same_head, new_rest);
    anchors.emplace_back(old_rest, new_rest);
    std::size_t old_from = same_head, new_from = same_head;
    for (const auto& [old_anchor, new_anchor] : anchors) {
      KeepCommonLines(shared, old_from, old_anchor, new_from, new_anchor, changes);
      if (old_anchor == old_rest) break;
      changes.Keep(shared.old_at[old_anchor], shared.new_at[new_anchor]);
      old_from = old_anchor + 1;
      new_from = new_anchor + 1;
    }
  }
  for (std::size_t k = same_tail; k > 0; --k)
    changes.Keep(shared.old_at[shared.old_at.size() - k], shared.new_at[shared.new_at.size() - k]);
  return changes.Finish(old_end, new_end);
}

// A line's bytes as the diff shows them, appended to `shown`.
void AppendVisible(std::string_view text, std::string& shown) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 32 && byte <= 126 && c != '<') {
      shown += c;
    } else {
      const char escape[] = {'<', kHex[byte >> 4], kHex[byte & 15], '>'};
      shown.append(escape, sizeof escape);
    }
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
  void VersionLine(char mark, const CrLfLines& lines, std::size_t i) {
    buffer_ += mark;
    AppendVisible(lines.Text(i), buffer_);
    Line("");
    if (!lines.Terminated(i)) Line(kNoLineEndMark);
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
  const CrLfLines old_lines(old_bytes), new_lines(new_bytes);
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
      for (; old_next < changes[c].old_begin; ++old_next) writer.VersionLine(' ', old_lines, old_next);
      for (std::size_t i = changes[c].old_begin; i < changes[c].old_end; ++i)
        writer.VersionLine('-', old_lines, i);
      for (std::size_t j = changes[c].new_begin; j < changes[c].new_end; ++j)
        writer.VersionLine('+', new_lines, j);
      old_next = changes[c].old_end;
    }
    for (; old_next < changes[last].old_end + after; ++old_next) writer.VersionLine(' ', old_lines, old_next);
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
