// The descriptor policy: how many descriptors each party of the run may
// hold, and what each does when the process or the system has none left
// (an open or a listing that gave entryTooMany).  The rule is written once,
// in descriptors.cpp; the opens ask these procedures and decide nothing of
// their own.
#pragma once

#include "platform/platform.h"

// Who was refused: a reader, reading a file ahead of its turn, or the
// walking thread, opening or listing a file or a folder at its turn.
enum class Refused { reader, walk };

// After an open or a listing that gave opened: true when the one refused
// (who) is to ask once more, now, and at most once.  For entryTooMany alone:
// a reader never asks again, and reading ahead stops for the rest of the
// run; the walking thread asks again once no reader holds a descriptor.
bool askOnceMore(EntryOutcome opened, Refused who);

// What the descriptors leave the read-ahead: the readers that may start,
// the readers that may run in all once reads wait for the disk, and the
// folders that may be listed ahead beyond the first.
struct ReadAheadShare {
    unsigned readers;
    unsigned coldReaders;
    unsigned foldersAhead;
};

// The read-ahead's share, at most readers, coldReaders and foldersAhead, of
// what the process may still open beside what it holds (counted once, as
// the readers start, with the output made); shareOf gives it for a limit of
// limit descriptors (0: none) of which inUse are held.
ReadAheadShare readAheadShare(unsigned readers, unsigned coldReaders, unsigned foldersAhead);
ReadAheadShare shareOf(unsigned limit, unsigned inUse, unsigned readers, unsigned coldReaders,
                       unsigned foldersAhead);

// The spare descriptor held for the output's open: taken as soon as the
// output's folder is open (false when the process has none left: the
// output is not made, and an old one is left as it is); given up just
// before the output is opened.
bool keepSpareForOutput();
void spareToOutput();
