/*
 * Pins the text operations to exact results, with weight on the edges: empty texts, positions past
 * either end, extreme numbers and NUL bytes. Where cases are many they stand in a table, and the
 * loop names each row with SCOPED_TRACE because a failed EXPECT_EQ does not stop it. Literals
 * holding a NUL carry the s suffix, since a plain literal turned into a Text ends at its first
 * NUL. numberText has its own test and also builds labels for later loops.
 */
#include "text/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "text/console_capture_test.h"

using namespace std::string_literals;

namespace {

// INT32_MIN matters most here: its magnitude, 2147483648, does not fit an int32_t, so negating the
// value before taking its digits would overflow.
TEST(NumberTextTest, DecimalFormWithoutBlanks) {
    struct Case {
        int32_t value;
        const char* expected;
    };
    // clang-format off
    const Case cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {-10, "-10"},
        {20050225, "20050225"},
        {INT32_MAX, "2147483647"},
        {INT32_MIN, "-2147483648"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(numberText(c.value), c.expected);
    }
}

TEST(UpperCaseTest, MapsEveryByteByTheFixedTable) {
    Text all;
    for (int b = 0; b < 256; ++b)
        all += static_cast<char>(b);

    // Byte b stands at index b, so this starts as the identity and only bytes with a capital are
    // overwritten; a byte changed by mistake fails too.
    Text expected = all;
    for (int b = 'a'; b <= 'z'; ++b)
        expected[b] = static_cast<char>(b - 'a' + 'A');
    // Unsigned because pair[0] is an index: where char is signed, 0x81 would turn negative and
    // then into a huge position.
    const unsigned char accented[][2] = {
        {0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x87, 0x80}, {0x94, 0x99}, {0xA4, 0xA5},
    };
    for (const auto& pair : accented)
        expected[pair[0]] = static_cast<char>(pair[1]);

    const Text result = upperCase(all);
    // Fatal, since the loop below would read past the end of a shorter result.
    ASSERT_EQ(result.size(), 256u);
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE("byte " + numberText(b));
        EXPECT_EQ(static_cast<unsigned char>(result[b]), static_cast<unsigned char>(expected[b]));
    }
}

TEST(UpperCaseTest, KeepsLengthAndOtherBytes) {
    EXPECT_EQ(upperCase(""), "");
    EXPECT_EQ(upperCase("a\0z"s), "A\0Z"s);
    // 0x9A and 0x80 are capitals already and 0xE4 has no pair, so all three stay.
    EXPECT_EQ(upperCase("Az09.\x9A\x80\xE4"), "AZ09.\x9A\x80\xE4");
    EXPECT_EQ(upperCase("C:\\Site\\img\x84"), "C:\\SITE\\IMG\x8E");
}

// The dots stand at 2 and 4 of five bytes. A negative start limits the byte a match may end on to
// length + 1 + start: -2 gives 4, so the dot at 4 counts, but y.z ends on 5 and gives 0. An empty
// pattern is found at the limit itself, 5 for -1.
TEST(FindTextTest, ForwardAndBackwardOnDottedText) {
    struct Case {
        int32_t start;
        Text pattern;
        int32_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {1, ".", 2},  {2, ".", 2},  {3, ".", 4},  {4, ".", 4},  {5, ".", 0},
        {6, ".", 0},  {0, ".", 0},  {-1, ".", 4}, {-2, ".", 4}, {-3, ".", 2},
        {-4, ".", 2}, {-5, ".", 0}, {-6, ".", 0},
        {1, "y.z", 3}, {-1, "x.y", 1}, {-2, "y.z", 0},
        {1, "Y", 0},   {1, "x.y.z.", 0},
        {3, "", 3},   {5, "", 5},   {6, "", 0},   {-1, "", 5},  {-5, "", 1},
        {-6, "", 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + numberText(c.start) + " pattern \"" + c.pattern + "\"");
        EXPECT_EQ(findText(c.start, "x.y.z", c.pattern), c.expected);
    }
}

// Overlapping occurrences count separately: xx stands at 1 and 2 in xxx. In abcabc, -2 allows an
// end up to 5, so the bc at 5, ending on 6, is passed over for the one at 2.
TEST(FindTextTest, OverlapsAndMultiByteBackwardSearch) {
    struct Case {
        int32_t start;
        Text text;
        Text pattern;
        int32_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {1, "xxx", "xx", 1},
        {2, "xxx", "xx", 2},
        {3, "xxx", "xx", 0},
        {-1, "xxx", "xx", 2},
        {-2, "xxx", "xx", 1},
        {-3, "xxx", "xx", 0},
        {-1, "abcabc", "bc", 5},
        {-2, "abcabc", "bc", 2},
        {1, "a\0b\0"s, "\0"s, 2},
        {-1, "a\0b\0"s, "\0"s, 4},
        {1, "<html><BODY>", "<BODY", 7},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + numberText(c.start) + " text \"" + c.text + "\" pattern \"" + c.pattern +
                     "\"");
        EXPECT_EQ(findText(c.start, c.text, c.pattern), c.expected);
    }
}

// Even an empty pattern gives 0 here, though in a text with bytes it is found.
TEST(FindTextTest, EmptyTextIsNeverFound) {
    const int32_t starts[] = {-2, -1, 0, 1, 2};
    const Text patterns[] = {"", ".", "xx"};
    for (int32_t start : starts) {
        for (const Text& pattern : patterns) {
            SCOPED_TRACE("start " + numberText(start) + " pattern \"" + pattern + "\"");
            EXPECT_EQ(findText(start, "", pattern), 0);
        }
    }
}

// A count of -1 depends on where mid starts: from 1 it leaves out the last byte, xyz giving xy,
// but from 2 it gives the whole rest, wxyz giving xyz.
TEST(SliceTest, LeftRightAndMid) {
    struct Case {
        const char* name;
        // Computed while the table is built, before the loop sets a label, so an exception from a
        // slice is reported without its row's name.
        Text result;
        Text expected;
    };
    // clang-format off
    const Case cases[] = {
        {"left 2", leftText("xyz", 2), "xy"},
        {"left 5", leftText("xyz", 5), "xyz"},
        {"left 0", leftText("xyz", 0), ""},
        {"left -1", leftText("xyz", -1), "xy"},
        {"left -3", leftText("xyz", -3), ""},
        {"left of empty", leftText("", 2), ""},
        {"left keeps NUL", leftText("a\0bc"s, 3), "a\0b"s},
        {"right 1", rightText("xyz", 1), "z"},
        {"right 2", rightText("xyz", 2), "yz"},
        {"right 3", rightText("xyz", 3), "xyz"},
        {"right 9", rightText("xyz", 9), "xyz"},
        {"right 0", rightText("xyz", 0), ""},
        {"right of empty", rightText("", 1), ""},
        {"mid 1", midText("xyz", 1), "xyz"},
        {"mid 2", midText("xyz", 2), "yz"},
        {"mid 3", midText("xyz", 3), "z"},
        {"mid 4", midText("xyz", 4), ""},
        {"mid 9", midText("xyz", 9), ""},
        {"mid 2 count 1", midText("xyz", 2, 1), "y"},
        {"mid 2 count 0", midText("xyz", 2, 0), ""},
        {"mid 2 count 5", midText("xyz", 2, 5), "yz"},
        {"mid 1 count max", midText("xyz", 1, INT32_MAX), "xyz"},
        {"mid 1 count -1", midText("xyz", 1, -1), "xy"},
        {"mid 2 count -1", midText("wxyz", 2, -1), "xyz"},
        {"mid of empty", midText("", 1), ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

// Just whole copies go: aaa without trailing aa leaves a. An empty removed must change nothing, as
// it would match for ever without shortening the text.
TEST(TrimTest, LeadingAndTrailingRepetitions) {
    struct Case {
        const char* name;
        Text result;
        Text expected;
    };
    // clang-format off
    const Case cases[] = {
        {"trailing separators", trimTrailing("/srv/site///", "/"), "/srv/site"},
        {"trailing backslashes", trimTrailing("C:\\web\\\\\\", "\\"), "C:\\web"},
        {"only separators", trimTrailing("\\\\\\", "\\"), ""},
        {"leading blanks", trimLeading("  x ", " "), "x "},
        {"trailing blanks", trimTrailing("  x ", " "), "  x"},
        {"leading only separators", trimLeading("///", "/"), ""},
        {"nothing to trim", trimTrailing("/srv/site", "/"), "/srv/site"},
        {"empty text", trimTrailing("", "/"), ""},
        {"empty removed", trimLeading("  x", ""), "  x"},
        {"removed longer", trimTrailing("x", "xx"), "x"},
        {"whole text removed", trimLeading("ababx", "ab"), "x"},
        {"whole text at end", trimTrailing("xabab", "ab"), "x"},
        {"no partial repetition", trimTrailing("aaa", "aa"), "a"},
        {"NUL byte", trimTrailing("a\0\0"s, "\0"s), "a"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.result, c.expected);
    }
}

// The search resumes behind each match and never enters inserted bytes: xxx with xx replaced by y
// gives yx, and aa with a replaced by aa gives aaaa.
TEST(ReplaceTextTest, LeftToRightWithoutOverlapOrRescan) {
    struct Case {
        Text text;
        Text searched;
        Text replacement;
        Text expected;
    };
    // clang-format off
    const Case cases[] = {
        {"x\r\ny", "\r\n", " ", "x y"},
        {"xxx", "xx", "y", "yx"},
        {"xxxx", "xx", "y", "yy"},
        {"abc", "", "y", "abc"},
        {"", "a", "y", ""},
        {"abc", "d", "y", "abc"},
        {"aa", "a", "aa", "aaaa"},
        {"a-b-c-", "-", "", "abc"},
        {"a\\b\\c", "\\", "/", "a/b/c"},
        {"a\0b"s, "\0"s, " ", "a b"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.text + "\" \"" + c.searched + "\" -> \"" + c.replacement + "\"");
        EXPECT_EQ(replaceText(c.text, c.searched, c.replacement), c.expected);
    }
}

TEST(ConsoleLineTest, WritesMessageThenLineEnd) {
    ConsoleCapture console;
    ASSERT_TRUE(console.ready());
    consoleLine("");
    consoleLine("Found 3 files in /srv/site");
    // The NUL must not cut the message short, so its length has to come from the Text.
    consoleLine("a\tb\rc\0\xFF"s);
    EXPECT_EQ(console.text(), Text(consoleLineEnd) + "Found 3 files in /srv/site" + consoleLineEnd +
                                  "a\tb\rc\0\xFF"s + consoleLineEnd);
}

}  // namespace
