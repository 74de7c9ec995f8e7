#include "services/text_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/memory_files.h"
#include "tests/support/failure_number.h"
#include "tests/temp_dir.h"

namespace ctlsync {
namespace {

namespace fs = std::filesystem;

using test_support::FailureNumberOf;

class TextFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // A test may end with files open, some after a failure it provoked. A close that fails here is
    // reduced to its number and dropped, so it does not add a failure of its own.
    FailureNumberOf([&] { CloseAll(files_); });
  }

  std::string PathOf(const std::string& name) const { return directory_.Path(name); }
  void Put(const std::string& name, const std::string& bytes) const { directory_.Write(name, bytes); }
  std::string Get(const std::string& name) const { return directory_.Read(name); }

  // Close all at the end frees number 1, so one test can call this many times. It does not let go
  // of the run's hold, which only EndRun does, so later opens find it taken and do not wait.
  std::vector<std::string> ReadAllLines(const std::string& bytes) {
    Put("in.txt", bytes);
    OpenForReading(files_, PathOf("in.txt"), 1);
    std::vector<std::string> lines;
    while (!AtEnd(files_, 1)) lines.emplace_back(ReadLine(files_, 1));
    CloseAll(files_);
    return lines;
  }

  // An empty list opens and closes the file without writing a line.
  std::string WriteAndClose(std::initializer_list<std::initializer_list<std::string_view>> lines) {
    OpenForWriting(files_, PathOf("out.txt"), 2);
    for (const auto& parts : lines) WriteLine(files_, 2, parts);
    CloseAll(files_);
    return Get("out.txt");
  }

  const program::TempDir directory_;
  // Declared after the directory, so it is destroyed first and lets go of its files while the
  // directory object still exists.
  TextFiles files_{SystemPlatform().files};
};

using Lines = std::vector<std::string>;

TEST_F(TextFilesTest, ReadsLinesByTheByteRules) {
  struct Case { const char* name; std::string bytes; Lines expected; };
  // Built by count, because a NUL inside a plain literal would end the conversion to std::string
  // there.
  const std::string nul(1, '\0');
  // Literals such as "\x1A" "B" are split because a hex escape takes in every hex digit that
  // follows. In "\n\n\r\rX" the second LF carries the first CR into the line, the second CR ends
  // it, and X is the last line.
  const Case cases[] = {
      {"CR LF ends lines", "A\r\nB\r\n", {"A", "B"}},
      {"LF alone is part of the line", "A\nB\r\n", {"A\nB"}},
      {"CR alone ends a line, last needs none", "A\rB", {"A", "B"}},
      {"LF carries the CR after it", "A\n\rB\r\n", {"A\n\rB"}},
      {"LF after CR LF begins the next line", "A\r\n\nB\r\n", {"A", "\nB"}},
      {"CR CR LF gives an empty line", "A\r\r\n", {"A", ""}},
      {"NUL is dropped", "A" + nul + "B\r\n", {"AB"}},
      {"NUL between LF and CR: the CR ends the line", "A\n" + nul + "\rB", {"A\n", "B"}},
      {"1Ah ends the data", "A\r\n\x1A" "B\r\n", {"A"}},
      {"1Ah inside a line ends it", "AB\x1A" "C", {"AB"}},
      {"empty file", "", {}},
      {"only 1Ah", "\x1A", {}},
      {"LF LF CR CR", "\n\n\r\rX", {"\n\n\r", "X"}},
      {"CR then end", "A\r", {"A"}},
      {"bytes from 80h and control bytes kept", "\x80\xff\t\x01\r\n", {"\x80\xff\t\x01"}},
      {"empty lines", "\r\n\r\n", {"", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAllLines(c.bytes), c.expected) << c.name;
}

TEST_F(TextFilesTest, ReadsAcrossBlockBoundaries) {
  // Terminators, LF-carried CRs and long lines straddling the 512-byte blocks.
  std::string bytes;
  Lines expected;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 693 in steps of 7, then start again at i = 100. From i = 74 (518
    // bytes) a line is longer than a block, and the changing lengths move the terminators about
    // within the blocks.
    std::string line(static_cast<std::size_t>(i * 7 % 700), static_cast<char>('A' + i % 26));
    if (i % 5 == 0) line += "\n\r";
    bytes += line + "\r\n";
    expected.push_back(line);
  }
  EXPECT_EQ(ReadAllLines(bytes), expected);
}

TEST_F(TextFilesTest, FindsEachLineByteAtEveryOffsetAndAfterOtherLowBytes) {
  // The scan stops at the first CR, LF or NUL wherever it stands; the other
  // bytes below 1Bh (tab, 19h) and 1Bh itself are stored like any byte.
  for (std::size_t offset = 0; offset <= 17; ++offset) {
    for (const char neighbour : {'\t', '\x19', '\x1b', 'a'}) {
      const std::string head = std::string(offset, 'x') + neighbour;
      const std::string where = "offset " + std::to_string(offset) + " after byte " +
                                std::to_string(static_cast<unsigned char>(neighbour));
      EXPECT_EQ(ReadAllLines(head + "\rtail"), (Lines{head, "tail"})) << "CR, " << where;
      EXPECT_EQ(ReadAllLines(head + "\ntail"), Lines{head + "\ntail"}) << "LF, " << where;
      // The NUL is added as a char, since a literal "\0tail" would be taken as empty.
      EXPECT_EQ(ReadAllLines(head + '\0' + "tail"), Lines{head + "tail"}) << "NUL, " << where;
      EXPECT_EQ(ReadAllLines(head + "\x1Atail"), Lines{head}) << "1Ah, " << where;
      EXPECT_EQ(ReadAllLines(head + "\x1B\x1A\x1B"), Lines{head + "\x1B"}) << "1Bh 1Ah, " << where;
    }
  }
}

TEST_F(TextFilesTest, AnEndOfFileMarkInALaterBlockEndsTheDataThere) {
  const std::string first(700, 'a');
  // The first line and its CR LF take 702 bytes, so the mark is byte 703 counted from 0, in the
  // second block. The 600 bytes after it reach into a third block, which must not show up as data.
  EXPECT_EQ(ReadAllLines(first + "\r\nb\x1A" "c\r\n" + std::string(600, 'd')), (Lines{first, "b"}));
  // The CR is byte 510, the mark byte 511, the last of the first block, and the LF opens the next.
  // The CR has already ended the line, so no empty second line may follow.
  EXPECT_EQ(ReadAllLines(std::string(510, 'e') + "\r\x1A\n"), Lines{std::string(510, 'e')});
}

TEST_F(TextFilesTest, ReadsLinesUpToTheLimitWhole) {
  const std::string longest(kMaxLineLength, 'x');
  // The short line puts the start of the longest one at byte 302, off a block boundary, and the
  // longest one ends with the data instead of a terminator.
  EXPECT_EQ(ReadAllLines(std::string(300, 'y') + "\r\n" + longest), (Lines{std::string(300, 'y'), longest}));
  // Dropped NULs do not count towards the limit.
  EXPECT_EQ(ReadAllLines(longest + std::string(5, '\0') + "\r\n"), Lines{longest});
}

TEST_F(TextFilesTest, ALineOverTheLimitIsAnIllegalFunctionCall) {
  Put("in.txt", std::string(kMaxLineLength + 1, 'x'));
  OpenForReading(files_, PathOf("in.txt"), 1);
  EXPECT_EQ(FailureNumberOf([&] { ReadLine(files_, 1); }), kIllegalFunctionCall);
}

TEST_F(TextFilesTest, ReadingPastTheEndFails) {
  Put("in.txt", "A\r\n");
  OpenForReading(files_, PathOf("in.txt"), 1);
  EXPECT_EQ(ReadLine(files_, 1), "A");
  EXPECT_TRUE(AtEnd(files_, 1));
  EXPECT_EQ(FailureNumberOf([&] { ReadLine(files_, 1); }), kInputPastEndOfFile);
}

TEST_F(TextFilesTest, OpeningAMissingFileForReadingCreatesNothing) {
  EXPECT_EQ(FailureNumberOf([&] { OpenForReading(files_, PathOf("missing.fle"), 1); }), kFileNotFound);
  EXPECT_TRUE(directory_.Entries().empty());
}

TEST_F(TextFilesTest, WritesThePartsThenCrLf) {
  EXPECT_EQ(WriteAndClose({{"X"}}), "X\r\n");
  EXPECT_EQ(WriteAndClose({{"A", "", "B"}}), "AB\r\n");
  EXPECT_EQ(WriteAndClose({{""}}), "\r\n");
  EXPECT_EQ(WriteAndClose({{"A"}, {"B"}}), "A\r\nB\r\n");
  EXPECT_EQ(WriteAndClose({{std::string(600, 'z')}}), std::string(600, 'z') + "\r\n");
  // The length is given so that the NUL is kept. Bytes that would end a line or the data in
  // reading are written like any other.
  const std::string odd("\x1A\r\n\0\xff", 5);
  EXPECT_EQ(WriteAndClose({{odd}}), odd + "\r\n");
  EXPECT_EQ(WriteAndClose({{"F QDETIN     ", "D:", "QDETSINP"}}), "F QDETIN     D:QDETSINP\r\n");
}

TEST_F(TextFilesTest, WritesManyBlocksExactly) {
  OpenForWriting(files_, PathOf("out.txt"), 2);
  std::string expected;
  // Lengths of 0 to 96 plus CR LF come to 48,995 bytes, over 95 blocks, with line ends falling at
  // varying places in them.
  for (int i = 0; i < 1000; ++i) {
    const std::string line(static_cast<std::size_t>(i % 97), static_cast<char>('a' + i % 26));
    WriteLine(files_, 2, {line});
    expected += line + "\r\n";
  }
  CloseAll(files_);
  EXPECT_EQ(Get("out.txt"), expected);
}

TEST_F(TextFilesTest, OpeningForWritingAndClosingLeavesAnEmptyFile) {
  Put("out.txt", "old contents\r\n");
  // A normal close commits even a file nothing was written to; only the failure ending leaves such
  // a file alone.
  EXPECT_EQ(WriteAndClose({}), "");
  fs::remove(PathOf("out.txt"));
  EXPECT_EQ(WriteAndClose({}), "");
}

TEST_F(TextFilesTest, TheOldContentsStayUntilCloseAll) {
  const std::string old(1000, 'o');
  Put("out.txt", old);
  OpenForWriting(files_, PathOf("out.txt"), 2);
  // Ten lines of 10 bytes make 100, less than a block, so nothing is due on disk before the close.
  // The old 1,000 bytes are longer, so any left behind would show.
  for (int i = 0; i < 10; ++i) WriteLine(files_, 2, {"12345678"});
  EXPECT_EQ(Get("out.txt"), old);
  CloseAll(files_);
  std::string expected;
  for (int i = 0; i < 10; ++i) expected += "12345678\r\n";
  EXPECT_EQ(Get("out.txt"), expected);
}

TEST_F(TextFilesTest, RefusesBadNumbersAndModes) {
  Put("in.txt", "A\r\n");
  EXPECT_EQ(FailureNumberOf([&] { OpenForReading(files_, PathOf("in.txt"), 0); }), kBadFileNameOrNumber);
  EXPECT_EQ(FailureNumberOf([&] { OpenForWriting(files_, PathOf("out.txt"), 256); }), kBadFileNameOrNumber);
  EXPECT_EQ(FailureNumberOf([&] { AtEnd(files_, 3); }), kBadFileNameOrNumber);
  // The table has a slot 0, but no open can fill it, so the range check behind WriterUnder answers
  // for it.
  EXPECT_EQ(FailureNumberOf([&] { WriteLine(files_, 0, {"x"}); }), kBadFileNameOrNumber);

  OpenForReading(files_, PathOf("in.txt"), 1);
  OpenForWriting(files_, PathOf("out.txt"), 2);
  // The number is checked before the name, so the missing other.txt does not turn this into "File
  // not found".
  EXPECT_EQ(FailureNumberOf([&] { OpenForReading(files_, PathOf("other.txt"), 1); }), kFileAlreadyOpen);
  // Number 3 is free; the refusal comes from comparing the path with those of the open files.
  EXPECT_EQ(FailureNumberOf([&] { OpenForWriting(files_, PathOf("in.txt"), 3); }), kFileAlreadyOpen);
  EXPECT_EQ(FailureNumberOf([&] { AtEnd(files_, 2); }), kBadFileMode);
  // ReadLine passes its own number for the wrong mode, so it differs from AtEnd on the same file.
  EXPECT_EQ(FailureNumberOf([&] { ReadLine(files_, 2); }), kInputPastEndOfFile);
  EXPECT_EQ(FailureNumberOf([&] { WriteLine(files_, 1, {"x"}); }), kBadFileMode);
  CloseAll(files_);
  // Close all freed both numbers.
  OpenForReading(files_, PathOf("in.txt"), 2);
  OpenForWriting(files_, PathOf("out.txt"), 1);
}

// The numbers that hold a file, every one probed: the end test raises "Bad
// file name or number" for a free one.
int ProbedOpenFileNumbers(TextFiles& files) {
  int open = 0;
  for (int number = 1; number <= kMaxFileNumber; ++number)
    if (FailureNumberOf([&] { AtEnd(files, number); }) != kBadFileNameOrNumber) ++open;
  return open;
}

// The files' own count of their open numbers is what probing every number
// finds, also for numbers far apart, opened out of order, and after a close.
TEST_F(TextFilesTest, CountsTheNumbersThatHoldAFile) {
  Put("a.txt", "A\r\n");
  Put("b.txt", "B\r\n");
  const auto both_say = [&](int expected) {
    EXPECT_EQ(files_.OpenCount(), expected);
    EXPECT_EQ(ProbedOpenFileNumbers(files_), expected);
  };
  both_say(0);
  OpenForReading(files_, PathOf("a.txt"), 255);
  both_say(1);
  OpenForReading(files_, PathOf("b.txt"), 7);
  OpenForWriting(files_, PathOf("out.txt"), 1);
  both_say(3);
  EXPECT_EQ(ReadLine(files_, 7), "B");
  EXPECT_EQ(ReadLine(files_, 255), "A");
  CloseAll(files_);
  both_say(0);
  OpenForReading(files_, PathOf("b.txt"), 255);
  both_say(1);
}

TEST_F(TextFilesTest, FindsNamesIgnoringCaseAndCreatesThemInLowerCase) {
  Put("CONTROL.FLE", "UPPER\r\n");
  // The files of a run of their own, which ends before the entries are
  // looked at: on Windows the replaced file's name may stay, its removal
  // pending, while the run's lock holds it open.
  auto run = std::make_unique<TextFiles>(SystemPlatform().files);
  OpenForReading(*run, PathOf("control.fle"), 1);
  EXPECT_EQ(ReadLine(*run, 1), "UPPER");
  OpenForWriting(*run, PathOf("Control.Tmp"), 2);
  WriteLine(*run, 2, {"new"});
  CloseAll(*run);
  EXPECT_EQ(Get("control.tmp"), "new\r\n");

  OpenForWriting(*run, PathOf("control.fle"), 2);
  WriteLine(*run, 2, {"rewritten"});
  CloseAll(*run);
  run.reset();
  EXPECT_EQ(Get("CONTROL.FLE"), "rewritten\r\n");
  EXPECT_EQ(directory_.Entries(), (std::vector<std::string>{"CONTROL.FLE", "control.tmp"}));
}

TEST_F(TextFilesTest, PrefersTheExactNameThenTheFirstInByteOrder) {
  // These names are two files only where the file system tells letter case apart, which this test
  // needs.
  Put("Control.fle", "mixed\r\n");
  Put("CONTROL.FLE", "upper\r\n");
  OpenForReading(files_, PathOf("control.fle"), 1);
  EXPECT_EQ(ReadLine(files_, 1), "upper");  // "CONTROL.FLE" sorts before "Control.fle"
  CloseAll(files_);
  Put("control.fle", "exact\r\n");
  OpenForReading(files_, PathOf("control.fle"), 1);
  EXPECT_EQ(ReadLine(files_, 1), "exact");
}

}  // namespace
}  // namespace ctlsync

namespace ctlsync {
namespace {

// A control file missing when the run's lock is tried, there when it is
// opened (another run put a new one in its place by two moves): its lock is
// taken then, and the file opened again, so that the run reads the file it
// holds.
class MissingAtTheFirstLock final : public ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  int LockFile(const std::string&, LockWait, std::unique_ptr<FileLock>& lock, LockHolder&) override {
    if (++locks_tried > 1) lock = std::make_unique<Held>();
    return kSucceeded;
  }
  int OpenForReading(const std::string& path, std::unique_ptr<InputFile>& file) override {
    ++opens;
    return next_.OpenForReading(path, file);
  }
  int locks_tried = 0;
  int opens = 0;

 private:
  struct Held final : FileLock {
    const FileIdentity& Identity() const override { return identity; }
    FileIdentity identity{1, 2, 3};
  };
};

TEST(FirstOpen, LocksAFileMissingWhenItsLockWasTriedAndOpensItAgain) {
  MemoryFileSystem memory;
  memory.Files()["control.fle"] = "A\r\n";
  MissingAtTheFirstLock files(memory);
  TextFiles text(files);
  OpenForReading(text, "control.fle", 1);
  EXPECT_EQ(files.locks_tried, 2);
  EXPECT_EQ(files.opens, 2);
  EXPECT_EQ(ReadLine(text, 1), "A");
  CloseAll(text);
}

}  // namespace
}  // namespace ctlsync
