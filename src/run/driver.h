// Run control: process start, the command line and the driver loop.
#pragma once

#include "text/text.h"

// Process start: console set-up, the message handle and the command tail.
// False when the process cannot obtain its start-up resources.
bool startProcess(int argc, char** argv);

// The program: banner, help or argument check, then the traversal.  The
// result is the exit code: 0 when the run did its job or help was shown, 1
// when the arguments were wrong, the starting directory could not be listed,
// the output could not be readied, a listed entry was reported and ignored or
// a record was lost, 130 when the user stopped the run.
int runMain();
