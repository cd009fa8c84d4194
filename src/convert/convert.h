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

// Converts the count files named in names below the directory prefix, in
// that order: reads each and, when it has an opening body tag, appends its
// record to outputFileName.  Where the platform can refuse links
// (linkNotFollowed), a link at a source is followed only when the listing
// showed one there, and a link at outputFileName never.  Never fails towards
// the caller; a record that cannot be appended is reported on the console and
// sets recordLost.  The files are read by the reader threads, when there are
// any, ahead of the conversion; the console lines and records are written by
// the calling thread alone, in order.  A stop requested by the user ends the
// conversion between two records.
void convertFiles(const Text& prefix, const NameList& names, uint32_t count);

// Converts the one file sourcePath, listed as a link or not.
void convertFile(const Text& sourcePath, bool listedAsLink);

// Starts the reader threads, as many as help on this machine (none on a
// single processor); called once by the driver before the first scan, with
// the old output gone and its identity noted.
void startReaders();

// Ends the reader threads once the walk is over.
void stopReaders();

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

// Takes the identity of an existing output file, so that it is never read
// as a source; called by the driver once the old output is deleted.
void noteOutputIdentity();

// Set when a record could not be appended.
extern bool recordLost;
