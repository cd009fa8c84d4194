// Run control: process start, the command line and the driver loop.
#pragma once

#include <cstdint>
#include <vector>

#include "text/text.h"

// The output file named on the command line, and the starting directory with
// exactly one trailing separator.  Set once by the driver before the first
// scan; empty until then.
extern Text outputFileName;
extern Text basePath;

// Process start: console set-up, the message handle and the command tail.
// False when the process cannot obtain its start-up resources.
bool startProcess(int argc, char** argv);

// The program: banner, help or argument check, then the traversal.  The
// result is the exit code: 0 when the run did its job or help was shown, 1
// when the arguments were wrong, the starting directory could not be listed
// or a record was lost, 130 when the user stopped the run.
int runMain();

// True when the file system knows an entry (file or directory) named path.
bool pathExists(const Text& path);

// The command line after the program's own name and the blanks behind it,
// as fixed at process start by fixCommandTail (false when the system gives
// no command line).
Text commandTail();
bool fixCommandTail();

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
