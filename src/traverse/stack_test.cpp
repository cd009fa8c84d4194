/*
 * Checks the stack of pending directories: last in, first out, one entry for each distinct path,
 * and one DIR line for each path accepted. The stack is global and outlives a test, so the fixture
 * empties it before and after each one and captures the console in between. Pushes are judged by
 * pendingCount, the captured lines and the paths that come back. The last test makes allocations
 * fail, to show that a push or pop happens whole or not at all.
 */
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "platform/platform.h"
#include "text/allocation_test.h"
#include "text/console_capture_test.h"
#include "text/text.h"
#include "traverse/stack_testing.h"

namespace {

// Pops instead of setting pendingCount to 0, which would leave stale bucket heads and path bytes
// behind for the next push.
void drainStack() {
    while (pendingCount > 0)
        popDirectory();
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        drainStack();
        // A fatal failure in SetUp keeps the test body from running without a working capture.
        ASSERT_TRUE(console.ready());
    }
    void TearDown() override { drainStack(); }

    ConsoleCapture console;
};

TEST_F(StackTest, PopOnEmptyStackReturnsEmptyText) {
    EXPECT_EQ(popDirectory(), "");
    EXPECT_EQ(pendingCount, 0);
    EXPECT_EQ(popDirectory(), "");
    EXPECT_EQ(pendingCount, 0);
    EXPECT_EQ(console.text(), "");
}

TEST_F(StackTest, LastPushedIsPoppedFirst) {
    pushDirectory("/srv/site/A");
    pushDirectory("/srv/site/B");
    EXPECT_EQ(console.text(), consoleLines({"DIR: /srv/site/A", "DIR: /srv/site/B"}));
    ASSERT_EQ(pendingCount, 2);
    EXPECT_EQ(pendingPath(1), "/srv/site/A");
    EXPECT_EQ(pendingPath(2), "/srv/site/B");

    EXPECT_EQ(popDirectory(), "/srv/site/B");
    EXPECT_EQ(pendingCount, 1);
    EXPECT_EQ(popDirectory(), "/srv/site/A");
    EXPECT_EQ(pendingCount, 0);
    EXPECT_EQ(popDirectory(), "");
    EXPECT_EQ(pendingCount, 0);
    // The entry's block is still allocated, but a number above pendingCount gives an empty text.
    EXPECT_EQ(pendingPath(1), "");
}

// The second A is not on top, so it has to be found through its hash bucket. That push returns
// before writing its line, and A keeps its lower place.
TEST_F(StackTest, DuplicatePendingPathIsDropped) {
    pushDirectory("/srv/site/A");
    pushDirectory("/srv/site/B");
    pushDirectory("/srv/site/A");
    pushDirectory("/srv/site/B");
    EXPECT_EQ(pendingCount, 2);
    EXPECT_EQ(console.text(), consoleLines({"DIR: /srv/site/A", "DIR: /srv/site/B"}));
    EXPECT_EQ(popDirectory(), "/srv/site/B");
    EXPECT_EQ(popDirectory(), "/srv/site/A");
    EXPECT_EQ(popDirectory(), "");
}

// The duplicate check covers pending paths alone: a pop unlinks the entry from its bucket, so the
// same path is new again.
TEST_F(StackTest, PathPushedAgainAfterPopIsAnnouncedAgain) {
    pushDirectory("/srv/site/A");
    EXPECT_EQ(popDirectory(), "/srv/site/A");
    pushDirectory("/srv/site/A");
    EXPECT_EQ(pendingCount, 1);
    EXPECT_EQ(console.text(), consoleLines({"DIR: /srv/site/A", "DIR: /srv/site/A"}));
    EXPECT_EQ(popDirectory(), "/srv/site/A");
}

TEST_F(StackTest, PathsDifferingInSeparatorsAreDifferent) {
    const Text paths[] = {"s/img", "s/img/", "s\\img", "s/img//", "s//img"};
    for (const Text& path : paths)
        pushDirectory(path);
    EXPECT_EQ(pendingCount, 5);
    EXPECT_EQ(console.text(),
              consoleLines({"DIR: s/img", "DIR: s/img/", "DIR: s\\img", "DIR: s/img//", "DIR: s//img"}));
}

// upperCase would make 0x84 and 0x8E equal but leaves 0xE4 and 0xC4 apart; neither pair may be
// merged here.
TEST_F(StackTest, PathsDifferingInLetterCaseAreDifferent) {
    struct Case {
        const char* name;
        Text pending;
        Text pushed;
    };
    // clang-format off
    const Case cases[] = {
        {"ASCII letters", "s/Img", "s/IMG"},
        {"code page 437 letter", "s/\x84t", "s/\x8Et"},
        {"unmapped high byte", "s/\xE4", "s/\xC4"},
        {"longer path", "s/img", "s/IMGX"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drainStack();
        ConsoleCapture caseConsole;
        ASSERT_TRUE(caseConsole.ready());
        pushDirectory(c.pending);
        pushDirectory(c.pushed);
        EXPECT_EQ(pendingCount, 2);
        EXPECT_EQ(caseConsole.text(), consoleLines({"DIR: " + c.pending, "DIR: " + c.pushed}));
        EXPECT_EQ(popDirectory(), c.pushed);
        EXPECT_EQ(popDirectory(), c.pending);
    }
}

// Siblings share their prefix in the stack's storage: each still comes back
// whole, also past one that has a prefix of its own, and one whose last
// component is longer than any name a folder can list.
TEST_F(StackTest, PathsComeBackWholeWhateverTheyShare) {
    // A name holds at most 65535 bytes, so the path of 70002 bytes is split after 4467 and the one
    // ending in x after 4468. Their prefixes differ in length and are not shared, and t/b after
    // them needs its own again.
    const Text paths[] = {"s/a", "s/b", "t/a", "t/" + Text(70000, 'n'), "t/" + Text(70000, 'n') + "x",
                          "t/b", "u"};
    for (const Text& path : paths)
        pushDirectory(path);
    EXPECT_EQ(pendingCount, 7);
    // Both are duplicates well below the top, one with a split name, so the count stays at 7.
    pushDirectory("t/" + Text(70000, 'n'));
    pushDirectory("s/a");
    EXPECT_EQ(pendingCount, 7);
    for (size_t i = 7; i > 0; --i)
        EXPECT_EQ(popDirectory(), paths[i - 1]);
    EXPECT_EQ(popDirectory(), "");
}

// Every allocation of a push or a pop, failed in turn, while the stack grows
// past the room it had: each failure throws and leaves the stack, and the
// lines kept for the console, as they were; the push or pop then succeeds.
TEST_F(StackTest, RunningOutOfMemoryLeavesTheStackAsItWas) {
    if (!allocationsCanFail)
        GTEST_SKIP() << "no operator new of the test program's own here";
    std::vector<Text> lines;
    heldConsoleLines = &lines;
    std::vector<Text> pushed;
    // 4200 paths pass the block size of 4096, so a second block is needed on the way. The folder
    // number changes every 100 paths, which also stores a new prefix.
    for (int index = 0; index < 4200; ++index) {
        const Text path = "/srv/site/" + std::to_string(index / 100) + "/d" + std::to_string(index);
        // Each round lets one more allocation through, until the push succeeds.
        for (long failAt = 0;; ++failAt) {
            allocationsLeft = failAt;
            bool failed = false;
            try {
                pushDirectory(path);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            // Put back before the checks, which allocate memory themselves.
            allocationsLeft = -1;
            ASSERT_EQ(pendingCount, static_cast<int32_t>(pushed.size()) + (failed ? 0 : 1)) << path;
            // One kept line for each pending path: pushDirectory makes room first, then the line,
            // and stores the entry last, when nothing is left to allocate.
            ASSERT_EQ(lines.size(), pendingCount) << path;
            if (!failed)
                break;
            Text top;
            FileIdentity identity;
            bool known;
            ASSERT_EQ(topDirectory(top, identity, known), !pushed.empty()) << path;
            if (!pushed.empty()) {
                ASSERT_EQ(top, pushed.back()) << path;
            }
        }
        pushed.push_back(path);
    }
    heldConsoleLines = nullptr;
    for (size_t i = 0; i < pushed.size(); ++i)
        ASSERT_EQ(lines[i], "DIR: " + pushed[i]);
    while (!pushed.empty()) {
        for (long failAt = 0;; ++failAt) {
            allocationsLeft = failAt;
            Text popped;
            bool failed = false;
            try {
                // The path is built before the entry is dropped, so a failure here must leave the
                // count unchanged for the next round.
                popped = popDirectory();
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            allocationsLeft = -1;
            ASSERT_EQ(pendingCount, static_cast<int32_t>(pushed.size()) - (failed ? 0 : 1));
            if (!failed) {
                ASSERT_EQ(popped, pushed.back());
                break;
            }
        }
        pushed.pop_back();
    }
    EXPECT_EQ(popDirectory(), "");
    // The pushes wrote to lines and the pops write nothing, so the console stayed empty.
    EXPECT_EQ(console.text(), "");
}

}  // namespace
