/*
 * Checks the string operations mostly through tables of arguments and expected results, each row
 * naming its inputs when it fails. Range failures are caught as numbers through FailureNumberOf.
 * TrimTrailing also gets a sweep of generated strings, and Store is checked for views into its own
 * variable.
 */
#include "services/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/failure_number.h"

namespace ctlsync {
namespace {

using test_support::FailureNumberOf;

TEST(Leftmost, GivesAtMostTheFirstNCharacters) {
  struct Case { std::string_view s; int n; std::string_view expected; };
  const Case cases[] = {
      {"abc", 8, "abc"}, {"abc", 0, ""}, {"", 8, ""}, {"F QDETIN     D:", 8, "F QDETIN"},
      {"abc", 3, "abc"}, {"abc", 2, "ab"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Leftmost(c.s, c.n), c.expected) << "Leftmost(\"" << c.s << "\", " << c.n << ")";
}

TEST(FromColumn, GivesAtMostNCharactersFromColumnC) {
  const std::string thirteen(13, 'x');
  struct Case { std::string s; int c; int n; std::string_view expected; };
  // Column 14 is the edge: start is 13, past the end of thirteen characters but the last index of
  // fourteen, so "D" comes back although two were asked for.
  const Case cases[] = {
      {thirteen, 14, 2, ""},
      {thirteen + "D", 14, 2, "D"},
      {"F QDETIN     D:QDETSINP", 14, 2, "D:"},
      {"abcdef", 2, 3, "bcd"},
      {"abc", 3, 5, "c"},
      {"abc", 4, 1, ""},
      {"abc", 1, 0, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FromColumn(c.s, c.c, c.n), c.expected)
        << "FromColumn(\"" << c.s << "\", " << c.c << ", " << c.n << ")";
}

TEST(StringOperations, RaiseIllegalFunctionCallForArgumentsOutOfRange) {
  EXPECT_EQ(FailureNumberOf([] { Leftmost("abc", -1); }), kIllegalFunctionCall);
  EXPECT_EQ(FailureNumberOf([] { FromColumn("abc", 0, 1); }), kIllegalFunctionCall);
  EXPECT_EQ(FailureNumberOf([] { FromColumn("abc", 1, -1); }), kIllegalFunctionCall);
  // Twice 16,384 is 32,768, one character above the limit.
  const std::string half(16384, 'a');
  EXPECT_EQ(FailureNumberOf([&] { Join(half, half); }), kIllegalFunctionCall);
}

TEST(Position, FindsTheFirstColumnOfP) {
  struct Case { std::string_view s; std::string_view p; std::size_t expected; };
  // With both arguments empty the answer is 0, since the check for an empty s comes before the
  // search, which would find an empty p at column 1.
  const Case cases[] = {
      {"", ":", 0},     {"D:X", ":", 2},   {"no colon", ":", 0}, {"a:b:c", ":", 2},
      {"abc", "", 1},   {"", "", 0},       {"ab", "abc", 0},     {"xxabc", "abc", 3},
      {"ABC", "b", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Position(c.s, c.p), c.expected) << "Position(\"" << c.s << "\", \"" << c.p << "\")";
}

TEST(Compare, OrdersByUnsignedBytesAndShorterFirst) {
  struct Case { std::string_view a; std::string_view b; int sign; };
  // The bytes 0x80 and 0xff would sort below the letters if compared as signed values; as unsigned
  // ones they are 128 and 255, above "Z" at 90.
  const Case cases[] = {
      {"", "A", -1},   {"A", "A", 0},       {"Z", "Z", 0},     {"a", "Z", 1},
      {"z", "Z", 1},   {"AB", "A", 1},      {"\x80", "Z", 1},  {"\xff", "A", 1},
      {"@", "A", -1},  {"[", "Z", 1},       {"", "", 0},       {"A", "B", -1},
  };
  for (const Case& c : cases) {
    const int result = Compare(c.a, c.b);
    // Only the sign is compared, because Compare promises no particular magnitude.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << "Compare(\"" << c.a << "\", \"" << c.b << "\")";
  }
}

TEST(Trims, RemoveOnlyBlanksAtTheirEnd) {
  struct Case { std::string_view s; std::string_view leading; std::string_view trailing; };
  // Five blanks are too short for the eight-byte step and go one at a time. The ten characters of
  // "   A  B   " take it once: three blanks are counted and length 7 is returned.
  const Case cases[] = {
      {"     ", "", ""},
      {"\tA ", "\tA ", "\tA"},
      {"   A  B   ", "A  B   ", "   A  B"},
      {"", "", ""},
      {"A\t", "A\t", "A\t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimLeading(c.s), c.leading) << "TrimLeading(\"" << c.s << "\")";
    EXPECT_EQ(TrimTrailing(c.s), c.trailing) << "TrimTrailing(\"" << c.s << "\")";
  }
}

// Every count of trailing blanks after every length of text that ends in a
// byte other than the blank, one near it in value or in the high half among
// them, and has a blank just before that byte: the blanks are found eight
// bytes at a time and a byte at a time alike.
TEST(Trims, TrailingBlanksOfAnyCountAfterAnyText) {
  // '!' is 0x21 and differs from the blank in its lowest bit alone, '\xa0' in its highest alone.
  // Such a byte leaves up to seven zero bits beside the blanks' own, which the division by 8 must
  // drop: two blanks after '!' give 23 zero bits on a little-endian machine, and so 2.
  for (const char last : {'A', '!', '\t', '\0', '\xa0'}) {
    for (std::size_t text = 0; text <= 20; ++text) {
      std::string kept(text, 'x');
      if (text >= 1) kept[text - 1] = last;
      if (text >= 2) kept[text - 2] = ' ';
      // Twenty blanks take the eight-byte loop through two full words and leave four over.
      for (std::size_t blanks = 0; blanks <= 20; ++blanks) {
        const std::string s = kept + std::string(blanks, ' ');
        EXPECT_EQ(TrimTrailing(s), kept) << "text " << text << ", blanks " << blanks << ", last byte "
                                         << static_cast<int>(static_cast<unsigned char>(last));
      }
    }
  }
}

TEST(Join, ConcatenatesUpToTheLimit) {
  EXPECT_EQ(Join("F QDETIN     ", "D:"), "F QDETIN     D:");
  EXPECT_EQ(Join("", ""), "");
  // One below the limit plus one character gives exactly 32,767, which Join still accepts.
  const std::string most(kMaxStringLength - 1, 'a');
  EXPECT_EQ(Join(most, "b").size(), kMaxStringLength);
}

TEST(Store, CopiesIncludingAViewOfTheVariableItself) {
  std::string variable = "old";
  Store("new value", variable);
  EXPECT_EQ(variable, "new value");

  std::string line = "   A  B   ";
  // The view lies inside line itself, so this takes the branch that erases in place.
  Store(TrimTrailing(TrimLeading(line)), line);
  EXPECT_EQ(line, "A  B");

  std::string source = "kept";
  std::string other;
  Store(source, other);
  // Changing the source afterwards shows that other holds its own copy.
  source[0] = 'X';
  EXPECT_EQ(other, "kept");

  // An empty view skips the in-place branch and is assigned, which empties the variable.
  Store("", other);
  EXPECT_EQ(other, "");
}

}  // namespace
}  // namespace ctlsync
