// The program driver: banner, help, argument check, and the traversal loop.
#include "run/driver.h"

#include <new>

#include "convert/convert.h"
#include "convert/readahead.h"
#include "run/cmdline.h"
#include "run/version.h"
#include "traverse/walk.h"

namespace {

const int32_t version = BODYSKIM_VERSION;

const char* const helpLines[] = {
    "",
    "This program will recursively read HTML files in a directory and all sub-",
    "directories and output only the BODY content into a single delimited file",
    "for importing into a database.",
    "",
    "Syntax:  BODYSKIM <path> <filename.ext>",
    "         BODYSKIM -V | --version   (shows the version line alone)",
    "",
    "  path        = This is the path to start looking for HTML files.",
    "                Every file will be checked no matter what extension",
    "                will be used. All files with an open BODY tag will",
    "                be imported. If this path contains spaces, it must",
    "                be enclosed in double quotes.",
    "",
    " filename.ext = This is the output file that will contain all of the",
    "                content from the body tags. Read the documentation",
    "                for details about the format of this file. If this",
    "                filename contains spaces, it must be enclosed in",
    "                double quotes.",
};

// Like -h, the version options count only alone: "-V out.tsv" scans a folder
// named -V.
bool versionWanted(const Text& tail) {
    return tail == "-V" || tail == "--version";
}

// Opens the start folder before anything is changed, and lists its first
// entry, so that a start folder that cannot be listed (missing, not a
// folder, refused) ends the run at once; the folder stays open for its scan.
// Listing the empty text must never list the root.
bool startFolderOpens(const Text& startPath, Folder& folder) {
    closeFolder(folder);
    if (startPath.empty()) {
        reportUnlisted(startPath);
        return false;
    }
    bool listed = openFolder(startPath.c_str(), nullptr, folder) == entryDone;
    if (listed) {
        ListedEntry entry;
        Listing listing;
        const Text pattern = trimTrailing(startPath, pathSeparator) + pathSeparator + "*.*";
        const EntryOutcome first = listFirst(folder, pattern.c_str(), listing, &entry);
        listed = first == entryDone || first == entryGone;
    }
    if (!listed) {
        closeFolder(folder);
        consoleLine(">>" + trimTrailing(startPath, pathSeparator) + pathSeparator + "*.*");
        reportUnlisted(startPath);
    }
    return listed;
}

}  // namespace

bool startProcess(int argc, char** argv) {
    if (!platformStart(argc, argv))
        return false;
    messageStream = setUpConsole();
    renewMemoryReserve();
    return fixCommandTail();
}

namespace {

// Set once the old output may have been changed.
bool outputTouched = false;

int runProgram() {
    consoleLine("BODYSKIM version " + numberText(version));
    if (!commandLineHeld()) {
        consoleLine("Error: The command line holds characters that the ANSI code page cannot hold.");
        return 1;
    }

    const Text tail = commandTail();
    std::vector<Text> passed;
    const bool exact = exactArguments(passed);
    if (helpWanted(tail, exact, passed)) {
        for (const char* line : helpLines)
            consoleLine(line);
        return 0;
    }
    if (versionWanted(tail))
        return 0;

    const Text arguments = exact ? joinFields(passed) : splitCommandTail(tail, " ");
    const int32_t count = fieldCount(arguments);
    if (count != 2) {
        consoleLine("Error: Invalid number of command line parameters. Use /? for help.");
        consoleLine("Found " + numberText(count) + " parameters");
        for (int32_t i = 1; i <= count; ++i)
            consoleLine("Part " + numberText(i) + ": " + fieldAt(arguments, i));
        return 1;
    }

    const Text startPath = fieldAt(arguments, 1);
    outputFileName = fieldAt(arguments, 2);
    consoleLine("Searching: " + startPath);
    consoleLine("Writing: " + outputFileName);
    basePath = trimTrailing(startPath, pathSeparator) + pathSeparator;
    fixPathRoots(basePath.c_str(), outputFileName.c_str());
    Folder startFolder;
    if (!startFolderOpens(startPath, startFolder))
        return 1;
    outputTouched = true;
    if (!startOutput()) {
        closeFolder(startFolder);
        return 1;
    }

    startReaders();
    const bool listed = walkTree(startPath, startFolder);
    stopReaders();
    finishOutput();
    if (stopRequested()) {
        consoleLine("Interrupted: the output file holds every record written so far.");
        return 130;
    }
    return listed && !recordLost && !entryIgnored ? 0 : 1;
}

}  // namespace

int runMain() {
    // The walk reports what it could not make for want of memory; anything
    // else that runs out of it ends the run here, never by an abort: with
    // 255 while the old output is as it was, else with 1.
    try {
        return runProgram();
    } catch (const std::bad_alloc&) {
        useMemoryReserve();
        // What is gathered still goes to the output, and its check is made.
        try {
            finishOutput();
        } catch (const std::bad_alloc&) {
        }
        return outputTouched ? 1 : 255;
    }
}
