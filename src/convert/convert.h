// Conversion: one source file to one record of the output file.
//
// A record is the file's path relative to the starting directory (from its
// leading "/", without the file name's last extension), a TAB, the body text
// flattened onto one line, "</body>" and CR LF.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "text/text.h"

// The most bytes read from one source file.
constexpr uint32_t maxReadBytes = 4194304;

// Reads sourcePath and, when it has an opening body tag, appends its record
// to outputFileName.  Where the platform can refuse links (linkNotFollowed),
// a link at sourcePath is followed only when the listing showed one there
// (listedAsLink), and a link at outputFileName never.  Never fails towards
// the caller; a record that cannot be appended is reported on the console
// and sets recordLost.
void convertFile(const Text& sourcePath, bool listedAsLink);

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
