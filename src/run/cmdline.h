// The command line: the command tail fixed at process start, its splitting
// into arguments, and the packed list in which the arguments travel.
#pragma once

#include <cstdint>
#include <vector>

#include "text/text.h"

// The command line after the program's own name and the blanks behind it,
// as fixed at process start by fixCommandTail (false when the system gives
// no command line).
Text commandTail();
bool fixCommandTail();

// Whether the command asks for the help text: an empty tail, "-h" or
// "--help" alone, or "/?".  Where the arguments come one by one as the
// system passed them (exact), "/?" asks for help only as a whole argument,
// since a path may hold it (a mirrored site's folder "?page=2"); in a
// command line to split, where no path holds "?", it asks wherever it stands.
bool helpWanted(const Text& tail, bool exact, const std::vector<Text>& arguments);

// Derives the command tail from a whole command line.
Text tailOfCommandLine(const Text& commandLine);

// Splits a non-empty command tail at the one-byte delimiter and joins the
// pieces of a double-quoted argument again; the arguments as a packed list.
Text splitCommandTail(const Text& tail, const Text& delimiter);

// The packed list of texts: each entry a little-endian length (2 bytes, or
// FF FF and 4 bytes from 65535 on), then its bytes.
Text joinFields(const std::vector<Text>& fields);

// The number of entries; 0 for the empty text, -1 when list is malformed.
int32_t fieldCount(const Text& list);

// Entry n, counting from 1; the empty text when there is no complete entry n.
Text fieldAt(const Text& list, int32_t n);
