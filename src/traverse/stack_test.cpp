#include <gtest/gtest.h>

#include "platform/platform.h"
#include "text/console_capture_test.h"
#include "text/text.h"
#include "traverse/traverse.h"

namespace {

void drainStack() {
    while (pendingCount > 0)
        popDirectory();
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        drainStack();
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
    EXPECT_EQ(pendingPath(1), "");
}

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
    EXPECT_EQ(console.text(), consoleLines({"DIR: s/img", "DIR: s/img/", "DIR: s\\img",
                                            "DIR: s/img//", "DIR: s//img"}));
}

TEST_F(StackTest, PathsDifferingInLetterCaseAreDifferent) {
    struct Case {
        const char* name;
        Text pending;
        Text pushed;
    };
    const Case cases[] = {
        {"ASCII letters", "s/Img", "s/IMG"},
        {"code page 437 letter", "s/\x84t", "s/\x8Et"},
        {"unmapped high byte", "s/\xE4", "s/\xC4"},
        {"longer path", "s/img", "s/IMGX"},
    };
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

}  // namespace
