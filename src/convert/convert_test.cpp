/*
 * Checks how one source file becomes one line of the output, first in memory and then on disk.
 * RecordTest calls recordKey and recordText on paths that need not exist, while ConvertFileTest
 * takes real files through startOutput, convertFile and finishOutput in a temporary folder. Both
 * fixtures set the program's globals for the test and put the old names back, so no test inherits
 * another's basePath or outputFileName. Results are compared byte for byte, and the captured
 * console text must match too, since a wrong or extra message counts as a failure like a wrong
 * record.
 */
#include "convert/convert_testing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/platform.h"
#include "text/console_capture_test.h"
#include "text/text.h"

using namespace std::string_literals;

namespace {

// A path written with "/" in the form of this system.
Text nativePath(const Text& path) {
    // Where the separator is already "/" the text comes back unchanged.
    return replaceText(path, "/", pathSeparator);
}

// Bytes written as two hex digits each, separated by blanks.
Text fromHex(const char* hex) {
    // Each token is read as a hexadecimal number and kept as one byte, so "2f" gives the byte 47.
    // The loop ends at the end of the text or at the first token that is not hexadecimal.
    Text bytes;
    std::istringstream in(hex);
    unsigned value;
    while (in >> std::hex >> value)
        bytes += static_cast<char>(value);
    return bytes;
}

// The 102-byte page and the 66-byte record made of it.
const Text aboutPage =
    "<html>\r\n<head><title>Us</title></head>\r\n<Body bgcolor=white>\r\n"
    "\t<p>Hello,\r\nworld</p>\n</BODY>\r\n</html>\r\n";
// The last two bytes are the line end that only the output file carries; recordText returns the 64
// bytes before it.
const char aboutRecordHex[] =
    "2f 64 6f 63 73 2f 61 62 6f 75 74 2e 75 73 09 3c 42 6f 64 79 20 62 67 63 6f 6c 6f 72 "
    "3d 77 68 69 74 65 3e 20 20 3c 70 3e 48 65 6c 6c 6f 2c 20 77 6f 72 6c 64 3c 2f 70 3e "
    "20 3c 2f 62 6f 64 79 3e 0d 0a";

// Expected when a file read whole has an opening tag but no closing one after it. It is only a
// warning: the record is still made.
Text warningLines(const Text& sourcePath) {
    return consoleLines({"Warning: Source HTML file (" + sourcePath + ") has open BODY, but no close.",
                         "         Adding close body tag at end of file."});
}

// Expected when the closing tag is not within the part that was read. No record is made then.
Text tooLargeLines(const Text& sourcePath) {
    return consoleLines({"ERROR: Source HTML File (" + sourcePath + ") is too large!",
                         "       This file has been ignored."});
}

// Takes the name from outputFileName at the time of the call, so that global must still name the
// output under test.
Text replacedLines() {
    return consoleLines({"ERROR: Output file (" + outputFileName + ") was replaced by another program!",
                         "       Its records from now on are lost."});
}

// Sets basePath to a site root for the pure key and record tests.
class RecordTest : public ::testing::Test {
protected:
    // The old value is saved before anything can fail, because TearDown runs even when an
    // assertion ends SetUp. The site folder need not exist: keys and records are made from the
    // texts alone.
    void SetUp() override {
        savedBase = basePath;
        basePath = nativePath("/site/");
        ASSERT_TRUE(console.ready());
    }
    void TearDown() override { basePath = savedBase; }

    Text savedBase;
    ConsoleCapture console;
};

// The cut is at the last dot of the file name, and only when something other than leading dots
// stands before it: ".htaccess" and "..foo" stay whole, while ".a.b" loses ".b". A dot in a folder
// name, as in "ver1.2/README", is no extension.
TEST_F(RecordTest, KeyDropsOnlyTheFileNamesLastExtension) {
    struct Case {
        const char* path;
        const char* key;
    };
    // clang-format off
    const Case cases[] = {
        {"/site/index.htm", "/index"},
        {"/site/README", "/README"},
        {"/site/ver1.2/README", "/ver1.2/README"},
        {"/site/.htaccess", "/.htaccess"},
        {"/site/docs/about.us.html", "/docs/about.us"},
        {"/site/pics/old.set/list.tar.gz", "/pics/old.set/list.tar"},
        {"/site/..foo", "/..foo"},
        {"/site/.a.b", "/.a"},
        {"/site/docs/.profile.bak", "/docs/.profile"},
        {"/site/a/b/c/page.php", "/a/b/c/page"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The path is in the system's form but the expected key is written with "/", so keys look
        // the same on every system.
        EXPECT_EQ(recordKey(nativePath(c.path)), c.key);
    }
}

// A TAB or line break left in the key would break the form of one line with one TAB. Each byte
// becomes a blank of its own, so CR LF gives two blanks here, while in the body the pair gives
// one.
TEST_F(RecordTest, KeyControlBytesBecomeBlanks) {
    if (Text(pathSeparator) != "/")
        GTEST_SKIP() << "file names here cannot hold control bytes";
    struct Case {
        Text path;
        Text key;
    };
    // clang-format off
    const Case cases[] = {
        {"/site/a\tb\rc\nd.htm", "/a b c d"},
        {"/site/x\r\ny.htm", "/x  y"},
        {"/site/tab\tdir/page.htm", "/tab dir/page"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(recordKey(c.path), c.key);
    }
}

// Where "/" separates folders, a backslash is an ordinary character of a name and must not be
// turned into a separator.
TEST_F(RecordTest, KeyKeepsBackslashInFileName) {
    if (Text(pathSeparator) != "/")
        GTEST_SKIP() << "the backslash is the separator here";
    EXPECT_EQ(recordKey("/site/a\\b.htm"), "/a\\b");
    EXPECT_EQ(recordKey("/site/dir\\x/c.htm"), "/dir\\x/c");
}

// Without an opening tag the file is passed over silently, even after a partial read: the size
// error is only for a file whose body was begun. A closing tag alone does not count.
TEST_F(RecordTest, NoOpeningTagGivesNoRecord) {
    const Text texts[] = {"", "<html><p>Hello</p></html>", "<BOD>x</BODY>", "</body>", "<bo dy>"};
    for (const Text& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(recordText(nativePath("/site/p.htm"), text, true), "");
        EXPECT_EQ(recordText(nativePath("/site/p.htm"), text, false), "");
    }
    EXPECT_EQ(console.text(), "");
}

TEST_F(RecordTest, TagsFoundInAnyLetterCaseAndKeptAsWritten) {
    // Literals with the s suffix keep their NUL byte and what follows it. The literal after \x0F
    // is split because a hex escape would otherwise swallow the "b" of "body" as another digit.
    struct Case {
        Text source;
        Text body;
    };
    // clang-format off
    const Case cases[] = {
        {"<body>x</body>", "<body>x"},
        {"<BODY>x</BODY>", "<BODY>x"},
        {"<Body class=x>y</Body>", "<Body class=x>y"},
        {"<bOdY>y</BoDy>", "<bOdY>y"},
        {"<BODYX>z</BODYX>", "<BODYX>z"},
        {"<html><head></head><body bgcolor=red onload=\"f()\">hi</body></html>",
         "<body bgcolor=red onload=\"f()\">hi"},
        {"<body>a</body><body>b</body>", "<body>a"},
        {"<body>caf\x84 \xE4 \0 mixed Case</body>"s, "<body>caf\x84 \xE4 \0 mixed Case"s},
        {"<body></body>", "<body>"},
        // Bytes that differ from a tag's own only in the case bit are no tag.
        {"<body>a<\x0F" "body>b</body>", "<body>a<\x0F" "body>b"},
        {"<\x02ODY>x<body>y</body>", "<body>y"},
        // A closing tag that ends the file, without its ">".
        {"<body>a</body", "<body>a"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // The opening tag is matched by its start alone, so "<BODYX>" counts. The source's closing
        // tag is dropped, and a lower-case "</body>" is put in its place however the source wrote
        // it.
        EXPECT_EQ(recordText(nativePath("/site/p.htm"), c.source, true), "/p\t" + c.body + "</body>");
    }
    EXPECT_EQ(console.text(), "");
}

// Only CR directly followed by LF counts as a pair. "a\r\r\nb" therefore gives two blanks, one for
// the first CR and one for the pair, and "\n\r" gives two as well. Blanks already there are
// neither merged nor trimmed.
TEST_F(RecordTest, BodyFlattenedOntoOneLine) {
    struct Case {
        const char* name;
        Text body;
        Text flat;
    };
    // clang-format off
    const Case cases[] = {
        {"CR LF", "a\r\nb", "a b"},
        {"lone CR", "a\rb", "a b"},
        {"lone LF", "a\nb", "a b"},
        {"LF CR", "a\n\rb", "a  b"},
        {"TAB", "a\tb", "a b"},
        {"CR CR LF", "a\r\r\nb", "a  b"},
        {"two CR LF", "\r\n\r\n", "  "},
        {"blanks kept", "  a  ", "  a  "},
        {"TAB CR LF", "\t\r\n", "  "},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(recordText(nativePath("/site/p.htm"), "<body>" + c.body + "</body>", true),
                  "/p\t<body>" + c.flat + "</body>");
    }
}

TEST_F(RecordTest, WorkedExampleRecord) {
    // The two sizes guard the test data itself, so that a slip in editing it shows here and not as
    // a wrong record.
    ASSERT_EQ(aboutPage.size(), 102u);
    const Text record = fromHex(aboutRecordHex);
    ASSERT_EQ(record.size(), 66u);
    EXPECT_EQ(recordText(nativePath("/site/docs/about.us.html"), aboutPage, true), record.substr(0, 64));
    EXPECT_EQ(console.text(), "");
}

// The closing tag is searched for from the opening tag on. In the second text the only closing tag
// comes too early, so the body runs to the end and the warning appears.
TEST_F(RecordTest, StrayClosingTagBeforeBody) {
    const Text path = nativePath("/site/p.htm");
    EXPECT_EQ(recordText(path, "</BODY>\r\n<body>text</body>", true), "/p\t<body>text</body>");
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(recordText(path, "</body><body>open", true), "/p\t<body>open</body>");
    EXPECT_EQ(console.text(), warningLines(path));
}

// Everything after the opening tag belongs to the body here, "</html>" and the final line break
// included; that break becomes the blank before the added "</body>".
TEST_F(RecordTest, NoClosingTagInWholeFileRunsToEndWithWarning) {
    const Text path = nativePath("/site/docs/open.htm");
    EXPECT_EQ(recordText(path, "<html><BODY>abc\r\n</html>\r\n", true),
              "/docs/open\t<BODY>abc </html> </body>");
    EXPECT_EQ(console.text(), warningLines(path));
}

// After a partial read the closing tag may lie in the part not read, so the file is refused rather
// than given a body cut short.
TEST_F(RecordTest, NoClosingTagInPartialReadIsRefused) {
    const Text path = nativePath("/site/big.htm");
    EXPECT_EQ(recordText(path, "<html><BODY>abc", false), "");
    EXPECT_EQ(console.text(), tooLargeLines(path));
}

// Once both tags are in the part read, what follows cannot change the record, so a file over the
// limit is still converted.
TEST_F(RecordTest, BothTagsInPartialReadGiveRecordWithoutMessage) {
    EXPECT_EQ(recordText(nativePath("/site/big.htm"), "<body>abc</body>xyz", false),
              "/big\t<body>abc</body>");
    EXPECT_EQ(console.text(), "");
}

// Read in binary, so that CR LF is compared as stored. A file that cannot be opened also gives the
// empty text.
Text readFile(const Text& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Replaces what the file held. The stream closes on return, so the bytes are there for the next
// step.
void writeFile(const Text& path, const Text& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool fileExists(const Text& path) {
    // With an error code the query does not throw; a failed one counts as no file.
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// A fresh site directory with basePath and outputFileName pointing into it.
class ConvertFileTest : public ::testing::Test {
protected:
    // The folder and outputFileName must be set before startOutput, which opens that folder and
    // makes the output in it. Both flags are cleared first, since the tests read them as set by
    // their own conversions alone.
    void SetUp() override {
        savedBase = basePath;
        savedOutput = outputFileName;
        root = freshTempDirectory("bodyskim_convert_");
        ASSERT_NE(root, "");
        basePath = root + pathSeparator;
        outputFileName = at("out.txt");
        recordLost = false;
        entryIgnored = false;
        ASSERT_TRUE(startOutput());
        ASSERT_TRUE(console.ready());
    }

    void TearDown() override {
        // Comes first: it still needs outputFileName, it may set recordLost, which is cleared
        // below, and a held output cannot be deleted on systems where opens exclude each other.
        finishOutput();
        basePath = savedBase;
        outputFileName = savedOutput;
        recordLost = false;
        entryIgnored = false;
        // SetUp found no temporary folder, so there is nothing to remove.
        if (root.empty())
            return;
        // A read-only file cannot be deleted where read-only is an attribute.
        std::error_code ignored;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ignored))
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(root, ignored);
    }

    // The full path of a file below the site root, given with "/".
    Text at(const Text& relative) const { return root + pathSeparator + nativePath(relative); }

    // Writes a source file below the site root; the full path.
    Text source(const Text& relative, const Text& bytes) {
        // Missing parent folders are made as well, so a test can name "docs/about.us.html" in a
        // fresh root.
        const Text path = at(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        writeFile(path, bytes);
        return path;
    }

    Text savedBase;
    Text savedOutput;
    Text root;
    ConsoleCapture console;
};

TEST_F(ConvertFileTest, OldOutputGoesAndRecordsAreAppendedInConversionOrder) {
    writeFile(outputFileName, "/old\t<body></body>\r\n");
    // Readied a second time, the output must lose the old line; only the two records converted
    // below may remain.
    ASSERT_TRUE(startOutput());
    const Text first = source("index.htm", "<html><body>one</body></html>");
    const Text second = source("docs/about.us.html", aboutPage);
    convertFile(first, false);
    convertFile(second, false);
    EXPECT_EQ(readFile(outputFileName), "/index\t<body>one</body>\r\n" + fromHex(aboutRecordHex));
    EXPECT_EQ(console.text(), "");
    EXPECT_FALSE(recordLost);
}

// The three sources are binary data with a NUL byte, an empty file, and a page with only a closing
// tag.
TEST_F(ConvertFileTest, FileWithoutBodyAppendsNothing) {
    const Text sources[] = {source("logo.gif", "GIF89a\x01\x00\0\xFF"s), source("empty.htm", ""),
                            source("nobody.htm", "<html></body></html>")};
    for (const Text& path : sources)
        convertFile(path, false);
    EXPECT_EQ(readFile(outputFileName), "");
    EXPECT_EQ(console.text(), "");
    EXPECT_EQ(readFile(sources[0]), "GIF89a\x01\x00\0\xFF"s);
}

// Guards against opening a source in a way that would create it. A file gone since it was listed
// is skipped without a message.
TEST_F(ConvertFileTest, VanishedSourceIsNotCreated) {
    const Text path = at("gone.htm");
    convertFile(path, false);
    EXPECT_FALSE(fileExists(path));
    EXPECT_EQ(readFile(outputFileName), "");
    EXPECT_EQ(console.text(), "");
}

TEST_F(ConvertFileTest, ReadOnlySourceIsConvertedAndUnchanged) {
    const Text page = "<body>\r\nread only</body>\r\n";
    const Text path = source("ro.htm", page);
    namespace fs = std::filesystem;
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::file_status before = fs::status(path);
    // Makes sure the write permission is really gone, as the test would otherwise prove nothing.
    ASSERT_EQ(before.permissions() & fs::perms::owner_write, fs::perms::none);
    const auto sizeBefore = fs::file_size(path);
    const auto writtenBefore = fs::last_write_time(path);

    convertFile(path, false);

    EXPECT_EQ(readFile(outputFileName), "/ro\t<body> read only</body>\r\n");
    EXPECT_EQ(readFile(path), page);
    const fs::file_status after = fs::status(path);
    EXPECT_EQ(after.type(), before.type());
    EXPECT_EQ(after.permissions(), before.permissions());
    EXPECT_EQ(fs::file_size(path), sizeBefore);
    // The time was taken after the permissions were changed, so a difference could come only from
    // the conversion.
    EXPECT_TRUE(fs::last_write_time(path) == writtenBefore);
}

TEST_F(ConvertFileTest, ReadLimitDecidesBetweenWarningAndError) {
    // With a limit of 4194304 bytes, a page of just that size counts as read whole and gets the
    // warning. One byte more, or a closing tag that begins right behind the limit, makes it too
    // large.
    struct Case {
        const char* name;
        size_t filledTo;
        Text tail;
        bool recordWritten;
    };
    // clang-format off
    const Case cases[] = {
        {"exactly the limit", maxReadBytes, "", true},
        {"one byte over the limit", maxReadBytes + 1, "", false},
        {"closing tag behind the limit", maxReadBytes, "</body>", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with an empty output. The old one is let go before it is removed, since
        // a held file cannot be deleted everywhere.
        finishOutput();
        std::filesystem::remove(outputFileName);
        ASSERT_TRUE(startOutput());
        ConsoleCapture caseConsole;
        ASSERT_TRUE(caseConsole.ready());

        Text page = "<body>";
        // The opening tag's 6 bytes count towards filledTo, so the first case adds 4194298
        // letters.
        page += Text(c.filledTo - page.size(), 'x');
        page += c.tail;
        const Text path = source("big.htm", page);

        convertFile(path, false);

        if (c.recordWritten) {
            EXPECT_EQ(caseConsole.text(), warningLines(path));
            const Text output = readFile(outputFileName);
            // The key "/big", the TAB, the page, "</body>" and CR LF: 4194304 + 14 = 4194318 bytes
            // in the first case.
            EXPECT_EQ(output.size(), 4 + 1 + page.size() + 7 + 2);
            // A plain comparison, so that a failure does not print two texts of 4 MB.
            EXPECT_TRUE(output == "/big\t" + page + "</body>\r\n");
        } else {
            EXPECT_EQ(caseConsole.text(), tooLargeLines(path));
            EXPECT_EQ(readFile(outputFileName), "");
        }
        EXPECT_FALSE(recordLost);
    }
}

TEST_F(ConvertFileTest, OutputThatCannotBeReadiedIsRefusedUntouched) {
    struct Case {
        const char* name;
        Text output;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {"output names a directory", at("outdir"), "could not be deleted or emptied!"},
        {"output folder missing", at("missing/out.txt"), "could not be written!"},
        {"empty output name", "", "could not be written!"},
    };
    // clang-format on
    std::filesystem::create_directory(at("outdir"));
    // A file inside shows afterwards that the refusal left the folder's contents alone.
    writeFile(at("outdir/kept.txt"), "kept");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outputFileName = c.output;
        ConsoleCapture caseConsole;
        ASSERT_TRUE(caseConsole.ready());

        EXPECT_FALSE(startOutput());

        EXPECT_EQ(caseConsole.text(), consoleLines({"ERROR: Output file (" + c.output + ") " + c.message}));
        // A missing output folder is reported, not created.
        EXPECT_FALSE(fileExists(at("missing")));
    }
    EXPECT_EQ(readFile(at("outdir/kept.txt")), "kept");
}

TEST_F(ConvertFileTest, ReplacedOutputIsReportedOnceAndNeverWritten) {
    if (opensExcludeEachOther)
        GTEST_SKIP() << "the held output can be neither removed nor replaced here";
    const Text first = source("a.htm", "<body>a</body>");
    const Text second = source("b.htm", "<body>b</body>");
    convertFile(first, false);
    // The first record must have reached the file before the swap; otherwise the test could not
    // tell a late write from a refused one.
    ASSERT_EQ(readFile(outputFileName), "/a\t<body>a</body>\r\n");
    // Another program puts a file of its own at the output's name.
    std::filesystem::remove(outputFileName);
    writeFile(outputFileName, "theirs");

    convertFile(second, false);
    convertFile(first, false);
    // Two conversions and the end of the run all meet the foreign file, yet the error is expected
    // just once.
    finishOutput();

    EXPECT_EQ(console.text(), replacedLines());
    EXPECT_EQ(readFile(outputFileName), "theirs");
    EXPECT_TRUE(recordLost);
}

TEST_F(ConvertFileTest, CopyOfOutputPutInItsPlaceIsReported) {
    if (opensExcludeEachOther)
        GTEST_SKIP() << "the held output can be neither removed nor replaced here";
    const Text first = source("a.htm", "<body>a</body>");
    convertFile(first, false);
    // The same bytes, so that only the file's identity tells it apart.
    const Text copy = at("copy.txt");
    std::filesystem::copy_file(outputFileName, copy);
    // The rename puts the copy over the output's name, while the run still holds the first file.
    std::filesystem::rename(copy, outputFileName);

    convertFile(first, false);

    EXPECT_EQ(console.text(), replacedLines());
    // One record only: the second conversion added nothing to the copy.
    EXPECT_EQ(readFile(outputFileName), "/a\t<body>a</body>\r\n");
    EXPECT_TRUE(recordLost);
}

TEST_F(ConvertFileTest, HeldOutputMayBeReadButNeitherWrittenNorRemovedByOthers) {
    if (!opensExcludeEachOther)
        GTEST_SKIP() << "others are not kept out here; an output replaced is reported instead";
    const Text first = source("a.htm", "<body>a</body>");
    convertFile(first, false);
    EXPECT_EQ(readFile(outputFileName), "/a\t<body>a</body>\r\n");
    std::error_code error;
    EXPECT_FALSE(std::filesystem::remove(outputFileName, error));
    std::filesystem::rename(outputFileName, at("moved.txt"), error);
    // A rename that succeeds clears the error code, so a value left by the failed removal cannot
    // satisfy this check.
    EXPECT_TRUE(error);
    {
        std::ofstream writer(outputFileName, std::ios::binary | std::ios::app);
        EXPECT_FALSE(writer.is_open());
    }

    convertFile(first, false);

    // The failed attempts of the others must not have disturbed the run's own handle, which still
    // appends.
    EXPECT_EQ(readFile(outputFileName), "/a\t<body>a</body>\r\n/a\t<body>a</body>\r\n");
    EXPECT_EQ(console.text(), "");
}

TEST_F(ConvertFileTest, OutputFolderSwappedForAnotherIsReportedAtTheEnd) {
    namespace fs = std::filesystem;
    fs::create_directory(at("o"));
    outputFileName = at("o/out.txt");
    ASSERT_TRUE(startOutput());
    // The source lies outside the folder that is moved, and its record is written before the move.
    convertFile(source("a.htm", "<body>a</body>"), false);
    // Another folder, with a file of the output's name, where the output's
    // folder was.
    std::error_code error;
    fs::rename(at("o"), at("o.moved"), error);
    if (error)
        GTEST_SKIP() << "a folder that holds an open file cannot be renamed here";
    fs::create_directory(at("o"));
    // Same name and same bytes as the real output, so comparing contents would not reveal the
    // swap.
    writeFile(at("o/out.txt"), "/a\t<body>a</body>\r\n");

    finishOutput();

    // The second line differs from replacedLines: the record had already been written, and it is
    // the file holding it that is no longer at that path.
    EXPECT_EQ(console.text(),
              consoleLines({"ERROR: Output file (" + outputFileName + ") was replaced by another program!",
                            "       The records written to it are not there any more."}));
    EXPECT_EQ(readFile(at("o.moved/out.txt")), "/a\t<body>a</body>\r\n");
    EXPECT_TRUE(recordLost);
}

TEST_F(ConvertFileTest, RunWithoutRecordLeavesEmptyOutput) {
    convertFile(source("plain.txt", "no tags here"), false);
    finishOutput();
    EXPECT_EQ(readFile(outputFileName), "");
    EXPECT_EQ(console.text(), "");
    EXPECT_FALSE(recordLost);
}

TEST_F(ConvertFileTest, UnreadableAndTooLargeSourcesAreReported) {
    // 6 bytes over the limit and without a closing tag, so it is refused.
    const Text big = source("big.htm", "<body>" + Text(maxReadBytes, 'x'));
    // A missing file and a folder given as a source pass silently and leave entryIgnored unset.
    // They come before the large file, which does set it.
    convertFile(at("missing.htm"), false);
    convertFile(at("."), false);
    EXPECT_EQ(console.text(), "");
    EXPECT_FALSE(entryIgnored);
    convertFile(big, false);
    EXPECT_EQ(console.text(), tooLargeLines(big));
    EXPECT_TRUE(entryIgnored);
}

}  // namespace
