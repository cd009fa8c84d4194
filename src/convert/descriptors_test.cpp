#include "convert/descriptors.h"

#include <gtest/gtest.h>

namespace {

// The read-ahead's share of a limit: the walk's six kept beside what is
// held, one descriptor for each reader out of the rest, and each folder
// listed ahead beyond the first out of what the readers leave, and each
// reader started once reads wait for the disk out of what the folders leave.
TEST(DescriptorsTest, ReadAheadShareOfALimit) {
    struct Case {
        unsigned limit, inUse, readers, cold, ahead;
        unsigned wantReaders, wantCold, wantAhead;
    };
    const Case cases[] = {
        {0, 40, 7, 32, 3, 7, 32, 3},    // no limit to tell: all of them
        {1024, 5, 7, 32, 3, 7, 32, 3},  // room for all
        {11, 5, 7, 32, 3, 0, 0, 1},     // the walk's six alone: no reader, the next folder only
        {10, 5, 7, 32, 3, 0, 0, 1},     // short of the walk's six
        {3, 5, 7, 32, 3, 0, 0, 1},      // fewer than are held already
        {12, 5, 7, 32, 3, 1, 1, 1},     // one reader
        {14, 5, 2, 32, 3, 2, 2, 2},     // two readers, one left for a folder ahead
        {20, 5, 2, 32, 3, 2, 7, 3},     // folders ahead bounded by what they may be
        {18, 5, 7, 32, 3, 7, 7, 1},     // every reader, nothing left for more folders
        {22, 5, 7, 32, 3, 7, 9, 3},     // three folders ahead, and two readers more once cold
        {1024, 5, 7, 9, 3, 7, 9, 3},    // cold readers bounded by what they may be
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", in use " << c.inUse);
        const ReadAheadShare share = shareOf(c.limit, c.inUse, c.readers, c.cold, c.ahead);
        EXPECT_EQ(share.readers, c.wantReaders);
        EXPECT_EQ(share.coldReaders, c.wantCold);
        EXPECT_EQ(share.foldersAhead, c.wantAhead);
    }
}

}  // namespace
