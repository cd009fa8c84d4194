#include "traverse/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "convert/convert.h"
#include "convert/readahead.h"
#include "platform/platform.h"
#include "text/console_capture_test.h"
#include "text/text.h"

// The hand-over's own, for its tests: 1 when no reader thread runs.
unsigned slotsInUse();

namespace {

// What one walk gave: whether it could be made at all (the start folder
// opened, the output readied), walkTree's result, and whether reader threads
// read beside it.
struct Walked {
    bool made;
    bool listed;
    bool readersRan;
};

// The run around the walk as the driver makes it: the roots fixed, the start
// folder opened, the output readied, the readers started (with readers: as
// many as this machine gives) or the hand-over set up for none, the walk of
// start, then the readers stopped and the output finished.  Every call of
// the walk and of the platform that the tests make is here.
Walked walk(const Text& start, bool readers) {
    Walked walked = {false, false, false};
    fixPathRoots(basePath.c_str(), outputFileName.c_str());
    Folder folder;
    if (openFolder(start.c_str(), nullptr, folder) == entryDone) {
        if (startOutput()) {
            if (readers)
                startReaders();
            else
                setUpHandOver(0, 1);
            walked.readersRan = slotsInUse() > 1;
            walked.listed = walkTree(start, folder);
            walked.made = true;
            stopReaders();
            finishOutput();
        } else {
            closeFolder(folder);
        }
    }
    // Later tests convert as a run without readers does.
    setUpHandOver(0, 1);
    fixPathRoots("", "");
    return walked;
}

Text readFile(const Text& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// One entry of a fixture tree, its path given with "/": a folder (a path
// that ends in "/"), a link to a folder (target), or a file of these bytes.
struct Entry {
    Text path;
    Text bytes;
    Text target;
};

// A page whose record shows which page it is: its body is its own key.
Entry page(const Text& key) {
    return {key.substr(1) + ".htm", "<html><body>" + key + "</body></html>\r\n", ""};
}

Text record(const Text& key) {
    return key + "\t<body>" + key + "</body>\r\n";
}

// A fresh tree below root/site, walked with the output in a folder beside
// it (outside the tree, so that no folder of the walk holds it).
class WalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedBase = basePath;
        savedOutput = outputFileName;
        root = freshTempDirectory("bodyskim_walk_");
        ASSERT_NE(root, "");
        site = root + pathSeparator + "site";
        basePath = site + pathSeparator;
        std::filesystem::create_directory(root + pathSeparator + "out");
        outputFileName = root + pathSeparator + "out" + pathSeparator + "out.txt";
        recordLost = entryIgnored = false;
    }

    void TearDown() override {
        basePath = savedBase;
        outputFileName = savedOutput;
        recordLost = entryIgnored = false;
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The tree of entries below site, made afresh; false, with the reason
    // in skip, when this system cannot make a link.
    bool make(const std::vector<Entry>& entries) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::remove_all(site, error);
        fs::create_directory(site);
        for (const Entry& entry : entries) {
            const fs::path path = at(entry.path);
            fs::create_directories(path.parent_path());
            if (!entry.target.empty()) {
                fs::create_directory_symlink(replaceText(entry.target, "/", pathSeparator), path, error);
                if (error) {
                    skip = "no link to a folder can be made here: " + error.message();
                    return false;
                }
            } else if (entry.path.back() == '/') {
                fs::create_directories(path);
            } else {
                std::ofstream(path, std::ios::binary) << entry.bytes;
            }
        }
        return true;
    }

    // The path of an entry below site, as the walk names it.
    Text at(const Text& relative) const {
        return trimTrailing(site + pathSeparator + replaceText(relative, "/", pathSeparator), pathSeparator);
    }

    // The names among names in the order the folder lists them.
    std::vector<Text> inListingOrder(const Text& folder, const std::vector<Text>& names) const {
        std::vector<Text> listed;
        for (const auto& entry : std::filesystem::directory_iterator(at(folder))) {
            const Text name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) != names.end())
                listed.push_back(name);
        }
        EXPECT_EQ(listed.size(), names.size()) << folder;
        return listed;
    }

    // The lines of a folder's listing, its path given with "/" ("" is the
    // start): its ">>" line, the "DIR: " line of each subfolder named (in
    // the order given) and its "Found" line.
    Text listing(const Text& folder, const std::vector<Text>& subfolders, int32_t files) const {
        const Text path = at(folder);
        Text lines = consoleLines({">>" + path + pathSeparator + "*.*"});
        for (const Text& name : subfolders)
            lines += consoleLines({"DIR: " + path + pathSeparator + name});
        return lines + consoleLines({"Found " + numberText(files) + " files in " + path});
    }

    // Walks the tree without readers, then with them, and checks that each
    // walk gives exactly these console lines and output records.
    void expectWalk(const Text& lines, const Text& records) {
        for (const bool readers : {false, true}) {
            SCOPED_TRACE(readers ? "with readers" : "without readers");
            ConsoleCapture console;
            ASSERT_TRUE(console.ready());
            const Walked walked = walk(site, readers);
            ASSERT_TRUE(walked.made);
            if (readers && !walked.readersRan)
                GTEST_SKIP() << "no reader thread runs here";
            EXPECT_TRUE(walked.listed);
            EXPECT_EQ(console.text(), lines);
            EXPECT_EQ(readFile(outputFileName), records);
            EXPECT_FALSE(entryIgnored);
            EXPECT_FALSE(recordLost);
        }
    }

    Text savedBase;
    Text savedOutput;
    Text root;
    Text site;
    Text skip;
};

Text openBodyWarning(const Text& source) {
    return consoleLines({"Warning: Source HTML file (" + source + ") has open BODY, but no close.",
                         "         Adding close body tag at end of file."});
}

// Each folder's subfolders are pushed in listing order, and the most recent
// is walked first, its own subfolders before its siblings; a folder's lines
// come at its turn, and its files' records (and warnings) after its listing,
// in listing order.
TEST_F(WalkTest, FoldersMostRecentFirstFilesInListingOrder) {
    ASSERT_TRUE(make({page("/index"),
                      page("/more"),
                      page("/a/p"),
                      page("/a/deep/q"),
                      page("/b/p"),
                      {"b/deep/open.htm", "<body>/b/deep/open", ""},
                      {"c/", "", ""}}));
    const std::vector<Text> folders = inListingOrder("", {"a", "b", "c"});
    const std::vector<Text> files = inListingOrder("", {"index.htm", "more.htm"});
    Text lines = listing("", folders, 2);
    Text records;
    for (const Text& file : files)
        records += record("/" + file.substr(0, file.size() - 4));
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        if (*folder == "c") {
            lines += listing("c", {}, 0);
            continue;
        }
        lines += listing(*folder, {"deep"}, 1) + listing(*folder + "/deep", {}, 1);
        records += record("/" + *folder + "/p");
        if (*folder == "a") {
            records += record("/a/deep/q");
        } else {
            lines += openBodyWarning(at("b/deep/open.htm"));
            records += "/b/deep/open\t<body>/b/deep/open</body>\r\n";
        }
    }
    expectWalk(lines, records);
}

// A link to a folder on the path that leads to it is listed as empty, and
// nothing below it is walked again.
TEST_F(WalkTest, LinkToAnAncestorIsNotWalkedAgain) {
    struct Case {
        const char* name;
        std::vector<Entry> tree;
        Text lines;
        Text records;
    };
    // clang-format off
    const Case cases[] = {
        {"link to the start folder",
         {page("/index"), page("/docs/about"), {"docs/home", "", ".."}},
         listing("", {"docs"}, 1) + listing("docs", {"home"}, 1) + listing("docs/home", {}, 0),
         record("/index") + record("/docs/about")},
        {"link to a folder between the start and itself",
         {page("/a/p"), page("/a/b/q"), {"a/b/up", "", ".."}},
         listing("", {"a"}, 0) + listing("a", {"b"}, 1) + listing("a/b", {"up"}, 1) +
             listing("a/b/up", {}, 0),
         record("/a/p") + record("/a/b/q")},
        {"link to its own folder",
         {page("/a/p"), {"a/self", "", "."}},
         listing("", {"a"}, 0) + listing("a", {"self"}, 1) + listing("a/self", {}, 0),
         record("/a/p")},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!make(c.tree))
            GTEST_SKIP() << skip;
        expectWalk(c.lines, c.records);
    }
}

// Only the folders on the path are ancestors: a folder reached once more
// beside the first (two links to it) is walked each time.
TEST_F(WalkTest, FolderReachedAgainBesideItselfIsWalkedAgain) {
    const Text shared = root + pathSeparator + "shared" + pathSeparator;
    std::filesystem::create_directories(shared + "sub");
    std::ofstream(shared + "p.htm") << "<body>p</body>";
    std::ofstream(shared + "sub" + pathSeparator + "q.htm") << "<body>q</body>";
    if (!make({{"one", "", "../shared"}, {"two", "", "../shared"}}))
        GTEST_SKIP() << skip;
    const std::vector<Text> links = inListingOrder("", {"one", "two"});
    Text lines = listing("", links, 0);
    Text records;
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        lines += listing(*link, {"sub"}, 1) + listing(*link + "/sub", {}, 1);
        records += "/" + *link + "/p\t<body>p</body>\r\n/" + *link + "/sub/q\t<body>q</body>\r\n";
    }
    expectWalk(lines, records);
}

// Folders without files let the walk list the next ones ahead of their
// turn at once when readers run (the last folder pushed and its subfolder
// here, then more as the readers take the files): each is still written at
// its own turn, its lines before its files' warnings, as a walk without
// readers writes them.
TEST_F(WalkTest, FoldersListedAheadAreWrittenAtTheirTurn) {
    ASSERT_TRUE(make({{"a/one/open.htm", "<body>/a/one/open", ""},
                      page("/a/one/p"),
                      page("/a/one/z/q"),
                      {"b/two/open.htm", "<body>/b/two/open", ""},
                      page("/b/two/p"),
                      page("/b/two/z/q")}));
    const std::vector<Text> folders = inListingOrder("", {"a", "b"});
    Text lines = listing("", folders, 0);
    Text records;
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
        const Text sub = *folder + (*folder == "a" ? "/one" : "/two");
        lines += listing(*folder, {sub.substr(2)}, 0) + listing(sub, {"z"}, 2);
        for (const Text& file : inListingOrder(sub, {"open.htm", "p.htm"})) {
            if (file == "p.htm") {
                records += record("/" + sub + "/p");
            } else {
                lines += openBodyWarning(at(sub + "/open.htm"));
                records += "/" + sub + "/open\t<body>/" + sub + "/open</body>\r\n";
            }
        }
        lines += listing(sub + "/z", {}, 1);
        records += record("/" + sub + "/z/q");
    }
    expectWalk(lines, records);
}

}  // namespace
