// For the tests and the fuzzer only: a folder's files converted in one call,
// a source converted by its path alone, and a record made from bytes in
// memory.
#pragma once

#include "convert/convert.h"
#include "convert/record.h"

// The record text of a source's bytes (key, TAB, flattened body, "</body>",
// without the line end), or the empty text when it has no record.  Writes the
// warning and error lines; readWhole tells whether sourceText is the whole
// file.
Text recordText(const Text& sourcePath, const Text& sourceText, bool readWhole);

// Converts the count files named in names below prefix, in the open folder,
// as the walk does (convert.h).
inline void convertFiles(const Text& prefix, const Folder* folder, const NameList& names, uint32_t count) {
    offerFiles(prefix, folder, names, count);
    FileCursor cursor = {0, 0, 0};
    while (convertNextFile(prefix, folder, names, count, cursor)) {
    }
}

// Converts the one file sourcePath, listed as a link or not, opened by its
// path.
inline void convertFile(const Text& sourcePath, bool listedAsLink) {
    NameList names;
    addName(names, "", 0, listedAsLink);
    convertFiles(sourcePath, nullptr, names, 1);
}
