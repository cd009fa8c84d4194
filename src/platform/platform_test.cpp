// The platform contract, the same table on both systems: what a listing
// tells of each kind of entry, paths beyond the system's path limit, and
// what opening a source or the output gives on each kind of entry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "text/console_capture_test.h"
#include "text/text.h"

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
const bool onWindows = true;
#else
const bool onWindows = false;
#endif

// The kinds of entry a test tree holds.  Links are made where the system
// lets the test make them (Wine makes none); FIFOs only on POSIX.
enum class Made { file, folder, linkToFile, linkToFolder, danglingLink, fifo };

void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Makes the entry; false when the system cannot make it here.
bool make(const fs::path& at, Made kind) {
    std::error_code error;
    switch (kind) {
    case Made::file:
        writeFile(at, "<body>x");
        return true;
    case Made::folder:
        return fs::create_directory(at, error);
    case Made::linkToFile:
        writeFile(at.string() + ".target", "<body>t");
        fs::create_symlink(at.filename().string() + ".target", at, error);
        return !error;
    case Made::linkToFolder:
        fs::create_directory(at.string() + ".target", error);
        fs::create_directory_symlink(at.filename().string() + ".target", at, error);
        return !error;
    case Made::danglingLink:
        fs::create_symlink("nowhere", at, error);
        return !error;
    case Made::fifo:
#ifdef _WIN32
        return false;
#else
        return mkfifo(at.c_str(), 0600) == 0;
#endif
    }
    return false;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = freshTempDirectory("bodyskim_platform_");
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Text path(const Text& name) const { return root + pathSeparator + name; }

    Text root;
};

// Every entry of the folder, by name, "." and ".." left out.
std::map<Text, ListedEntry> listAll(const Text& folderPath) {
    std::map<Text, ListedEntry> entries;
    Folder folder;
    if (openFolder(folderPath.c_str(), nullptr, folder) != entryDone)
        return entries;
    Listing listing;
    ListedEntry entry;
    const Text pattern = folderPath + pathSeparator + "*.*";
    for (EntryOutcome listed = listFirst(folder, pattern.c_str(), listing, &entry); listed == entryDone;
         listed = listNext(listing, &entry))
        if (strcmp(entry.name, ".") != 0 && strcmp(entry.name, "..") != 0)
            entries[entry.name] = entry;
    return entries;
}

TEST_F(PlatformTest, ListingTellsWhatEachEntryIs) {
    struct Case {
        const char* name;
        Made made;
        EntryKind kind;
        bool isLink;
    };
    // clang-format off
    const Case cases[] = {
        {"page.htm", Made::file, EntryKind::file, false},
        {"sub", Made::folder, EntryKind::folder, false},
        {"toPage", Made::linkToFile, EntryKind::file, true},
        {"toSub", Made::linkToFolder, EntryKind::folder, true},
        // A link that leads nowhere is a file, and its open tells what it is.
        {"dangling", Made::danglingLink, EntryKind::file, true},
        {"fifo", Made::fifo, EntryKind::special, false},
    };
    // clang-format on
    std::vector<const Case*> made;
    for (const Case& c : cases)
        if (make(path(c.name), c.made))
            made.push_back(&c);
    const std::map<Text, ListedEntry> entries = listAll(root);
    for (const Case* c : made) {
        SCOPED_TRACE(c->name);
        const auto found = entries.find(c->name);
        ASSERT_NE(found, entries.end());
        const ListedEntry& entry = found->second;
        EXPECT_EQ(entry.kind, c->kind);
        EXPECT_EQ(entry.isLink, c->isLink);
        EXPECT_TRUE(entry.nameHeld);
        EXPECT_FALSE(entry.nameForeign);
        // A folder listed is known by the identity its own open finds; a
        // link to one, listed as a folder, by its target's.
        if (c->kind == EntryKind::folder && !onWindows) {
            FileIdentity opened;
            Folder folder;
            ASSERT_EQ(openFolder(path(c->name).c_str(), nullptr, folder), entryDone);
            ASSERT_TRUE(folderIdentity(folder, &opened));
            ASSERT_TRUE(entry.identityKnown);
            EXPECT_EQ(entry.identity, opened);
        }
    }
}

TEST_F(PlatformTest, FolderOpensOnlyAsTheOneListed) {
    ASSERT_TRUE(make(path("a"), Made::folder));
    ASSERT_TRUE(make(path("b"), Made::folder));
    ASSERT_TRUE(make(path("page.htm"), Made::file));
    Folder a, b;
    FileIdentity identityOfA;
    ASSERT_EQ(openFolder(path("a").c_str(), nullptr, a), entryDone);
    ASSERT_TRUE(folderIdentity(a, &identityOfA));
    EXPECT_EQ(openFolder(path("a").c_str(), &identityOfA, b), entryDone);
    EXPECT_EQ(openFolder(path("b").c_str(), &identityOfA, b), entryOther);
    EXPECT_FALSE(b.isOpen());
    EXPECT_EQ(openFolder(path("missing").c_str(), nullptr, b), entryGone);
    EXPECT_EQ(openFolder(path("page.htm").c_str(), nullptr, b), entryGone);
    // A folder moved on, listed or not, keeps nothing behind: each is closed
    // once, by its last holder.
    Listing listing;
    ListedEntry entry;
    ASSERT_EQ(openFolder(path("a").c_str(), nullptr, b), entryDone);
    ASSERT_EQ(listFirst(b, (path("a") + pathSeparator + "*.*").c_str(), listing, &entry), entryDone);
    listing = Listing();
    for (Folder* from : {&a, &b}) {
        Folder moved = static_cast<Folder&&>(*from);
        EXPECT_FALSE(from->isOpen());
        EXPECT_TRUE(moved.isOpen());
        moved = Folder();
    }
}

// A tree deeper than the system takes a path for in one request (PATH_MAX,
// 4096 bytes, on Linux; 260 on Windows): its folder is opened and listed,
// and its page sized by name, and opened and read by name and by path
// alone.
TEST_F(PlatformTest, PathsBeyondTheLimitAreReached) {
    // Under Wine the Linux path below must stay within Linux's own limit.
    const size_t limit = onWindows ? 260 : 4096;
    const int depth = onWindows ? 3 : 24;
    const Text segment(200, 'd');
    Text deep = root;
    for (int i = 0; i < depth; ++i)
        deep += pathSeparator + segment;
    ASSERT_GT(deep.size(), limit);
#ifdef _WIN32
    // Made in the form the system takes as it stands, one folder at a time
    // (never by entering them: Wine's own record of the current folder holds
    // 260 characters, and one longer overruns it).
    fs::path made = L"\\\\?\\" + fs::path(root).wstring();
    for (int i = 0; i < depth; ++i) {
        made /= segment;
        ASSERT_TRUE(fs::create_directory(made));
    }
    writeFile(made / "page.htm", "<body>deep");
#else
    // Made piece by piece, each relative to the one before, as the system
    // takes no such path whole.
    const fs::path saved = fs::current_path();
    fs::current_path(root);
    for (int i = 0; i < depth; ++i) {
        fs::create_directory(segment);
        fs::current_path(segment);
    }
    writeFile("page.htm", "<body>deep");
    fs::current_path(saved);
#endif
    Folder folder;
    ASSERT_EQ(openFolder(deep.c_str(), nullptr, folder), entryDone);
    const std::map<Text, ListedEntry> entries = listAll(deep);
    ASSERT_EQ(entries.count("page.htm"), 1u);
    const Text page = deep + pathSeparator + "page.htm";
    for (const Folder* at : {static_cast<const Folder*>(&folder), static_cast<const Folder*>(nullptr)}) {
        SCOPED_TRACE(at != nullptr ? "by name" : "by path");
        int64_t size = 0;
        if (at != nullptr) {
            EXPECT_TRUE(sourceSize(at, page.c_str(), "page.htm", false, &size));
            EXPECT_EQ(size, 10);
        }
        SourceFile source;
        ASSERT_EQ(openSource(at, page.c_str(), at != nullptr ? "page.htm" : "", false, source), entryDone);
        char bytes[32];
        size_t done = 0;
        ASSERT_EQ(readSource(source, bytes, sizeof bytes, &done), entryDone);
        EXPECT_EQ(Text(bytes, done), "<body>deep");
        EXPECT_TRUE(heldSourceSize(source, &size));
        EXPECT_EQ(size, 10);
    }
}

// What opening an entry as a source gives: only a regular file is opened; a
// link only when it was listed as one.
TEST_F(PlatformTest, SourceOpensOnlyARegularFile) {
    struct Case {
        const char* name;
        Made made;
        bool listedAsLink;
        EntryOutcome outcome;
    };
    // clang-format off
    const Case cases[] = {
        {"page.htm", Made::file, false, entryDone},
        {"sub", Made::folder, false, entryOther},
        {"toPage", Made::linkToFile, true, entryDone},
        // A link put in place of a listed file is never followed.
        {"toPage2", Made::linkToFile, false, entryFailed},
        {"toSub", Made::linkToFolder, true, entryOther},
        {"dangling", Made::danglingLink, true, entryGone},
        // Opened without waiting for a writer, and then refused.
        {"fifo", Made::fifo, false, entryOther},
    };
    // clang-format on
    Folder folder;
    ASSERT_EQ(openFolder(root.c_str(), nullptr, folder), entryDone);
    ListedEntry unused;
    Listing listing;
    for (const Case& c : cases) {
        if (!make(path(c.name), c.made))
            continue;
        SCOPED_TRACE(c.name);
        for (const Folder* at : {static_cast<const Folder*>(&folder), static_cast<const Folder*>(nullptr)}) {
            SCOPED_TRACE(at != nullptr ? "by name" : "by path");
            // The listing, which Windows checks an open against.
            listFirst(folder, (root + pathSeparator + "*.*").c_str(), listing, &unused);
            while (listNext(listing, &unused) == entryDone) {
            }
            const char* name = at != nullptr ? c.name : "";
            SourceFile source;
            EXPECT_EQ(openSource(at, path(c.name).c_str(), name, c.listedAsLink, source), c.outcome);
            EXPECT_EQ(source.isOpen(), c.outcome == entryDone);
            int64_t size = 0;
            const bool sized = sourceSize(at, path(c.name).c_str(), name, c.listedAsLink, &size);
            EXPECT_EQ(sized, c.outcome == entryDone);
        }
    }
    SourceFile source;
    EXPECT_EQ(openSource(&folder, path("missing").c_str(), "missing", false, source), entryGone);
#ifndef _WIN32
    EXPECT_EQ(openSource(nullptr, "/dev/null", "", false, source), entryOther);
#endif
}

#ifndef _WIN32
// Drops the file's pages from memory, written to the disk first; false when
// the file system keeps them anyway (one held in memory alone).
bool evict(const Text& path, size_t size) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool evicted = fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED)
        return false;
    std::vector<unsigned char> resident((size + 4095) / 4096);
    evicted = evicted && mincore(mapped, size, resident.data()) == 0 && (resident[0] & 1) == 0;
    munmap(mapped, size);
    return evicted;
}
#endif

// A read without waiting gives what is in memory, and says so when the
// first bytes are not (POSIX, once the file's pages are dropped); readSource
// then reads them.
TEST_F(PlatformTest, SourceIsReadWithoutWaitingOnlyFromMemory) {
    const std::string bytes(100000, 'b');
    writeFile(path("page.htm"), bytes);
    std::string read(bytes.size() + 1, '\0');
    SourceFile source;
    ASSERT_EQ(openSource(nullptr, path("page.htm").c_str(), "", false, source), entryDone);
    size_t done = 0;
    EXPECT_EQ(readSourceWithoutWait(source, &read[0], read.size(), &done), entryDone);
    EXPECT_EQ(done, bytes.size());
    EXPECT_EQ(read.substr(0, done), bytes);
    closeSource(source);
    // A listing read for nothing changes nothing, and a missing one is no
    // failure of anyone's.
    primeFolder(root.c_str(), nullptr);
    primeFolder(path("missing").c_str(), nullptr);
    EXPECT_EQ(listAll(root).size(), 1u);
#ifndef _WIN32
    if (!evict(path("page.htm"), bytes.size()))
        GTEST_SKIP() << "this file system keeps the file's pages in memory";
    ASSERT_EQ(openSource(nullptr, path("page.htm").c_str(), "", false, source), entryDone);
    done = 1;
    EXPECT_EQ(readSourceWithoutWait(source, &read[0], read.size(), &done), entryBusy);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(readSource(source, &read[0], read.size(), &done), entryDone);
    EXPECT_EQ(read.substr(0, done), bytes);
#endif
}

// What opening the output gives on each kind of entry at its name, and
// what the name is told to hold.
TEST_F(PlatformTest, OutputIsMadeOrOpenedOnlyAsARegularFile) {
    struct Case {
        const char* name;
        Made made;
        OutputNameHolds holds;
        EntryOutcome whenMade;
        EntryOutcome whenExisting;
    };
    // clang-format off
    const Case cases[] = {
        {"page.tsv", Made::file, OutputNameHolds::plainFile, entryOther, entryDone},
        {"sub", Made::folder, OutputNameHolds::keptEntry, entryOther, entryOther},
        {"toPage", Made::linkToFile, OutputNameHolds::keptEntry, entryOther, entryOther},
        {"dangling", Made::danglingLink, OutputNameHolds::keptEntry, entryOther, entryOther},
        {"fifo", Made::fifo, OutputNameHolds::keptEntry, entryOther, entryOther},
    };
    // clang-format on
    for (const Case& c : cases) {
        if (!make(path(c.name), c.made))
            continue;
        SCOPED_TRACE(c.name);
        ASSERT_EQ(openOutputFolder(path(c.name).c_str()), entryDone);
        EXPECT_EQ(outputNameHolds(), c.holds);
        OutputFile output;
        EXPECT_EQ(openOutput(OutputOpening::made, output), c.whenMade);
        EXPECT_EQ(openOutput(OutputOpening::existing, output), c.whenExisting);
        EXPECT_EQ(output.isOpen(), c.whenExisting == entryDone);
    }
    ASSERT_EQ(openOutputFolder(path("missing.tsv").c_str()), entryDone);
    EXPECT_EQ(outputNameHolds(), OutputNameHolds::nothing);
    OutputFile output;
    EXPECT_EQ(openOutput(OutputOpening::existing, output), entryGone);
    EXPECT_FALSE(output.isOpen());
}

// The output as the run holds it: written, cut back to a whole record,
// kept from every other writer, and told by its state.
TEST_F(PlatformTest, OutputIsWrittenCutAndHeldAlone) {
    ASSERT_EQ(openOutputFolder(path("out.tsv").c_str()), entryDone);
    OutputFile output;
    ASSERT_EQ(openOutput(OutputOpening::made, output), entryDone);
    OutputState state;
    ASSERT_TRUE(heldOutputState(output, &state));
    EXPECT_EQ(state.size, 0);
    EXPECT_TRUE(writeOutput(output, "abcdef", 6));
    EXPECT_TRUE(cutOutput(output, 3));
    EXPECT_TRUE(writeOutput(output, "XY", 2));
    ASSERT_TRUE(heldOutputState(output, &state));
    EXPECT_EQ(state.size, 5);
    OutputState named;
    ASSERT_TRUE(namedOutputState(false, &named));
    EXPECT_EQ(named, state);
    EXPECT_EQ(outputLinkCount(output), 1u);
    OutputFile second;
    EXPECT_EQ(openOutput(OutputOpening::existing, second), entryBusy);
    EXPECT_TRUE(closeOutput(output));
    EXPECT_FALSE(output.isOpen());
    EXPECT_EQ(openOutput(OutputOpening::existing, second), entryDone);
    second = OutputFile();
    std::ifstream in(fs::path(path("out.tsv")), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abcXY");
}

struct Handed {
    Lock lock;
    Wakeup wakeup;
    bool done = false;
    int value = 0;
};

void handBack(void* given) {
    Handed& handed = *static_cast<Handed*>(given);
    LockHeld held(handed.lock);
    handed.value = 42;
    handed.done = true;
    wakeAll(handed.wakeup);
}

// A lock lives as long as the process: the system keeps a list of them.
Handed handed;

TEST(PlatformThreadTest, ThreadRunsAndWakesItsWaiter) {
    setUpLock(handed.lock);
    setUpWakeup(handed.wakeup);
    Thread thread;
    {
        LockHeld held(handed.lock);
        ASSERT_TRUE(startThread(thread, handBack, &handed, 0));
        EXPECT_TRUE(thread.isRunning());
        while (!handed.done)
            waitForWakeup(handed.wakeup, handed.lock);
        EXPECT_EQ(handed.value, 42);
    }
    waitForThread(thread);
    EXPECT_FALSE(thread.isRunning());
}

}  // namespace
