// The output file: made at the start, checked, appended to, finished.
#include "convert/output.h"

#include <cstring>
#include <new>

#include "convert/convert.h"
#include "convert/descriptors.h"
#include "convert/opening.h"
#include "convert/readahead.h"

Text outputFileName;
bool recordLost = false;

// The output file as the run made it (created, or emptied at the start),
// held open on heldOutput for the whole run: every record goes through that
// one handle.  outputLeft is its state as the run's last write left it (the
// size the run's own count), which the name must still show before every
// write and at the end; outputKnown says that it holds the held file's
// identity.  Once another file stands at the name (outputReplaced), every
// record from then on is lost, and nothing more is written.  The identity
// of the output's folder, which the walk lists at its turn, is kept apart
// (outputFolderKnown): it is taken before the output is made.
//
// Records are gathered and written a buffer at a time: each write request
// costs about as much as the bytes it carries at this size.  What is
// gathered is written before any console line of the conversion, at the
// end of each folder's files and at the end of the run, so that the console
// and the output tell the story in the same order.  With each record, the
// end of its bytes and of its source's path (each path ends in a NUL), to
// report it lost.  Without the memory to gather in (gathered is nullptr),
// each record is written at once.
bool outputKnown = false;
OutputState outputLeft;

namespace {

OutputFile heldOutput;
bool outputReplaced = false;
bool outputFolderKnown = false;
FileIdentity outputFolder;

const size_t gatherSize = 256 * 1024;
const size_t gatherRecords = 1024;
char* gathered = nullptr;
size_t gatheredSize = 0;
size_t gatheredCount = 0;
size_t gatheredEnds[gatherRecords];
const size_t gatherPathsSize = 64 * 1024;
Text gatheredPaths;

// Opens the output, asking again for up to a second while another holds
// it (a lock, a sharing violation); the spare descriptor kept for it is
// given up first.
EntryOutcome openOutputWaiting(OutputOpening how, OutputFile& output) {
    spareToOutput();
    EntryOutcome opened = openOutput(how, output);
    for (unsigned waited = 0; opened == entryBusy && waited < busyWaitMilliseconds;
         waited += busyStepMilliseconds) {
        sleepFor(busyStepMilliseconds);
        opened = openOutput(how, output);
    }
    return opened;
}

// Holds the open output, empty, as the run's own; false, the output
// closed, when its state cannot be taken.
bool holdOutput(OutputFile& output) {
    if (!heldOutputState(output, &outputLeft) || outputLeft.size != 0) {
        closeOutput(output);
        return false;
    }
    heldOutput = static_cast<OutputFile&&>(output);
    outputKnown = true;
    publishOutputIdentity(outputLeft.identity);
    return true;
}

// Another file than the run's own stands at the output's name (another run
// or program made, replaced or removed it): said once, and no record is
// written from then on.
void reportReplaced(const char* consequence) {
    outputReplaced = true;
    recordLost = true;
    consoleLine("ERROR: Output file (" + outputFileName + ") was replaced by another program!");
    consoleLine(consequence);
}

// True while the output's name, in its folder (and, atEnd, as the user gave
// it), holds the run's own file as its last write left it: another file
// there, none, or the run's own rewritten or grown by another is not.
bool outputStillOwn(bool atEnd) {
    OutputState named;
    if (!namedOutputState(false, &named) || !(named == outputLeft))
        return false;
    return !atEnd || (namedOutputState(true, &named) && named == outputLeft);
}

// Writes size bytes to the held output, at the end of the run's records;
// false when they could not be stored whole, and the file is then cut back
// to what it held before, so that no partial record stays.
bool writeWhole(const char* bytes, size_t size) {
    const bool stored = writeOutput(heldOutput, bytes, size);
    const int64_t before = outputLeft.size;
    if (!stored)
        cutOutput(heldOutput, before);
    // The size is the run's own count; the change time is the one the run's
    // own request left.
    OutputState left;
    if (heldOutputState(heldOutput, &left))
        outputLeft.changed = left.changed;
    outputLeft.size = stored ? before + static_cast<int64_t>(size) : before;
    return stored;
}

void reportLost(const char* sourcePath) {
    recordLost = true;
    consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
    consoleLine("       The record for (" + Text(sourcePath) + ") has been lost.");
}

}  // namespace

// Writes the gathered records, in one request when they go in whole; else,
// the file cut back to its last whole record, one at a time, each stored
// whole or reported lost, as if each had been written alone.
void writeGathered() {
    if (gatheredCount == 0)
        return;
    const size_t count = gatheredCount;
    gatheredCount = 0;
    const size_t size = gatheredSize;
    gatheredSize = 0;
    if (outputReplaced) {
        gatheredPaths.clear();
        return;
    }
    bool own = false;
    bool stored = false;
    {
        QuietErrors quiet;
        own = outputStillOwn(false);
        stored = own && writeWhole(gathered, size);
    }
    if (!own) {
        gatheredPaths.clear();
        reportReplaced("       Its records from now on are lost.");
        return;
    }
    if (!stored) {
        size_t start = 0;
        const char* path = gatheredPaths.c_str();
        for (size_t i = 0; i < count; ++i) {
            bool one = false;
            {
                QuietErrors quiet;
                one = writeWhole(gathered + start, gatheredEnds[i] - start);
            }
            if (!one)
                reportLost(path);
            start = gatheredEnds[i];
            path += strlen(path) + 1;
        }
    }
    gatheredPaths.clear();
}

// Appends record, line end included, to the output through the held
// handle: gathered when it fits, else written at once after what is
// gathered.  Records only ever go to the file the run made, and only while
// its name still holds it.  (Record and line end are one record here: as
// two, a failure between them would need the same cut back.)
void appendRecord(const Text& sourcePath, const char* record, size_t size) {
    if (outputReplaced)
        return;
    const size_t room = gathered == nullptr ? 0 : gatherSize - gatheredSize;
    const size_t pathSize = sourcePath.size() + 1;
    if (size > room || gatheredCount == gatherRecords ||
        pathSize > gatheredPaths.capacity() - gatheredPaths.size())
        writeGathered();
    if (outputReplaced)
        return;
    if (gathered == nullptr || size > gatherSize || pathSize > gatheredPaths.capacity()) {
        bool own = false;
        bool stored = false;
        {
            QuietErrors quiet;
            own = outputStillOwn(false);
            stored = own && writeWhole(record, size);
        }
        if (!own) {
            reportReplaced("       Its records from now on are lost.");
            return;
        }
        if (!stored)
            reportLost(sourcePath.c_str());
        return;
    }
    memcpy(gathered + gatheredSize, record, size);
    gatheredSize += size;
    gatheredEnds[gatheredCount++] = gatheredSize;
    gatheredPaths.append(sourcePath.c_str(), pathSize);
}

namespace {

// An old output that cannot be removed (its folder is read-only) is emptied
// when it is a plain file of one name that the run can hold: of several
// names, it would be another file's bytes too (a page's).  It is opened as
// a new output would be, never through a link, and held exclusively, so
// that another run holding it is not cut short; emptied, it is held as the
// run's output.
bool emptyOldOutput() {
    OutputFile output;
    if (openOutputWaiting(OutputOpening::existing, output) != entryDone)
        return false;
    if (outputLinkCount(output) != 1 || !cutOutput(output, 0))
        return false;
    return holdOutput(output);
}

// Deletes an old output, or empties it; false when it can be neither.  Only
// a plain file is ever deleted or emptied; a folder, a device, a link, and
// a file the system keeps (hidden, system) or that is read-only are left as
// they are.
bool clearOldOutput() {
    const OutputNameHolds holds = outputNameHolds();
    if (holds == OutputNameHolds::nothing)
        return true;
    if (holds == OutputNameHolds::keptEntry)
        return false;
    return deleteOutput() || (holds == OutputNameHolds::plainFile && emptyOldOutput());
}

}  // namespace

bool outputFolderTold() {
    return outputFolderKnown;
}

bool holdsOutput(const FileIdentity& folder) {
    return outputFolderKnown && folder == outputFolder;
}

bool startOutput() {
    // An output held from an earlier start is let go.
    closeOutput(heldOutput);
    outputReplaced = outputKnown = false;
    gatheredCount = gatheredSize = 0;
    gatheredPaths.clear();
    bool folderOpen = false;
    bool cleared = false;
    bool made = false;
    {
        QuietErrors quiet;
        folderOpen = openablePath(outputFileName) && openOutputFolder(outputFileName.c_str()) == entryDone &&
                     keepSpareForOutput();
        outputFolderKnown = folderOpen && outputFolderIdentity(&outputFolder);
        cleared = folderOpen && clearOldOutput();
        // Made now, and held, unless the old one was emptied and is held already.
        OutputFile output;
        made = cleared &&
               (heldOutput.isOpen() ||
                (openOutputWaiting(OutputOpening::made, output) == entryDone && holdOutput(output)));
    }
    if (!folderOpen || (cleared && !made)) {
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
        return false;
    }
    if (!cleared) {
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be deleted or emptied!");
        return false;
    }
    // Without the memory to gather in, each record is written at once.
    if (gathered == nullptr)
        gathered = new (std::nothrow) char[gatherSize];
    try {
        gatheredPaths.reserve(gatherPathsSize);
    } catch (const std::bad_alloc&) {
        delete[] gathered;
        gathered = nullptr;
    }
    return true;
}

void finishOutput() {
    if (!heldOutput.isOpen())
        return;
    writeGathered();
    bool own = false;
    bool closed = false;
    {
        QuietErrors quiet;
        own = outputReplaced || outputStillOwn(true);
        closed = closeOutput(heldOutput);
    }
    if (!own) {
        reportReplaced("       The records written to it are not there any more.");
    } else if (!closed) {
        recordLost = true;
        consoleLine("ERROR: Output file (" + outputFileName + ") could not be written!");
    }
}
