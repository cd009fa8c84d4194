// The platform seam: everything the program needs from the operating
// system, in the program's own words and types.  The core calls nothing
// else: the Win32 calls live in platform-win32.cpp alone, the POSIX calls
// in platform-posix.cpp alone, and CMake builds the one of this system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The path separator of this system ("\" on Windows, "/" on POSIX).
extern const char pathSeparator[];

// The end of every console line (CR LF on Windows, LF on POSIX).
extern const char consoleLineEnd[];

// True where a path may start with a drive letter and a colon (C: is the
// current directory of drive C, C:\ its root).
extern const bool drivesInPaths;

// True where "*" and "?" can never be part of a file name, so that a path
// holding them is refused before the system is asked.
extern const bool wildcardsRefused;

// The length of the prefix at the start of path that makes it a path the
// system takes as it stands (Windows: \\?\ and \\.\), so that the rule that
// refuses wildcards applies only to what follows it; 0 when there is none.
size_t literalPrefixLength(const char* path);

// True where an open without sharing keeps every other open of the file out,
// the program's own included, for as long as it lasts.
extern const bool opensExcludeEachOther;

// The number of processors the process may run on; at least 1.
unsigned processorCount();

// Called once at process start with what the C runtime passed to main.
// Returns false when the process cannot obtain its start-up resources.
bool platformStart(int argc, char** argv);

// The arguments one by one, exactly as the system passed them, where it
// passes them so (POSIX); false where there is only a command line to split.
bool exactArguments(std::vector<std::string>& arguments);

// True once the user has asked the program to stop (SIGINT, SIGTERM or
// SIGHUP on POSIX; on Windows a console control event: Ctrl+C, Ctrl+Break,
// the console closed, a logoff or a shutdown).  The request is only noted,
// whenever it comes and on whichever thread; the program acts on it between
// two records, so that the record in progress is finished first.
bool stopRequested();

// False when the command line, behind the program's own name, holds
// characters that the program cannot hold exactly (Windows: no exact ANSI
// form); GetCommandLineA then gives a form with "?" for them, which must not
// be used.  (The name itself, never used, is given with "?" for them in any
// case.)  Always true on POSIX.
bool commandLineHeld();

// Fixes, once, the two roots of every path the program hands the system:
// basePath, which begins every path built from listed names, and the output
// file's name.  On Windows the full forms of both are taken here, and the
// names a path holds behind basePath are appended to that as they were
// listed; elsewhere nothing happens.
void fixPathRoots(const char* basePath, const char* outputFileName);

// The identity of a file or directory: equal identities mean the same object
// on the file system, whatever path reached it.
struct FileIdentity {
    uint64_t volume;
    uint64_t index;
};

inline bool operator==(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index == b.index;
}

// Fills in the identity of the directory or file that path names, links
// followed; false when it cannot be taken.
bool pathIdentity(const char* path, FileIdentity* identity);

// The identity of the entry that a source open of path (GENERIC_READ alone)
// would reach, taken without keeping anyone out; false when it cannot be
// taken.
bool sourceIdentity(const char* path, FileIdentity* identity);

// What a request for an entry of the tree, or for the output, gave.
enum EntryOutcome {
    entryDone,     // opened, listed or made
    entryGone,     // no such entry (any more); for a listing, nothing (more) listed
    entryOther,    // another kind of entry there now: not a regular file where a
                   // file was listed, another folder where a folder was listed,
                   // an existing entry where one was to be made
    entryTooMany,  // the process or the system has no descriptor or handle left
    entryBusy,     // held by another for now: a lease, a lock, a sharing
                   // violation; worth asking again shortly
    entryFailed,   // any other failure: access refused, a link put in place
                   // of a file, a read error, no memory
};

// Opens the folder that holds the output file once, at the start, and keeps
// it for the whole run: every request below is made relative to it, so that
// a folder swapped for another mid-run never redirects a record.
// entryFailed when it cannot be opened (missing, not a folder, refused).
EntryOutcome openOutputFolder(const char* outputFileName);

// Fills in the identity of the output's folder, opened by openOutputFolder;
// false when it cannot be taken.
bool outputFolderIdentity(FileIdentity* identity);

// Removes the regular file at the output's name; false, nothing removed,
// otherwise.
bool deleteOutput();

// What tells the run's own output from any other file at its name: its
// identity, its size, and the time of its last change (in the system's own
// units; any write or truncation, the program's or another's, moves it).
struct OutputState {
    FileIdentity identity;
    int64_t size;
    int64_t changed;
};

inline bool operator==(const OutputState& a, const OutputState& b) {
    return a.identity == b.identity && a.size == b.size && a.changed == b.changed;
}

// The state of the regular file at the output's name: in the folder opened
// by openOutputFolder (asTyped false), or at the name exactly as the user
// gave it, resolved afresh (asTyped: folders on the way followed, links
// among them, so that a folder swapped for another is seen).  A link at the
// name itself is never followed.  False when there is no regular file
// there, or its state cannot be taken.
bool namedOutputState(bool asTyped, OutputState* state);

// The most files the process may hold open at once, and how many it holds
// now; 0 for both where there is no such limit to tell.
void openFileLimit(unsigned* limit, unsigned* inUse);

// A spare descriptor, held in reserve so that a later open finds one free
// however many the rest of the process holds: taken once the output's
// folder is open (one at most; true where the system keeps no small table
// of them), and given up again.  False when the process has none left.
bool takeSpareDescriptor();
void giveUpSpareDescriptor();

// Each object the system holds for the
// program is a type of its own, so that a folder can never be handed where
// a file is wanted; each closes itself when it ends, and can be moved but
// not copied.  What each holds is the platform file's own business.  None
// allocates: the number the system gave, and what its open told, are kept
// in the object.

// Reaches the insides of the types below; defined by each platform file.
struct SystemAccess;

class Folder;
class Listing;
class SourceFile;
class OutputFile;
class Thread;
void closeFolder(Folder& folder);
void closeListing(Listing& listing);
void closeSource(SourceFile& source);
// Closes the output; false when the system tells that what was written may
// not have been stored.  Nothing happens when it is not open.
bool closeOutput(OutputFile& output);
// Lets a thread go without waiting for it: it runs on to its end.
void letThreadGo(Thread& thread);

// A folder open to be listed and to open its files from.  A folder that
// holds files handed to readers must outlive them.
class Folder {
public:
    Folder() = default;
    Folder(Folder&& other) noexcept { *this = static_cast<Folder&&>(other); }
    Folder& operator=(Folder&& other) noexcept {
        if (this != &other) {
            closeFolder(*this);
            held = other.held;
            listing = other.listing;
            identityKnown = other.identityKnown;
            identity = other.identity;
            other.held = 0;
            other.listing = 0;
        }
        return *this;
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() { closeFolder(*this); }
    bool isOpen() const { return held != 0; }

private:
    friend struct SystemAccess;
    intptr_t held = 0;
    intptr_t listing = 0;
    bool identityKnown = false;
    FileIdentity identity = {0, 0};
};

// A folder being listed; it must not outlive its folder.
class Listing {
public:
    Listing() = default;
    Listing(Listing&& other) noexcept { *this = static_cast<Listing&&>(other); }
    Listing& operator=(Listing&& other) noexcept {
        if (this != &other) {
            closeListing(*this);
            held = other.held;
            other.held = 0;
        }
        return *this;
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    ~Listing() { closeListing(*this); }
    bool isOpen() const { return held != 0; }

private:
    friend struct SystemAccess;
    intptr_t held = 0;
};

// A page open to be read.
class SourceFile {
public:
    SourceFile() = default;
    SourceFile(SourceFile&& other) noexcept { *this = static_cast<SourceFile&&>(other); }
    SourceFile& operator=(SourceFile&& other) noexcept {
        if (this != &other) {
            closeSource(*this);
            held = other.held;
            size = other.size;
            identity = other.identity;
            other.held = 0;
        }
        return *this;
    }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;
    ~SourceFile() { closeSource(*this); }
    bool isOpen() const { return held != 0; }

private:
    friend struct SystemAccess;
    intptr_t held = 0;
    int64_t size = 0;
    FileIdentity identity = {0, 0};
};

// The output file, open for reading and writing.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept { *this = static_cast<OutputFile&&>(other); }
    OutputFile& operator=(OutputFile&& other) noexcept {
        if (this != &other) {
            closeOutput(*this);
            held = other.held;
            other.held = 0;
        }
        return *this;
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile() { closeOutput(*this); }
    bool isOpen() const { return held != 0; }

private:
    friend struct SystemAccess;
    intptr_t held = 0;
};

// What a listing tells of an entry: a folder or a link to one; a file, a
// link to one, or a link that leads nowhere; or something else (a device, a
// FIFO, a socket, or a link to one), which is never opened.
enum class EntryKind { file, folder, special };

// The longest name a listed entry holds, its NUL included; the listing
// leaves out an entry whose name is longer (no file system the program
// meets makes one).
constexpr size_t listedNameSize = 260;

struct ListedEntry {
    char name[listedNameSize];
    EntryKind kind;
    // The entry is a link itself (Windows: a reparse point).
    bool isLink;
    // False when the name cannot be held in the form the program works in
    // (Windows: no exact ANSI form): name then holds "?" for each character
    // that has none, and the entry must be neither opened nor scanned.
    bool nameHeld;
    // With nameHeld false: the name is one the system could never have made
    // itself (Windows: it holds a separator, a control character or one of
    // < > " | * ?, or, under UTF-8, the character that stands for bytes that
    // could not be decoded); name holds "?" for each such character.
    bool nameForeign;
    // The identity of an entry listed as a folder, where the listing tells
    // it (POSIX; Windows: the entry's file number, with the folder's volume).
    // A link listed is followed; a folder listed is taken as it is, so that
    // one swapped for a link since it was listed gives the link's own
    // identity, which no folder has.
    bool identityKnown;
    FileIdentity identity;
};

// Opens the folder at path (links on the way followed); with listed, the
// folder must be the one its parent listed (POSIX: the same device and
// inode; Windows: the same file number; entryOther otherwise).  With
// parent, the open folder that listed it, whose prefix path holds up to
// nameAt, the folder is opened as the entry of that name in parent, so that
// a deep path is not walked again from its top (POSIX; Windows works by
// path).  entryGone when there is no folder at path.
EntryOutcome openFolder(const char* path, const FileIdentity* listed, Folder& folder,
                        const Folder* parent = nullptr, size_t nameAt = 0);

// The identity of the open folder, as its open took it; false when it could
// not be taken.
bool folderIdentity(const Folder& folder, FileIdentity* identity);

// Reads the listing of the folder at path, as openFolder opens it (with
// listed, only the folder its parent listed), through to its end and for
// nothing, so that listing it later finds it in memory; nothing is told,
// whatever happens.  Where no read says whether it waits for the disk
// (Windows: readSourceWithoutWait never does), nothing is read.
void primeFolder(const char* path, const FileIdentity* listed);

// Lists the open folder, whose path with the "*.*" pattern is pattern, from
// its first entry, which goes to entry.  entryGone when nothing at all is
// listed; a folder that cannot be found when it is listed is a failure,
// never an empty folder.  A second listing of a folder starts over.
EntryOutcome listFirst(Folder& folder, const char* pattern, Listing& listing, ListedEntry* entry);
// The next entry; entryGone at the end, entryFailed when the listing
// fails part way.
EntryOutcome listNext(Listing& listing, ListedEntry* entry);

// Opens the listed file name of the open folder (none: path alone), whose
// full path is path, to be read: never through a link unless it was listed
// as one.  entryOther when it is no longer a regular file.  Windows, which
// opens by path, compares the file's number with the one the listing gave
// (a link listed as one aside): entryGone when the file found bears the
// listed name in another letter case (the listed one is gone), entryFailed
// when it is another file under that name.  Others may read the file
// meanwhile (Windows: read sharing; entryBusy while a writer holds it), but
// not write it.
EntryOutcome openSource(const Folder* folder, const char* path, const char* name, bool listedAsLink,
                        SourceFile& source);

// The size of the listed file name of the open folder, whose full path is
// path, as openSource would find it, taken without opening it (POSIX:
// relative to the folder, never through a link unless it was listed as one;
// Windows: by path); false when it cannot be taken or is no regular file's,
// which leaves it to the open to tell why.
bool sourceSize(const Folder* folder, const char* path, const char* name, bool listedAsLink, int64_t* size);

// The size of the open source (POSIX: as its open found it); false when it
// cannot be taken.
bool heldSourceSize(const SourceFile& source, int64_t* size);

// True when the open source has this identity.  Where the system gives a
// file's volume only at a cost (Windows), the file's own number is compared
// first and the volume asked for only when that matches.
bool sourceHasIdentity(const SourceFile& source, const FileIdentity& identity);

// Reads up to count bytes from an open source at its current position, to
// its end, the number read in *done; entryFailed on a read error.
EntryOutcome readSource(SourceFile& source, void* buffer, size_t count, size_t* done);

// As readSource, but without waiting for the disk: entryBusy, nothing read,
// when the first bytes are not in memory yet (POSIX: the system begins
// reading them meanwhile); fewer than count when only those are, which
// readSource then reads on from.  Where the system cannot tell (Windows), one
// readSource, never entryBusy.
EntryOutcome readSourceWithoutWait(SourceFile& source, void* buffer, size_t count, size_t* done);

// What stands at the output's name, a link there not followed: nothing; a
// plain file, which may be deleted or emptied, or one that is read-only,
// which may only be deleted; or an entry that is left as it is (a folder, a
// device, a link, a file the system keeps: hidden or system).
enum class OutputNameHolds { nothing, plainFile, readOnlyFile, keptEntry };
OutputNameHolds outputNameHolds();

// How openOutput opens: made, exclusively (entryOther when something is
// there), or the existing one (entryGone when nothing is there).
enum class OutputOpening { made, existing };

// Opens the output in the folder opened by openOutputFolder, for reading
// and writing, never through a link (entryFailed), and held exclusively for
// as long as it is open (POSIX: an flock, taken without waiting; Windows:
// others may read it, never write, rename or delete it): entryBusy while
// another holds it.  Anything there but a regular file is entryOther.
EntryOutcome openOutput(OutputOpening how, OutputFile& output);

// The state of the open output; false when it cannot be taken.
bool heldOutputState(const OutputFile& output, OutputState* state);

// Writes count bytes at the output's position, every one whatever signal
// comes; false when they could not all be stored.
bool writeOutput(OutputFile& output, const void* bytes, size_t count);

// Cuts the output at size and goes on writing there; false when it could
// not be cut.
bool cutOutput(OutputFile& output, int64_t size);

// The number of names the open output has in the file system; 0 when it
// cannot be told.
unsigned outputLinkCount(const OutputFile& output);

// Where console lines go: the standard output the process was started with,
// or, for a test, a file in its place.  It is no object of its own: nothing
// closes it.
struct ConsoleStream {
    intptr_t held;
};

// A stream that takes nothing: every write to it fails (-1 is no descriptor
// and no handle).
constexpr ConsoleStream noConsoleStream = {-1};

// Readies the console once, at process start (Windows: standard output, or
// standard error when the output is no console, processes and wraps its
// lines; console input is taken raw), and gives the stream for the lines.
ConsoleStream setUpConsole();

// Writes count bytes to the stream; false when not all were written.  A
// write that would block waits until it can go on, except that once a stop
// is requested a write to anything but a regular file that cannot go on at
// once is dropped, and every later one with it, so that the console ends at
// that point and no line is ever glued to the part of another.
bool writeConsole(ConsoleStream stream, const void* bytes, size_t count);

// The command line in the form the program holds names in; see
// commandLineHeld.  Only the help test reads it on POSIX: the arguments
// themselves come whole from exactArguments.
const char* programCommandLine();

// While one lives, a request of any thread that fails (a drive not ready, a
// file that cannot be opened) fails without a box for the user (Windows;
// nothing happens elsewhere); the mode is restored at its end.
class QuietErrors {
public:
    QuietErrors();
    ~QuietErrors();
    QuietErrors(const QuietErrors&) = delete;
    QuietErrors& operator=(const QuietErrors&) = delete;

private:
    [[maybe_unused]] unsigned saved;
};

// The same for the requests of the thread that makes it alone.
class QuietThreadErrors {
public:
    QuietThreadErrors();
    ~QuietThreadErrors();
    QuietThreadErrors(const QuietThreadErrors&) = delete;
    QuietThreadErrors& operator=(const QuietThreadErrors&) = delete;

private:
    [[maybe_unused]] unsigned saved;
};

// Waits at least milliseconds (on POSIX a signal may end the wait sooner).
void sleepFor(unsigned milliseconds);

// Tells the processor that the thread spins in a short wait.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// Threads, locks and wake-ups are thin wrappers of the program's own over
// the system's: the Windows cross compiler with the win32 thread model has
// no std::thread or std::mutex, and the one with the posix thread model
// brings winpthreads along.
//
// A thread of the program's own.  One started on POSIX receives no
// asynchronous signal: they all go to the main thread.  A thread that ends
// its holder without being waited for runs on, let go.
class Thread {
public:
    Thread() = default;
    Thread(Thread&& other) noexcept { *this = static_cast<Thread&&>(other); }
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            letThreadGo(*this);
            held = other.held;
            other.held = 0;
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() { letThreadGo(*this); }
    bool isRunning() const { return held != 0; }

private:
    friend struct SystemAccess;
    intptr_t held = 0;
};

// Starts procedure(argument) on a new thread with a stack of stackSize
// bytes (0: the system's default); false when it cannot be started.
bool startThread(Thread& thread, void (*procedure)(void*), void* argument, size_t stackSize);
// Waits for the end of the thread, and lets it go.
void waitForThread(Thread& thread);

// A lock held by one thread at a time, and a wake-up that a thread waits for
// holding it.  Both are set up once and live as long as the process: they
// are never torn down.  Their storage is the system's object itself.
struct Lock {
    alignas(16) unsigned char storage[64];
};
struct Wakeup {
    alignas(16) unsigned char storage[64];
};
void setUpLock(Lock& lock);
void takeLock(Lock& lock);
void releaseLock(Lock& lock);
void setUpWakeup(Wakeup& wakeup);
// Releases the lock, waits for a wake (one may come without cause) and
// takes the lock again.
void waitForWakeup(Wakeup& wakeup, Lock& lock);
void wakeOne(Wakeup& wakeup);
void wakeAll(Wakeup& wakeup);

// Holds the lock for as long as it lives, or until it is let go; an
// exception that passes releases it.
class LockHeld {
public:
    explicit LockHeld(Lock& lock) : lock_(lock) { takeLock(lock_); }
    ~LockHeld() {
        if (held_)
            releaseLock(lock_);
    }
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;
    // Lets the lock go for a moment, and takes it again.
    void release() {
        releaseLock(lock_);
        held_ = false;
    }
    void retake() {
        takeLock(lock_);
        held_ = true;
    }

private:
    Lock& lock_;
    bool held_ = true;
};
