// Conversion: one source file to one record of the output file.
//
// A record is the file's path relative to the starting directory (from its
// leading "/", without the file name's last extension), a TAB, the body text
// flattened onto one line, "</body>" and CR LF.
#pragma once

#include <cstdint>

#include "convert/readahead.h"
#include "platform/platform.h"
#include "text/text.h"

// The most bytes read from one source file.
constexpr uint32_t maxReadBytes = 4194304;
static_assert(maxReadBytes + 8192 < largeBufferSize, "a large buffer holds a source read whole");

// The output file named on the command line, and the starting directory with
// exactly one trailing separator.  Set once by the driver before the first
// scan; empty until then.
extern Text outputFileName;
extern Text basePath;

// Readies outputFileName for the run, before the first scan: opens its
// folder and keeps it, deletes an old output, or empties one that cannot
// be deleted when it is a plain file of one name that can be written, and
// makes the output, exclusively, and holds it open for the whole run (with
// its lock, on POSIX): every record goes through that one handle.  False,
// with the line that says why, when the folder cannot be opened, an old
// output is there that can be neither deleted nor emptied (a folder, a
// device, a link, a file of several names or one still locked after a
// second, or one the system keeps: hidden, system, read-only), or the
// output cannot be made (a read-only folder, no room for the entry);
// nothing but the old output's deletion has happened then.
bool startOutput();

// Once the walk is over or stopped, and where the run ends for want of
// memory: writes the records still gathered, checks that the output's
// name, in its folder and as the user gave it (resolved afresh), still
// holds the run's own file as its last write left it, and lets the output
// go.  Another file there, none, or the file changed by another is
// reported, and sets recordLost, as a close that fails does.
void finishOutput();

// Converts the count files named in names below the directory prefix, whose
// folder is open on folder, in that order: reads each and, when it has an
// opening body tag, appends its record to outputFileName.  A source is
// opened relative to its folder, through a link only when the listing showed
// one there.  Records go through the output held since the start, and only
// while its name still holds it as the run's last write left it (checked
// before each write); they are gathered and written a buffer at a time, and
// all written before any console line of the conversion and by the time a
// folder's files are done or a stop ends them, each whole or not at all.
// Never fails towards the caller: a
// source that cannot be read, a source too large and a record that cannot be
// appended are reported on the console and set entryIgnored or recordLost.
// The files are read by the reader threads, when there are any, ahead of the
// conversion; the console lines and records are written by the calling
// thread alone, in order.  A stop requested by the user ends the conversion
// between two records.
void convertFiles(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count);

// convertFiles in steps, so that the walk can list the next folders while
// the readers still read this one's files: offerFiles hands the files to the
// readers, after those of the folders offered before, if any;
// convertNextFile converts the next file of the folder offered first, at
// cursor (from {0, 0, 0}), and is false once the folder is done or a stop is
// requested (then nothing offered is read any more).  readersWantFiles
// tells when the readers have taken every file offered, and the next
// folder's would keep them busy.
struct FileCursor {
    uint32_t number;
    size_t block;
    size_t at;
};
void offerFiles(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count);
bool convertNextFile(const Text& prefix, HANDLE folder, const NameList& names, uint32_t count,
                     FileCursor& cursor);
bool readersWantFiles();

// Whether the folder with this identity holds the output file (known once
// the output is readied; false when its folder's identity could not be
// taken, so a caller must treat every folder alike then).
bool outputFolderTold();
bool holdsOutput(const FileIdentity& folder);

// Converts the one file sourcePath, listed as a link or not, opened by its
// path.
void convertFile(const Text& sourcePath, bool listedAsLink);

// What a source's bytes give.
enum RecordOutcome {
    noRecord,            // no opening body tag
    recordWithClose,     // a record, up to the closing tag
    recordWithoutClose,  // a record to the end of the file read whole: a warning
    sourceTooLarge,      // no closing tag in the part read of a larger file: an error
};

// Builds the record of the length source bytes at text + room in place, and
// nothing else: it writes no console line and touches no program-wide state.
// key is the record key with its TAB; room is at least its size, and behind
// the source bytes there is room for the end marker.  For a record, its first
// byte goes to start and its size, without line end, to size.
RecordOutcome buildRecord(const Text& key, char* text, size_t room, size_t length, bool readWhole,
                          size_t& start, size_t& size);

// The record key of sourcePath, which begins with basePath.
Text recordKey(const Text& sourcePath);

// The record text of a source's bytes (key, TAB, flattened body, "</body>",
// without the line end), or the empty text when it has no record.  Writes the
// warning and error lines; readWhole tells whether sourceText is the whole
// file.
Text recordText(const Text& sourcePath, const Text& sourceText, bool readWhole);

// Set when a record could not be appended.
extern bool recordLost;

// Set when a listed entry was reported and ignored: a file that could not
// be read or was too large, a folder that could not be listed, a name the
// program cannot hold.
extern bool entryIgnored;
