// Records: a source's bytes made into one line of the output, in place.
//
// A record is the file's path relative to the starting directory (from its
// leading "/", without the file name's last extension), a TAB, the body text
// flattened onto one line, "</body>" and CR LF.  Everything here is pure: it
// writes no console line and touches no program-wide state but reads
// basePath (convert.h).
#pragma once

#include <cstddef>

#include "text/text.h"

// The end marker and line end of every record, and the room kept behind the
// source bytes for them.
constexpr char endMarker[] = "</body>";
constexpr size_t endMarkerSize = sizeof endMarker - 1;
constexpr char lineEnd[] = "\r\n";
constexpr size_t lineEndSize = sizeof lineEnd - 1;

// What a source's bytes give.
enum RecordOutcome {
    noRecord,            // no opening body tag
    recordWithClose,     // a record, up to the closing tag
    recordWithoutClose,  // a record to the end of the file read whole: a warning
    sourceTooLarge,      // no closing tag in the part read of a larger file: an error
};

// Builds the record of the length source bytes at text + room in place.
// key is the record key with its TAB; room is at least its size, and behind
// the source bytes there is room for the end marker.  For a record, its first
// byte goes to start and its size, without line end, to size.
RecordOutcome buildRecord(const Text& key, char* text, size_t room, size_t length, bool readWhole,
                          size_t& start, size_t& size);

// The record key of sourcePath, which begins with basePath.
Text recordKey(const Text& sourcePath);

// The position of the first tag at or after from that begins with opener
// (given in lower case), in any letter case: "<body" finds "<BODY", "<Body"
// and "<BodyX"; length when there is none.
size_t findTag(const char* text, size_t length, size_t from, const char* opener);
