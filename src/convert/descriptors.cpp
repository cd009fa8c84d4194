// The descriptor policy.
//
// Held for the whole run: the three standard streams, the output's folder
// and, once it is made, the output.  Beside them:
// - the walking thread holds up to six at once: a folder at its turn, the
//   next one listed ahead, a listing, a source, and two on the way to a
//   path past the system's length limit;
// - each further folder listed ahead holds one more, out of what the
//   readers leave;
// - each reader holds one at a time, the source it reads ahead;
// - each reader started once reads wait for the disk holds one more, out
//   of what the folders ahead leave;
// - the spare: one held from the output's folder's open to the output's
//   own, so that an old output is never deleted and its successor then
//   refused for want of a descriptor.  It is given up just before the
//   output is opened (the output takes its place) and not taken back: the
//   output is held open to the end and never opened again, so a spare held
//   on would only be one descriptor fewer for the walk.
// The budget is counted once, as the readers start: the walk's six are
// kept out of what the process may still open, the readers share the rest,
// and each further folder ahead takes what they leave.
//
// When an open or a listing is refused all the same (the limit was lowered,
// another process filled the system's table), whether the process or the
// system ran out:
// - a reader leaves the file to its turn, and no reader takes a file any
//   more for the rest of the run, so the readers hold nothing once the files
//   they hold are read;
// - a folder listed ahead is left for its turn;
// - the walking thread, at a file's or a folder's turn, waits until no
//   reader holds a descriptor and asks once more; refused again, the entry
//   is reported as any other that cannot be opened or listed.
// So an entry is refused only where one thread alone would be refused.
#include "convert/descriptors.h"

#include <algorithm>

#include "convert/readahead.h"

namespace {

const unsigned walkNeeds = 6;

}  // namespace

bool askOnceMore(EntryOutcome opened, Refused who) {
    if (opened != entryTooMany)
        return false;
    if (who == Refused::reader) {
        stopReadingAhead();
        return false;
    }
    quietReaders();
    return true;
}

ReadAheadShare readAheadShare(unsigned readers, unsigned coldReaders, unsigned foldersAhead) {
    unsigned limit = 0, inUse = 0;
    openFileLimit(&limit, &inUse);
    return shareOf(limit, inUse, readers, coldReaders, foldersAhead);
}

ReadAheadShare shareOf(unsigned limit, unsigned inUse, unsigned readers, unsigned coldReaders,
                       unsigned foldersAhead) {
    if (limit == 0)
        return {readers, coldReaders, foldersAhead};
    const unsigned free = limit > inUse + walkNeeds ? limit - inUse - walkNeeds : 0;
    readers = std::min(readers, free);
    // The first folder ahead is the walk's own (one of its six).
    const unsigned left = free - readers + 1;
    foldersAhead = std::min(foldersAhead, left);
    return {readers, std::min(coldReaders, readers + (left - foldersAhead)), foldersAhead};
}

bool keepSpareForOutput() {
    return takeSpareDescriptor();
}

void spareToOutput() {
    giveUpSpareDescriptor();
}
