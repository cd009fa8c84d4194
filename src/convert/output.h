// The output's life inside the conversion: what the rest of it asks of the
// output held since startOutput (convert.h).
#pragma once

#include <cstddef>

#include "platform/platform.h"
#include "text/text.h"

// Whether the output is held, and its state as the run's last write left it:
// its identity, which the reads are given so that a listed entry with it is
// never read as a source.  Changed by the output's own procedures alone.
extern bool outputKnown;
extern OutputState outputLeft;

// Appends record, line end included, to the output: gathered when it fits,
// else written at once after what is gathered.  Records only ever go to the
// file the run made, and only while its name still holds it (checked before
// each write); one that cannot be stored whole is reported lost, and one
// after another file took the name is lost with the first report of it.
void appendRecord(const Text& sourcePath, const char* record, size_t size);

// Writes the records gathered so far, each whole or reported lost; called
// before any console line of the conversion, so that the console and the
// output tell the story in the same order.
void writeGathered();
