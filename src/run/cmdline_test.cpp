/*
 * Pins down the path from a whole command line to its arguments: tailOfCommandLine drops the
 * program name, splitCommandTail cuts the rest and joins quoted pieces, and joinFields packs the
 * result, which fieldCount and fieldAt read back. Most tests walk a table of cases, with a trace
 * that names the failing one. The packed format is also compared byte for byte, so a change to its
 * layout shows up even where writer and reader still agree.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/cmdline.h"

using namespace std::string_literals;

namespace {

// The arguments held in a packed list, read back through fieldCount/fieldAt.
std::vector<Text> fieldsOf(const Text& list) {
    // A malformed list gives an empty vector, as fieldCount is then -1 and the loop never starts.
    std::vector<Text> fields;
    for (int32_t n = 1; n <= fieldCount(list); ++n)
        fields.push_back(fieldAt(list, n));
    return fields;
}

// A piece counts as quoted only if its first byte is a quote, and the joining goes on until a
// piece ends with one. So "a"b x is cut into "a"b and x; the first loses its opening quote, does
// not end with one, and takes in x, which makes the single argument a"b x. In a"b x nothing begins
// with a quote, and both pieces stay as they are.
TEST(SplitCommandTailTest, BlanksAndDoubleQuotes) {
    struct Case {
        Text tail;
        std::vector<Text> arguments;
    };
    // clang-format off
    const Case cases[] = {
        {"a b", {"a", "b"}},
        {"a  b", {"a", "", "b"}},
        {" a b ", {"", "a", "b"}},
        {"a b ", {"a", "b"}},
        {"a b  ", {"a", "b", ""}},
        {"a", {"a"}},
        {"a b x", {"a", "b", "x"}},
        {"\"a b\" x", {"a b", "x"}},
        {"\"a b x\" \"d e\"", {"a b x", "d e"}},
        {"a \"b x\"", {"a", "b x"}},
        {"a \"b\"", {"a", "b"}},
        {"\"a\" \"b\"", {"a", "b"}},
        {"\"a\"", {"a"}},
        {"\"a  b\" x", {"a  b", "x"}},
        {"\"a b", {"a b"}},
        {"\"a b ", {"a b"}},
        {"\"a\"b x", {"a\"b x"}},
        {"\"\" b", {"", "b"}},
        {"a \"", {"a", ""}},
        {"a\"b x", {"a\"b", "x"}},
        {"ab\" x", {"ab\"", "x"}},
        {"a,b x", {"a,b", "x"}},
        {"\ta b", {"\ta", "b"}},
        {"\"/srv/my site\" out.txt", {"/srv/my site", "out.txt"}},
        {"\" my site\" out.txt", {" my site", "out.txt"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The brackets make leading and trailing blanks of the tail visible in a failure message.
        SCOPED_TRACE("tail [" + c.tail + "]");
        const Text list = splitCommandTail(c.tail, " ");
        EXPECT_EQ(fieldCount(list), static_cast<int32_t>(c.arguments.size()));
        EXPECT_EQ(fieldsOf(list), c.arguments);
        // Reading back alone would not notice a short entry written with the long header, since
        // the reader takes both forms.
        EXPECT_EQ(list, joinFields(c.arguments));
    }
}

// The two flags differ only where /? is part of a longer argument. "-h out.txt" is false for both
// because -h is compared with the whole tail, and "site/ ?" because the blank parts the two
// characters.
TEST(HelpWantedTest, SlashQuestionMarkInsideAPathOnlyWhereNoPathHoldsIt) {
    struct Case {
        Text tail;
        std::vector<Text> arguments;
        bool fromCommandLine;  // help when only the command line is split
        bool fromArguments;    // help when the arguments come one by one
    };
    // clang-format off
    const Case cases[] = {
        {"", {}, true, true},
        {"-h", {"-h"}, true, true},
        {"--help", {"--help"}, true, true},
        {"/?", {"/?"}, true, true},
        {"site /?", {"site", "/?"}, true, true},
        {"\"site/?page=2\" out.tsv", {"site/?page=2", "out.tsv"}, true, false},
        {"a/?b out.txt", {"a/?b", "out.txt"}, true, false},
        {"\"my /? site\" out.txt", {"my /? site", "out.txt"}, true, false},
        {"site/? out.txt", {"site/?", "out.txt"}, true, false},
        {"-h out.txt", {"-h", "out.txt"}, false, false},
        {"site out.txt", {"site", "out.txt"}, false, false},
        {"site/ ?", {"site/", "?"}, false, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("tail [" + c.tail + "]");
        // The arguments can stay empty here: without exact, only the tail is searched.
        EXPECT_EQ(helpWanted(c.tail, false, {}), c.fromCommandLine);
        EXPECT_EQ(helpWanted(c.tail, true, c.arguments), c.fromArguments);
    }
}

// Only blanks are skipped after the name, so a tab ends an unquoted name but stays in the tail. A
// line that starts with a blank is taken to have no name at all, which is why "  bodyskim.exe a"
// keeps bodyskim.exe. The high bytes guard the unsigned comparison: as a negative char, E9 would
// fall below 0x20 and end the name early.
TEST(TailOfCommandLineTest, SkipsProgramNameAndBlanksBehindIt) {
    struct Case {
        const char* name;
        Text commandLine;
        Text tail;
    };
    // clang-format off
    const Case cases[] = {
        {"unquoted name, blanks", "bodyskim.exe   a b ", "a b "},
        {"quoted name with blank", "\"C:\\My Tools\\bodyskim.exe\" a", "a"},
        {"quoted name, several blanks", "\"C:\\My Tools\\bodyskim.exe\"   a  b", "a  b"},
        {"quoted name glued to tail", "\"C:\\My Tools\\bodyskim.exe\"a b", "a b"},
        {"quoted name, tab", "\"C:\\My Tools\\bodyskim.exe\"\ta", "\ta"},
        {"unquoted name, tab", "bodyskim.exe\ta b", "\ta b"},
        {"leading blanks", "  bodyskim.exe a", "bodyskim.exe a"},
        {"high bytes belong to the name", "b\xE9skim\xFF.exe a", "a"},
        {"name alone", "bodyskim.exe", ""},
        {"name and blanks", "bodyskim.exe   ", ""},
        {"quoted name alone", "\"C:\\My Tools\\bodyskim.exe\"", ""},
        {"empty command line", "", ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tailOfCommandLine(c.commandLine), c.tail);
    }
}

// The splitter cuts at blanks alone, so the tab left by tailOfCommandLine becomes the first byte
// of the first argument.
TEST(TailOfCommandLineTest, TabAfterNameStaysInFirstArgument) {
    const Text tail = tailOfCommandLine("bodyskim.exe\ta b");
    EXPECT_EQ(fieldsOf(splitCommandTail(tail, " ")), (std::vector<Text>{"\ta", "b"}));
}

TEST(PackedListTest, ShortEntries) {
    const Text list = joinFields({"ab", ""});
    // The literal is split because \x00 followed by ab would be read as one longer hex escape; the
    // s suffix keeps the NUL bytes.
    EXPECT_EQ(list,
              "\x02\x00"
              "ab\x00\x00"s);
    EXPECT_EQ(fieldCount(list), 2);
    EXPECT_EQ(fieldAt(list, 1), "ab");
    // Entry 2 exists but is empty, so fieldAt answers for it just as for the absent 0, 3 and -1;
    // only fieldCount tells them apart.
    const int32_t missing[] = {2, 0, 3, -1};
    for (int32_t n : missing) {
        SCOPED_TRACE("entry " + numberText(n));
        EXPECT_EQ(fieldAt(list, n), "");
    }
}

TEST(PackedListTest, EmptyList) {
    EXPECT_EQ(joinFields({}), "");
    EXPECT_EQ(fieldCount(""), 0);
    EXPECT_EQ(fieldAt("", 1), "");
}

// Entries are found by their length, so quotes, delimiters, NUL and FF need no escaping.
TEST(PackedListTest, EntriesKeepEveryByte) {
    const std::vector<Text> fields = {"a b", "\"q\"", "a,b\t", "\0\xFF"s, "", "x"};
    const Text list = joinFields(fields);
    EXPECT_EQ(fieldCount(list), 6);
    EXPECT_EQ(fieldsOf(list), fields);
}

// FF FF marks the long form, so 65534 (FE FF) is the greatest length the two-byte form can carry,
// and 65535 already needs the four bytes after the marker.
TEST(PackedListTest, LongLengthFromExactly65535) {
    struct Case {
        size_t length;
        Text header;
    };
    // clang-format off
    const Case cases[] = {
        {65534, "\xFE\xFF"s},
        {65535, "\xFF\xFF\xFF\xFF\x00\x00"s},
        {65536, "\xFF\xFF\x00\x00\x01\x00"s},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + numberText(static_cast<int32_t>(c.length)));
        const Text entry(c.length, 'x');
        const Text list = joinFields({entry, "z"});
        // The 3 is the entry "z": two length bytes and one byte of text.
        ASSERT_EQ(list.size(), c.header.size() + c.length + 3);
        EXPECT_EQ(list.substr(0, c.header.size()), c.header);
        EXPECT_EQ(fieldCount(list), 2);
        EXPECT_EQ(fieldAt(list, 1), entry);
        // Found only if the reader steps over the first entry's header and text exactly.
        EXPECT_EQ(fieldAt(list, 2), "z");
    }
}

TEST(PackedListTest, LongFormAcceptedForShortLength) {
    // joinFields would write length 2 in two bytes, but the reader does not insist on the shortest
    // form.
    const Text list =
        "\xFF\xFF\x02\x00\x00\x00"
        "ab"s;
    EXPECT_EQ(fieldCount(list), 1);
    EXPECT_EQ(fieldAt(list, 1), "ab");
}

// fieldCount must walk the whole list and gives -1 for damage anywhere, while fieldAt stops at the
// entry asked for. With a stray byte at the end, entry 1 is therefore still readable although the
// count is -1.
TEST(PackedListTest, MalformedLists) {
    struct Case {
        const char* name;
        Text list;
        Text firstEntry;
    };
    // clang-format off
    const Case cases[] = {
        {"one byte", "\x05"s, ""},
        {"entry cut short", "\x03\x00"
                            "a"s, ""},
        {"long length cut short", "\xFF\xFF\x01\x00"s, ""},
        {"stray byte after an entry", "\x01\x00"
                                      "a\x05"s, "a"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fieldCount(c.list), -1);
        EXPECT_EQ(fieldAt(c.list, 1), c.firstEntry);
        EXPECT_EQ(fieldAt(c.list, 2), "");
    }
}

}  // namespace
