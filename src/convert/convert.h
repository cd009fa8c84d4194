// Conversion: each source file to one record of the output file (the
// record's form is in record.h), appended to the one output the run holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"
#include "text/names.h"
#include "text/text.h"

// The most bytes read from one source file.
constexpr uint32_t maxReadBytes = 4194304;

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

// A folder's files converted in steps, so that the walk can list the next
// folders while the readers still read this one's: offerFiles hands the
// count files named in names below the directory prefix, whose folder is
// open on folder, to the readers, after those of the folders offered before,
// if any; convertNextFile converts the next file of the folder offered
// first, at cursor (from {0, 0, 0}), and is false once the folder is done or
// a stop is requested (then nothing offered is read any more).
// readersWantFiles tells when the readers have taken every file offered, and
// the next folder's would keep them busy.
//
// Each file is read and, when it has an opening body tag, its record is
// appended to outputFileName.  A source is opened relative to its folder,
// through a link only when the listing showed one there.  Records go through
// the output held since the start, and only while its name still holds it as
// the run's last write left it (checked before each write); they are
// gathered and written a buffer at a time, and all written before any
// console line of the conversion and by the time a folder's files are done
// or a stop ends them, each whole or not at all.  Never fails towards the
// caller: a source that cannot be read, a source too large and a record that
// cannot be appended are reported on the console and set entryIgnored or
// recordLost.  The files are read by the reader threads, when there are any,
// ahead of the conversion; the console lines and records are written by the
// calling thread alone, in order.  A stop requested by the user ends the
// conversion between two records.
struct FileCursor {
    uint32_t number;
    size_t block;
    size_t at;
};
void offerFiles(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count);
bool convertNextFile(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count,
                     FileCursor& cursor);
bool readersWantFiles();

// The most folders offered beyond the one being converted: the walk lists
// no more than this many ahead of their turn.
constexpr unsigned maxFoldersAhead = 15;

// Whether the folder with this identity holds the output file (known once
// the output is readied; false when its folder's identity could not be
// taken, so a caller must treat every folder alike then).
bool outputFolderTold();
bool holdsOutput(const FileIdentity& folder);

// Set when a record could not be appended.
extern bool recordLost;

// Set when a listed entry was reported and ignored: a file that could not
// be read or was too large, a folder that could not be listed, a name the
// program cannot hold.
extern bool entryIgnored;
