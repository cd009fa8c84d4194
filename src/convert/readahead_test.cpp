#include "convert/readahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "text/allocation_test.h"
#include "text/text.h"

// The hand-over's own, for its tests.
unsigned slotsInUse();
uint32_t filesPerRun();
unsigned readersLeftAsleep();
void startSequenceAt(uint64_t first);
bool handOverCold();
unsigned filesAllowedOut();
uint64_t filesColdAfterWait();

namespace {

// The number of a file named by namesOf, in its batch.
uint32_t numberOf(const Job& job) {
    return static_cast<uint32_t>(std::stoul(job.name + 1));
}

// The fake readers' side of the test: what each slot holds, and what the
// readers have seen, guarded by a lock of the test's own.
Lock testLock;
Wakeup testChanged;
Text slotText[maxSlots];
uint32_t givenBack = 0;  // files the walk has given back (set before giveBack)
uint32_t highestTaken = 0;
bool fileOneTaken = false;
uint32_t finishedPastOne = 0;  // files 2 and on whose result stands
bool outsideRing = false;      // a file was handed out before its slot was free
bool ringFullAtGate = false;

// A slow source list: file 1 is held back until files 2 to slotsInUse() are
// done, so that results stand out of order and the ring fills.  Every file
// gives its own name as its result.  Readers and the walk read alike.
void readFake(const Job& job) {
    takeLock(testLock);
    if (numberOf(job) >= givenBack + slotsInUse())
        outsideRing = true;
    highestTaken = std::max(highestTaken, numberOf(job));
    if (numberOf(job) == 1) {
        fileOneTaken = true;
        wakeAll(testChanged);
        while (finishedPastOne < slotsInUse() - 1)
            waitForWakeup(testChanged, testLock);
        // The walk waits for this file, so nothing was given back since
        // file 0, and no file behind the ring can have been handed out.
        ringFullAtGate = highestTaken == slotsInUse() && givenBack == 1;
    }
    releaseLock(testLock);
    slotText[job.slot] = *job.prefix + job.name;
    if (numberOf(job) >= 2) {
        takeLock(testLock);
        ++finishedPastOne;
        wakeAll(testChanged);
        releaseLock(testLock);
    }
}

void fakeReader(void*) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true)
        readFake(job);
}

NameList namesOf(uint32_t count) {
    NameList names;
    for (uint32_t i = 0; i < count; ++i) {
        const Text name = "f" + numberText(static_cast<int32_t>(i));
        addName(names, name.data(), name.size(), i % 3 == 0);
    }
    return names;
}

TEST(ReadAheadTest, ResultsComeInListingOrderWhateverOrderTheyAreReadIn) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    givenBack = highestTaken = finishedPastOne = 0;
    fileOneTaken = outsideRing = ringFullAtGate = false;
    setUpHandOver(2, 2);
    ASSERT_GE(slotsInUse(), 4u);
    Thread readers[2];
    for (Thread& reader : readers) {
        ASSERT_TRUE(startThread(reader, fakeReader, nullptr, 0));
    }

    const uint32_t count = 100;
    const Text prefix = "dir/";
    const NameList names = namesOf(count);
    beginBatch(prefix, nullptr, names, count);
    // File 1, the slow one, is a reader's: the walk begins once it is taken.
    takeLock(testLock);
    while (!fileOneTaken)
        waitForWakeup(testChanged, testLock);
    releaseLock(testLock);
    uint32_t byWalk = 0;
    for (uint32_t number = 0; number < count; ++number) {
        Job job;
        for (bool finished = false; claimFile(number, job, finished); finished = true) {
            EXPECT_NE(numberOf(job), 1u);
            ++byWalk;
            readFake(job);
        }
        EXPECT_EQ(slotText[resultSlot(number)], "dir/f" + numberText(static_cast<int32_t>(number)));
        takeLock(testLock);
        givenBack = number + 1;
        releaseLock(testLock);
        giveBack(number, nullptr);
    }
    finishBatch();
    closeHandOver();
    for (Thread& reader : readers)
        waitForThread(reader);
    EXPECT_FALSE(outsideRing);
    EXPECT_TRUE(ringFullAtGate);
    EXPECT_LT(byWalk, count);
}

// One reader that stops in the first file it reads until the test lets it
// go on, and notes every file it reads.
bool readerInFirstFile = false;
bool readerMayGoOn = false;
std::vector<uint32_t> readByReader;

void heldReader(void*) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true) {
        takeLock(testLock);
        readByReader.push_back(numberOf(job));
        if (readByReader.size() == 1) {
            readerInFirstFile = true;
            wakeAll(testChanged);
            while (!readerMayGoOn)
                waitForWakeup(testChanged, testLock);
        }
        releaseLock(testLock);
        slotText[job.slot] = *job.prefix + job.name;
    }
}

TEST(ReadAheadTest, TheWalkReadsTheFilesOfARunItsReaderHasNotBegun) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    readerInFirstFile = readerMayGoOn = false;
    readByReader.clear();
    setUpHandOver(1, 2);
    ASSERT_GE(slotsInUse(), 2 * filesPerRun());
    const uint32_t count = 3 * filesPerRun();
    const Text prefix = "run/";
    const NameList names = namesOf(count);
    beginBatch(prefix, nullptr, names, count);
    // The reader takes the first run and stops in its first file, file 0.
    Thread reader;
    ASSERT_TRUE(startThread(reader, heldReader, nullptr, 0));
    takeLock(testLock);
    while (!readerInFirstFile)
        waitForWakeup(testChanged, testLock);
    releaseLock(testLock);
    EXPECT_EQ(readByReader, std::vector<uint32_t>{0});

    // While file 0 is being read, the walk reads the rest of the reader's run
    // itself, in order, and then the files after it; it lets the reader go
    // on once it has nothing else to read.
    std::vector<uint32_t> readByWalk;
    for (uint32_t number = 0; number < count; ++number) {
        Job job;
        for (bool finished = false; claimFile(number, job, finished); finished = true) {
            readByWalk.push_back(numberOf(job));
            slotText[job.slot] = *job.prefix + job.name;
            if (numberOf(job) == slotsInUse() - 1) {
                takeLock(testLock);
                readerMayGoOn = true;
                wakeAll(testChanged);
                releaseLock(testLock);
            }
        }
        EXPECT_EQ(slotText[resultSlot(number)], "run/f" + numberText(static_cast<int32_t>(number)));
        giveBack(number, nullptr);
    }
    finishBatch();
    closeHandOver();
    waitForThread(reader);
    ASSERT_GE(readByWalk.size(), filesPerRun() - 1);
    for (uint32_t i = 0; i + 1 < filesPerRun(); ++i)
        EXPECT_EQ(readByWalk[i], i + 1);
    // Every file was read once: none of the run twice.
    std::vector<uint32_t> all = readByWalk;
    all.insert(all.end(), readByReader.begin(), readByReader.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.size(), count);
    for (uint32_t i = 0; i < all.size(); ++i)
        EXPECT_EQ(all[i], i);
}

TEST(ReadAheadTest, TheBudgetLendsBytesUntilItIsSpentAndTheWalkAlwaysHasItsOwn) {
    setUpHandOver(2, 2);
    ASSERT_TRUE(makeKeptBuffer());
    const size_t big = readAheadBudget / 4 - 1;
    const uint32_t fits = static_cast<uint32_t>(readAheadBudget / big);
    ASSERT_GE(fits, 2u);
    ASSERT_LT(fits, slotsInUse());
    LargeBuffer* lent[maxSlots] = {};
    Job job = {};
    for (uint32_t number = 0; number < fits; ++number) {
        job.slot = number;
        lent[number] = borrowLargeBuffer(job, big, false);
        ASSERT_NE(lent[number], nullptr);
        lent[number]->bytes[big - 1] = 'x';
    }
    EXPECT_EQ(budgetInUse(), fits * big);
    // Spent: a reader gets nothing, and does not wait; a small one still fits
    // in what is left.
    job.slot = fits;
    EXPECT_EQ(borrowLargeBuffer(job, big, false), nullptr);
    LargeBuffer* small = borrowLargeBuffer(job, readAheadBudget - fits * big, false);
    ASSERT_NE(small, nullptr);
    returnLargeBuffer(small);
    // The walk's own file has the kept buffer whatever the budget.
    LargeBuffer* kept = borrowLargeBuffer(job, big, true);
    ASSERT_NE(kept, nullptr);
    giveBack(fits, kept);
    // A file given back gives its bytes back.
    giveBack(0, lent[0]);
    EXPECT_EQ(budgetInUse(), (fits - 1) * big);
    job.slot = fits + 1;
    LargeBuffer* again = borrowLargeBuffer(job, big, false);
    EXPECT_NE(again, nullptr);
    returnLargeBuffer(again);
    for (uint32_t number = 1; number < fits; ++number)
        returnLargeBuffer(lent[number]);
    EXPECT_EQ(budgetInUse(), 0u);
}

TEST(ReadAheadTest, WithoutReadersTheWalkReadsEveryFileItself) {
    setUpHandOver(0, 2);
    const Text prefix = "dir/";
    const NameList names = namesOf(5);
    beginBatch(prefix, nullptr, names, 5);
    for (uint32_t number = 0; number < 5; ++number) {
        Job job;
        ASSERT_TRUE(claimFile(number, job, false));
        EXPECT_EQ(numberOf(job), number);
        EXPECT_EQ(*job.prefix + job.name, "dir/f" + numberText(static_cast<int32_t>(number)));
        EXPECT_FALSE(claimFile(number, job, true));
        giveBack(number, nullptr);
    }
    finishBatch();
}

// A reader that holds file 0 until the walk is about to quiet the readers.
bool walkQuiets = false;
bool readerHolds = false;

void holdingReader(void*) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true) {
        takeLock(testLock);
        readerHolds = true;
        wakeAll(testChanged);
        while (!walkQuiets)
            waitForWakeup(testChanged, testLock);
        readerHolds = false;
        releaseLock(testLock);
        slotText[numberOf(job) % slotsInUse()] = *job.prefix + job.name;
    }
}

TEST(ReadAheadTest, QuietReadersReturnOnceNoReaderHoldsAFileAndTheWalkReadsTheRest) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    walkQuiets = readerHolds = false;
    setUpHandOver(1, 2);
    Thread reader;
    ASSERT_TRUE(startThread(reader, holdingReader, nullptr, 0));
    const Text prefix = "dir/";
    const NameList names = namesOf(6);
    // Woken at the batch's start, the reader takes a file and holds it.
    beginBatch(prefix, nullptr, names, 6);
    takeLock(testLock);
    while (!readerHolds)
        waitForWakeup(testChanged, testLock);
    releaseLock(testLock);
    // No reader takes a further file; the one held is let go, and waited for.
    stopReadingAhead();
    takeLock(testLock);
    walkQuiets = true;
    wakeAll(testChanged);
    releaseLock(testLock);
    quietReaders();
    takeLock(testLock);
    EXPECT_FALSE(readerHolds);
    releaseLock(testLock);
    uint32_t byWalk = 0;
    for (uint32_t number = 0; number < 6; ++number) {
        Job job;
        for (bool finished = false; claimFile(number, job, finished); finished = true) {
            ++byWalk;
            slotText[numberOf(job) % slotsInUse()] = *job.prefix + job.name;
        }
        EXPECT_EQ(slotText[number % slotsInUse()], "dir/f" + numberText(static_cast<int32_t>(number)));
        giveBack(number, nullptr);
    }
    // Only the one file the reader held was not the walk's.
    EXPECT_EQ(byWalk, 5u);
    finishBatch();
    closeHandOver();
    waitForThread(reader);
}

// A reader that reads every file it is given at once, and counts them.
uint32_t filesRead = 0;

void countingReader(void*) {
    Job job;
    for (bool finished = false; takeFile(job, finished); finished = true) {
        slotText[job.slot] = *job.prefix + job.name;
        takeLock(testLock);
        ++filesRead;
        wakeAll(testChanged);
        releaseLock(testLock);
    }
}

// Waits until this many readers sleep with no wake on its way to them.
void waitUntilAsleep(unsigned count) {
    while (readersLeftAsleep() < count)
        sleepFor(1);
}

uint32_t filesReadNow() {
    takeLock(testLock);
    const uint32_t read = filesRead;
    releaseLock(testLock);
    return read;
}

// Whether the readers were woken for files up to count: awake or on the way
// up, or back asleep with those read.
bool wokenFor(uint32_t count) {
    return readersLeftAsleep() == 0 || filesReadNow() >= count;
}

void waitUntilRead(uint32_t count) {
    takeLock(testLock);
    while (filesRead < count)
        waitForWakeup(testChanged, testLock);
    releaseLock(testLock);
}

// The walk takes back the results of files first to end of the batch it is
// at, reading itself whatever no reader has; before each, it lets this many
// readers take all they can and sleep.
void walkThrough(const Text& prefix, uint32_t first, uint32_t end, unsigned asleep = 0) {
    for (uint32_t number = first; number < end; ++number) {
        waitUntilAsleep(asleep);
        Job job;
        for (bool finished = false; claimFile(number, job, finished); finished = true)
            slotText[job.slot] = *job.prefix + job.name;
        EXPECT_EQ(slotText[resultSlot(number)], prefix + "f" + numberText(static_cast<int32_t>(number)));
        giveBack(number, nullptr);
    }
}

TEST(ReadAheadTest, ReadersAsleepAreWokenForFilesHandedOutWhileTheWalkIsBusy) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    filesRead = 0;
    setUpHandOver(1, 4);
    Thread reader;
    ASSERT_TRUE(startThread(reader, countingReader, nullptr, 0));
    const Text prefix = "dir/";
    // Nothing handed over: the reader sleeps.  A folder of fewer files than
    // a run is handed out while the walk is at other work: it wakes it.
    waitUntilAsleep(1);
    const uint32_t few = filesPerRun() - 1;
    const NameList fewNames = namesOf(few);
    beginBatch(prefix, nullptr, fewNames, few);
    const bool wokenForFew = wokenFor(few);
    EXPECT_TRUE(wokenForFew);
    if (wokenForFew)
        waitUntilRead(few);
    walkThrough(prefix, 0, few);
    finishBatch();

    // A folder larger than the ring: the reader fills it and sleeps.  The
    // walk, busy with its results, gives back a run's worth of slots: the
    // reader is woken for the files they let it have.
    waitUntilAsleep(1);
    const uint32_t count = slotsInUse() + filesPerRun();
    const NameList names = namesOf(count);
    const uint32_t before = filesRead;
    beginBatch(prefix, nullptr, names, count);
    waitUntilRead(before + slotsInUse());
    waitUntilAsleep(1);
    walkThrough(prefix, 0, filesPerRun());
    const bool wokenForSlots = wokenFor(before + count);
    EXPECT_TRUE(wokenForSlots);
    if (wokenForSlots)
        waitUntilRead(before + count);
    walkThrough(prefix, filesPerRun(), count);
    finishBatch();
    closeHandOver();
    waitForThread(reader);
}

TEST(ReadAheadTest, ResultsComeBackInOrderAcrossTheOldEndOfTheFileCounter) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    filesRead = 0;
    // Three readers: a ring whose size is no power of two, so that a counter
    // of 32 bits taken modulo it would jump to another slot at its end; the
    // readers fill the ring before each of the walk's steps.
    setUpHandOver(3, 2);
    ASSERT_NE(slotsInUse() & (slotsInUse() - 1), 0u);
    startSequenceAt((uint64_t(1) << 32) - 2 * slotsInUse() - 1);
    Thread readers[3];
    for (Thread& reader : readers)
        ASSERT_TRUE(startThread(reader, countingReader, nullptr, 0));
    const Text prefix = "end/";
    const uint32_t count = 8 * slotsInUse();
    const NameList names = namesOf(count);
    beginBatch(prefix, nullptr, names, count);
    walkThrough(prefix, 0, count, 3);
    finishBatch();
    closeHandOver();
    for (Thread& reader : readers)
        waitForThread(reader);
}

TEST(ReadAheadTest, SeveralFoldersAheadComeBackInOrderAnEmptyOneAmongThem) {
    setUpLock(testLock);
    setUpWakeup(testChanged);
    filesRead = 0;
    setUpHandOver(1, 4);
    Thread reader;
    ASSERT_TRUE(startThread(reader, countingReader, nullptr, 0));
    const Text prefixes[] = {"a/", "b/", "c/", "d/"};
    const uint32_t counts[] = {6, 0, 2, 1};
    const NameList first = namesOf(counts[0]);
    const NameList none = namesOf(0);
    const NameList third = namesOf(counts[2]);
    const NameList fourth = namesOf(counts[3]);
    // More than a run, fewer than the slots: the reader is woken, and reads
    // the whole batch.
    beginBatch(prefixes[0], nullptr, first, counts[0]);
    takeLock(testLock);
    while (filesRead < counts[0])
        waitForWakeup(testChanged, testLock);
    releaseLock(testLock);
    EXPECT_TRUE(batchWanted());
    beginBatch(prefixes[1], nullptr, none, counts[1]);
    // A folder without files is handed out at once.
    EXPECT_TRUE(batchWanted());
    beginBatch(prefixes[2], nullptr, third, counts[2]);
    beginBatch(prefixes[3], nullptr, fourth, counts[3]);
    // As many batches as the hand-over takes: no more are wanted.
    EXPECT_FALSE(batchWanted());
    for (unsigned batch = 0; batch < 4; ++batch) {
        for (uint32_t number = 0; number < counts[batch]; ++number) {
            Job job;
            for (bool finished = false; claimFile(number, job, finished); finished = true)
                slotText[job.slot] = *job.prefix + job.name;
            const Text name = "f" + numberText(static_cast<int32_t>(number));
            EXPECT_EQ(slotText[resultSlot(number)], prefixes[batch] + name);
            giveBack(number, nullptr);
        }
        finishBatch();
    }
    closeHandOver();
    waitForThread(reader);
}

TEST(ReadAheadTest, FoldersQueuedBeforeTheFirstIsHandedOutComeBackInOrder) {
    // No readers: the walk hands out and reads every file itself, through an
    // empty folder queued between two others.
    setUpHandOver(0, 4);
    const Text prefixes[] = {"a/", "b/", "c/"};
    const uint32_t counts[] = {3, 0, 2};
    const NameList lists[] = {namesOf(counts[0]), namesOf(counts[1]), namesOf(counts[2])};
    for (unsigned batch = 0; batch < 3; ++batch)
        beginBatch(prefixes[batch], nullptr, lists[batch], counts[batch]);
    for (unsigned batch = 0; batch < 3; ++batch) {
        for (uint32_t number = 0; number < counts[batch]; ++number) {
            Job job;
            ASSERT_TRUE(claimFile(number, job, false));
            EXPECT_EQ(*job.prefix + job.name,
                      prefixes[batch] + "f" + numberText(static_cast<int32_t>(number)));
            EXPECT_FALSE(claimFile(number, job, true));
            giveBack(number, nullptr);
        }
        finishBatch();
    }
}

// The walk, with no reader thread, takes back files first to end of its
// batch, each in the slot resultSlot gave before it was claimed.
void walkAlone(uint32_t first, uint32_t end) {
    for (uint32_t number = first; number < end; ++number) {
        const unsigned slot = resultSlot(number);
        Job job;
        ASSERT_TRUE(claimFile(number, job, false));
        EXPECT_EQ(job.slot, slot);
        EXPECT_EQ(numberOf(job), number);
        EXPECT_FALSE(claimFile(number, job, true));
        giveBack(number, nullptr);
    }
}

// Only a read that waited for the disk widens the hand-out, never a walk
// that reads or waits itself: then the ring grows (once no file is out, so
// that no file changes slot), every slot of it may be out, folders are
// wanted before every file is handed out, and pending folders are wanted to
// be primed; after filesColdAfterWait more files without such a wait the
// window is the warm one again.
TEST(ReadAheadTest, AReadThatWaitsForTheDiskWidensTheHandOutUntilFilesComeFromMemoryAgain) {
    setUpHandOver(2, 4);
    const unsigned warm = slotsInUse();
    ASSERT_LT(warm, maxSlots);
    // The file whose read waits: its slot in the larger ring is another.
    const uint32_t waits = 120;
    ASSERT_NE(waits % warm, waits % maxSlots);
    const uint32_t count = 400;
    const Text prefix = "cold/";
    const NameList names = namesOf(count), more = namesOf(count);
    beginBatch(prefix, nullptr, names, count);
    // Warm: the walk reads every file itself, and nothing widens.
    walkAlone(0, waits);
    EXPECT_FALSE(handOverCold());
    EXPECT_EQ(slotsInUse(), warm);
    EXPECT_EQ(filesAllowedOut(), warm);
    EXPECT_FALSE(batchWanted());
    EXPECT_FALSE(primeWanted());

    // The read of file `waits` waited: the ring grows at the walk's next
    // file, once that is given back, the last one out.
    Job waited = {};
    waited.place.sequence = waits;
    noteDiskWait(waited);
    EXPECT_TRUE(handOverCold());
    walkAlone(waits, waits + 1);
    EXPECT_EQ(slotsInUse(), maxSlots);
    EXPECT_EQ(filesAllowedOut(), maxSlots);
    // The further slots' buffers come out of the read-ahead budget.
    Job readAhead = {};
    const size_t left = readAheadBudget - (maxSlots - warm) * resultSlotBytes;
    EXPECT_EQ(borrowLargeBuffer(readAhead, left + 1, false), nullptr);
    LargeBuffer* fits = borrowLargeBuffer(readAhead, left, false);
    EXPECT_NE(fits, nullptr);
    returnLargeBuffer(fits);
    // Fewer than two windows' files handed over ahead of the walk: the next
    // folder is wanted, though the readers have not taken them all.
    const uint32_t twoWindows = count - 2 * maxSlots;
    ASSERT_GT(twoWindows, waits);
    walkAlone(waits + 1, twoWindows);
    EXPECT_FALSE(batchWanted());
    walkAlone(twoWindows, twoWindows + 1);
    EXPECT_TRUE(batchWanted());
    beginBatch(prefix, nullptr, more, count);
    EXPECT_FALSE(batchWanted());
    // Folders to prime are wanted while cold, as many as the queue holds.
    unsigned offered = 0;
    for (; primeWanted() && offered < 100; ++offered) {
        Text path = "cold/d" + numberText(static_cast<int32_t>(offered));
        offerFolderToPrime(path, nullptr);
        EXPECT_TRUE(path.empty());
    }
    EXPECT_GT(offered, 0u);
    EXPECT_LT(offered, 100u);

    // Cold until filesColdAfterWait files are handed out after that file.
    const uint32_t warmAgain = static_cast<uint32_t>(waits + 1 + filesColdAfterWait());
    ASSERT_LT(warmAgain, count);
    walkAlone(twoWindows + 1, warmAgain - 1);
    EXPECT_TRUE(handOverCold());
    walkAlone(warmAgain - 1, warmAgain);
    EXPECT_FALSE(handOverCold());
    EXPECT_EQ(slotsInUse(), maxSlots);
    EXPECT_EQ(filesAllowedOut(), warm);
    EXPECT_FALSE(primeWanted());
    walkAlone(warmAgain, count);
    finishBatch();
    walkAlone(0, count);
    finishBatch();
    // Cold again, with the queue still full; a reader takes the folders
    // queued (none is there to prime): room again.  Then stopped: no folder
    // is primed any more.
    waited.place.sequence = 2 * count - 1;
    noteDiskWait(waited);
    EXPECT_FALSE(primeWanted());
    Thread reader;
    ASSERT_TRUE(startThread(reader, countingReader, nullptr, 0));
    while (!primeWanted())
        sleepFor(1);
    abandonBatches();
    EXPECT_FALSE(primeWanted());
    closeHandOver();
    waitForThread(reader);
}

// The larger ring's further slots only as many as the budget left unused
// has room for, so that the slots' buffers and the larger sources read
// ahead never take more together than the budget: with all of it lent but
// for ten slots' worth when the ring grows, ten slots more, and the budget
// full until the lent buffer comes back.
TEST(ReadAheadTest, TheRingGrowsOnlyIntoTheBudgetLeftUnused) {
    setUpHandOver(2, 4);
    const unsigned warm = slotsInUse();
    const size_t lent = readAheadBudget - 10 * resultSlotBytes;
    Job first = {}, second = {};
    first.slot = 1;
    second.slot = 2;
    LargeBuffer* large = borrowLargeBuffer(first, lent, false);
    ASSERT_NE(large, nullptr);
    const uint32_t count = 4;
    const NameList names = namesOf(count);
    beginBatch("grow/", nullptr, names, count);
    Job waited = {};
    noteDiskWait(waited);
    walkAlone(0, 1);
    EXPECT_EQ(slotsInUse(), warm + 10);
    EXPECT_EQ(borrowLargeBuffer(second, 1, false), nullptr);
    returnLargeBuffer(large);
    large = borrowLargeBuffer(second, lent, false);
    EXPECT_NE(large, nullptr);
    EXPECT_EQ(borrowLargeBuffer(first, 1, false), nullptr);
    returnLargeBuffer(large);
    walkAlone(1, count);
    finishBatch();
    closeHandOver();
}

// Every allocation of every addName failed in turn, across the growth of the
// first block and into the next block: a name is added whole or not at all.
// Every other name fills its block's room to the byte, so that the room runs
// out just behind it.
TEST(ReadAheadTest, NameListsOutOfMemoryKeepEveryNameAdded) {
    if (!allocationsCanFail)
        GTEST_SKIP() << "no operator new of the test program's own here";
    NameList names;
    std::vector<Text> added;
    for (uint32_t i = 0; i < 60000; ++i) {
        const size_t room = names.empty() ? 0 : names.back().capacity() - names.back().size();
        const size_t length = i % 2 == 0 && room >= 1 && room <= 250 ? room : 1 + i % 40;
        const Text name(length, static_cast<char>('a' + i % 26));
        for (long failAt = 0;; ++failAt) {
            allocationsLeft = failAt;
            bool failed = false;
            try {
                addName(names, name.data(), name.size(), i % 3 == 0);
            } catch (const std::bad_alloc&) {
                failed = true;
            }
            allocationsLeft = -1;
            if (!failed)
                break;
        }
        added.push_back(name);
    }
    ASSERT_GE(names.size(), 2u);
    size_t block = 0, at = 0;
    for (size_t i = 0; i < added.size(); ++i) {
        bool listedAsLink = false;
        ASSERT_EQ(nextName(names, block, at, listedAsLink), added[i]) << i;
        ASSERT_EQ(listedAsLink, i % 3 == 0) << i;
    }
    EXPECT_EQ(block, names.size() - 1);
    EXPECT_EQ(at, names.back().size());
}

TEST(ReadAheadTest, NameListsKeepEveryNameInOrderAcrossBlocks) {
    NameList names;
    const uint32_t count = 300000;  // about 2.4 MB: three blocks
    for (uint32_t i = 0; i < count; ++i) {
        const Text name = "n" + numberText(static_cast<int32_t>(i));
        addName(names, name.data(), name.size(), i % 3 == 0);
    }
    EXPECT_GE(names.size(), 2u);
    size_t block = 0, at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        bool listedAsLink = false;
        ASSERT_EQ(nextName(names, block, at, listedAsLink), "n" + numberText(static_cast<int32_t>(i)));
        ASSERT_EQ(listedAsLink, i % 3 == 0);
    }
    EXPECT_EQ(block, names.size() - 1);
    EXPECT_EQ(at, names.back().size());
}

}  // namespace
