// The program's platform operations over POSIX.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "platform/platform.h"

const char pathSeparator[] = "/";
const char consoleLineEnd[] = "\n";
const bool drivesInPaths = false;
const bool wildcardsRefused = false;
const bool opensExcludeEachOther = false;

namespace {

// Set once a console write was dropped after a stop was requested: every
// later one is dropped too, so that the console ends at that point and no
// line is ever glued to the part of another.
bool consoleCut = false;

// The folder of the output file, open for the whole run, and the output's
// name in it.
int outputFolder = -1;
std::string outputName;
// The output's name as the user gave it, for the check at the end of the
// run that it still leads to the run's own file.
std::string outputTyped;
// The spare descriptor (takeSpareDescriptor), -1 when none is held.
int spareDescriptor = -1;

std::string commandLine;
std::vector<std::string> arguments;

// Set by the handler of SIGINT, SIGTERM and SIGHUP; lock-free, so that it may be set
// in a signal handler and read on any thread.
std::atomic<bool> stopSignalled(false);
static_assert(ATOMIC_BOOL_LOCK_FREE == 2, "the stop flag must be lock-free");

extern "C" void noteStop(int) {
    stopSignalled = true;
}

// A folder opened on the way to a long path; AT_FDCWD stands for the current
// directory and needs no closing.
void release(int folder) {
    if (folder >= 0)
        close(folder);
}

// The system refuses a path of PATH_MAX bytes or more as a whole, so such a
// path is reached in pieces: each piece, up to a separator and short enough,
// is opened as a folder relative to the one before (links followed, as the
// system itself would), and *rest is left with the part behind the last
// piece.  The result is the folder to which *rest is relative (AT_FDCWD for a
// short path, which is used as it stands), or -1 when a folder on the way
// cannot be opened.
int reachFolder(const char* path, const char** rest) {
    *rest = path;
    int folder = AT_FDCWD;
    while (strlen(*rest) >= PATH_MAX) {
        const char* cut = *rest + PATH_MAX - 1;
        while (cut > *rest && *cut != '/')
            --cut;
        if (cut == *rest) {
            release(folder);
            errno = ENAMETOOLONG;
            return -1;
        }
        // Copied without an allocation, which could fail with folder open.
        char piece[PATH_MAX];
        memcpy(piece, *rest, cut - *rest);
        piece[cut - *rest] = '\0';
        int next;
        do
            next = openat(folder, piece, O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (next < 0 && errno == EINTR);
        release(folder);
        if (next < 0)
            return -1;
        folder = next;
        while (*cut == '/')
            ++cut;
        // A path that ends in separators names the last folder reached.
        *rest = *cut != '\0' ? cut : ".";
    }
    return folder;
}

// stat or lstat of a path of any length; false when it fails.
bool statusAt(const char* path, struct stat* status, bool followLink) {
    const char* rest;
    int folder = reachFolder(path, &rest);
    if (folder == -1)
        return false;
    bool known = fstatat(folder, rest, status, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    release(folder);
    return known;
}

// Waits until fd can take more bytes; false when the wait was cut short by
// a signal or failed.
bool waitForRoom(int fd) {
    struct pollfd wanted = {fd, POLLOUT, 0};
    return poll(&wanted, 1, -1) >= 0;
}

// True when fd cannot take a byte at this moment.
bool wouldBlock(int fd) {
    struct pollfd wanted = {fd, POLLOUT, 0};
    return poll(&wanted, 1, 0) != 1 || (wanted.revents & POLLOUT) == 0;
}

}  // namespace

bool platformStart(int argc, char** argv) {
    // One malloc arena for every thread: each further arena reserves tens of
    // MiB of address space, which a memory limit would refuse the readers.
    mallopt(M_ARENA_MAX, 1);
    // A console line written to a closed pipe is lost, as any failed write;
    // it must not end the run.  A write past the file size limit fails like
    // one to a full disk, and its record is cut back and reported.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    // SIGINT, SIGTERM and SIGHUP (a closed terminal) are only noted, and the
    // run stops between records.
    // Without SA_RESTART, so that a console write stuck in a full pipe comes
    // back.  A signal ignored at start (a background job's SIGINT) stays so.
    for (int stop : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action = {};
        if (sigaction(stop, nullptr, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        action = {};
        action.sa_handler = noteStop;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(stop, &action, nullptr);
    }
    // Standard handles that were closed are opened on /dev/null, so that no
    // file the program opens later takes their place and receives messages.
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF && open("/dev/null", O_RDWR) != fd)
            return false;
    // The arguments as they came, and for the help test the command line:
    // the program name in quotes, then each argument after one blank, quoted
    // when it is empty or holds a blank.
    for (int i = 1; i < argc; ++i)
        arguments.push_back(argv[i]);
    std::string name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    commandLine = "\"";
    for (char c : name)
        if (c != '"')
            commandLine += c;
    commandLine += '"';
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool quoted = argument.empty() || argument.find(' ') != std::string::npos;
        commandLine += ' ';
        if (quoted)
            commandLine += '"';
        commandLine += argument;
        if (quoted)
            commandLine += '"';
    }
    return true;
}

bool exactArguments(std::vector<std::string>& passed) {
    passed = arguments;
    return true;
}

bool stopRequested() {
    return stopSignalled;
}

unsigned processorCount() {
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return CPU_COUNT(&allowed);
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

bool pathIdentity(const char* path, FileIdentity* identity) {
    struct stat status;
    if (!statusAt(path, &status, true))
        return false;
    identity->volume = status.st_dev;
    identity->index = status.st_ino;
    return true;
}

size_t literalPrefixLength(const char*) {
    return 0;
}

bool commandLineHeld() {
    return true;
}

void fixPathRoots(const char*, const char*) {}

bool sourceIdentity(const char* path, FileIdentity* identity) {
    return pathIdentity(path, identity);
}

namespace {

// What a failed open's errno says.
EntryOutcome openFailure(int error) {
    switch (error) {
    case ENOENT:
        return entryGone;
    case EMFILE:
    case ENFILE:
        return entryTooMany;
    case EWOULDBLOCK:  // a lease held by another process, not yet broken
        return entryBusy;
    }
    return entryFailed;
}

int openRetried(int folder, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do
        fd = openat(folder, name, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

EntryOutcome openOutputFolder(const char* outputFileName) {
    if (outputFolder >= 0)
        close(outputFolder);
    outputFolder = -1;
    outputTyped = outputFileName;
    std::string folder = outputFileName;
    const size_t slash = folder.rfind('/');
    outputName = slash == std::string::npos ? folder : folder.substr(slash + 1);
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash + 1);
    if (outputName.empty() || outputName.find('\0') != std::string::npos)
        return entryFailed;
    const char* rest;
    int parent = reachFolder(folder.c_str(), &rest);
    if (parent == -1)
        return entryFailed;
    // A folder that may be written but not listed is opened too.
    outputFolder = openRetried(parent, rest, O_PATH | O_DIRECTORY | O_CLOEXEC);
    release(parent);
    return outputFolder >= 0 ? entryDone : entryFailed;
}

bool deleteOutput() {
    struct stat status;
    return outputFolder >= 0 &&
           fstatat(outputFolder, outputName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISREG(status.st_mode) && unlinkat(outputFolder, outputName.c_str(), 0) == 0;
}

bool outputFolderIdentity(FileIdentity* identity) {
    struct stat status;
    if (outputFolder < 0 || fstat(outputFolder, &status) != 0)
        return false;
    identity->volume = status.st_dev;
    identity->index = status.st_ino;
    return true;
}

namespace {

void fillOutputState(const struct stat& status, OutputState* state) {
    state->identity.volume = status.st_dev;
    state->identity.index = status.st_ino;
    state->size = status.st_size;
    state->changed = static_cast<int64_t>(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
}

}  // namespace

bool namedOutputState(bool asTyped, OutputState* state) {
    struct stat status;
    bool known;
    if (asTyped) {
        known = !outputTyped.empty() && statusAt(outputTyped.c_str(), &status, false);
    } else {
        int result;
        do
            result = outputFolder >= 0
                         ? fstatat(outputFolder, outputName.c_str(), &status, AT_SYMLINK_NOFOLLOW)
                         : -1;
        while (result != 0 && errno == EINTR);
        known = result == 0;
    }
    if (!known || !S_ISREG(status.st_mode))
        return false;
    fillOutputState(status, state);
    return true;
}

bool takeSpareDescriptor() {
    giveUpSpareDescriptor();
    // A duplicate of the output's folder, an O_PATH descriptor, which holds
    // nothing open.
    if (outputFolder >= 0)
        spareDescriptor = fcntl(outputFolder, F_DUPFD_CLOEXEC, 0);
    return spareDescriptor >= 0;
}

void giveUpSpareDescriptor() {
    if (spareDescriptor >= 0)
        close(spareDescriptor);
    spareDescriptor = -1;
}

void openFileLimit(unsigned* limit, unsigned* inUse) {
    *limit = *inUse = 0;
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return;
    const unsigned most = files.rlim_cur > 1u << 20 ? 1u << 20 : static_cast<unsigned>(files.rlim_cur);
    unsigned used = 0;
    if (DIR* open = opendir("/proc/self/fd")) {
        // Less the listing's own descriptor, and "." and "..".
        while (readdir(open) != nullptr)
            ++used;
        closedir(open);
        used = used >= 3 ? used - 3 : 0;
    } else {
        for (unsigned fd = 0; fd < most && fd < 4096; ++fd)
            used += fcntl(static_cast<int>(fd), F_GETFD) >= 0;
    }
    *limit = most;
    *inUse = used;
}

// ---------------------------------------------------------------------------
// The program's own vocabulary.  An open folder holds its descriptor and,
// once listed, the listing made on it; a listing borrows its folder's; a
// source holds its descriptor with the status its open took, which is what
// the program reads by: its size and identity as they were when it was
// opened.  Descriptors are kept one more than their number, so that 0
// stands for none.

struct SystemAccess {
    template <class Object>
    static intptr_t& held(Object& object) {
        return object.held;
    }
    template <class Object>
    static intptr_t held(const Object& object) {
        return object.held;
    }
    static intptr_t& listing(Folder& folder) { return folder.listing; }
    static bool& identityKnown(Folder& folder) { return folder.identityKnown; }
    static FileIdentity& identity(Folder& folder) { return folder.identity; }
    static const Folder& constant(const Folder& folder) { return folder; }
    static bool folderIdentity(const Folder& folder, FileIdentity* identity) {
        if (!folder.identityKnown)
            return false;
        *identity = folder.identity;
        return true;
    }
    static int64_t& size(SourceFile& source) { return source.size; }
    static int64_t size(const SourceFile& source) { return source.size; }
    static FileIdentity& identity(SourceFile& source) { return source.identity; }
    static const FileIdentity& identity(const SourceFile& source) { return source.identity; }
};

static_assert(sizeof(pthread_mutex_t) <= sizeof(Lock) && alignof(pthread_mutex_t) <= alignof(Lock),
              "a lock holds the system's");
static_assert(sizeof(pthread_cond_t) <= sizeof(Wakeup) && alignof(pthread_cond_t) <= alignof(Wakeup),
              "a wake-up holds the system's");
static_assert(sizeof(pthread_t) <= sizeof(intptr_t), "a thread is held by its number");

namespace {

template <class Object>
int descriptor(const Object& object) {
    return static_cast<int>(SystemAccess::held(object)) - 1;
}

template <class Object>
void holdDescriptor(Object& object, int fd) {
    SystemAccess::held(object) = fd + 1;
}

FileIdentity identityOf(const struct stat& status) {
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

DIR* listingOf(Listing& listing) {
    return reinterpret_cast<DIR*>(SystemAccess::held(listing));
}

// The next entry of a listing other than the ones whose name does not fit;
// false at the end or on an error (errno tells which: 0 at the end).
bool nextListed(DIR* listing, ListedEntry* entry) {
    for (;;) {
        errno = 0;
        struct dirent* found = readdir(listing);
        if (found == nullptr)
            return false;
        const size_t length = strlen(found->d_name);
        if (length >= sizeof entry->name)
            continue;
        memcpy(entry->name, found->d_name, length + 1);
        entry->nameHeld = true;
        entry->nameForeign = false;
        entry->identityKnown = false;
        unsigned char type = found->d_type;
        struct stat status;
        if (type == DT_UNKNOWN && fstatat(dirfd(listing), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
            type = S_ISLNK(status.st_mode) ? DT_LNK : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
            // A folder's identity is the one just taken: a second query could
            // meet a link put in its place meanwhile.
            if (type == DT_DIR) {
                entry->identity = identityOf(status);
                entry->identityKnown = true;
            }
        } else if (type == DT_DIR) {
            // Taken without following a link: a folder swapped for one after
            // the listing keeps the identity of what the listing showed (the
            // link itself then), which no folder reached through the link
            // has.  The identity from d_ino would name, at a mount point,
            // the folder underneath.
            entry->identityKnown = fstatat(dirfd(listing), found->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (entry->identityKnown)
                entry->identity = identityOf(status);
        }
        entry->isLink = type == DT_LNK;
        if (type == DT_LNK || type == DT_UNKNOWN) {
            // Links count as what they lead to; a broken link is a file.
            if (fstatat(dirfd(listing), found->d_name, &status, 0) == 0) {
                type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_FIFO;
                entry->identityKnown = type == DT_DIR;
                entry->identity = identityOf(status);
            } else {
                type = DT_REG;
            }
        }
        entry->kind = type == DT_DIR   ? EntryKind::folder
                      : type == DT_REG ? EntryKind::file
                                       : EntryKind::special;
        return true;
    }
}

}  // namespace

EntryOutcome openFolder(const char* path, const FileIdentity* listed, Folder& folder, const Folder* parent,
                        size_t nameAt) {
    closeFolder(folder);
    if (*path == '\0')
        return entryFailed;
    const int parentFd = parent != nullptr ? descriptor(*parent) : -1;
    const char* rest = path + nameAt;
    int reached = parentFd;
    if (parentFd < 0) {
        reached = reachFolder(path, &rest);
        if (reached == -1)
            return errno == ENOTDIR ? entryGone : openFailure(errno);
    }
    const int fd = openRetried(reached, rest, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    if (parentFd < 0)
        release(reached);
    if (fd < 0)
        return error == ENOTDIR ? entryGone : openFailure(error);
    struct stat status;
    if (fstat(fd, &status) != 0) {
        close(fd);
        return entryFailed;
    }
    if (listed != nullptr && !(*listed == identityOf(status))) {
        close(fd);
        return entryOther;
    }
    holdDescriptor(folder, fd);
    SystemAccess::identity(folder) = identityOf(status);
    SystemAccess::identityKnown(folder) = true;
    return entryDone;
}

void closeFolder(Folder& folder) {
    if (DIR* listing = reinterpret_cast<DIR*>(SystemAccess::listing(folder)))
        closedir(listing);
    else if (descriptor(folder) >= 0)
        close(descriptor(folder));
    SystemAccess::held(folder) = 0;
    SystemAccess::listing(folder) = 0;
    SystemAccess::identityKnown(folder) = false;
}

void primeFolder(const char* path, const FileIdentity* listed) {
    Folder folder;
    if (openFolder(path, listed, folder) != entryDone)
        return;
    char entries[16384];
    ssize_t got;
    do
        got = getdents64(descriptor(folder), entries, sizeof entries);
    while (got > 0 || (got < 0 && errno == EINTR));
}

bool folderIdentity(const Folder& folder, FileIdentity* identity) {
    return SystemAccess::folderIdentity(folder, identity);
}

EntryOutcome listFirst(Folder& folder, const char*, Listing& listing, ListedEntry* entry) {
    closeListing(listing);
    if (descriptor(folder) < 0)
        return entryFailed;
    // Listed on the folder's own descriptor (which the listing then holds):
    // no descriptor more, and no search right needed, which a folder that
    // may be read but not entered lacks.
    DIR* open = reinterpret_cast<DIR*>(SystemAccess::listing(folder));
    if (open == nullptr) {
        open = fdopendir(descriptor(folder));
        if (open == nullptr)
            return entryFailed;
        SystemAccess::listing(folder) = reinterpret_cast<intptr_t>(open);
    } else {
        rewinddir(open);
    }
    if (!nextListed(open, entry))
        return errno == 0 ? entryGone : entryFailed;
    SystemAccess::held(listing) = reinterpret_cast<intptr_t>(open);
    return entryDone;
}

EntryOutcome listNext(Listing& listing, ListedEntry* entry) {
    DIR* open = listingOf(listing);
    if (open == nullptr)
        return entryFailed;
    if (nextListed(open, entry))
        return entryDone;
    return errno == 0 ? entryGone : entryFailed;
}

// The folder's listing is its folder's, and closed with it.
void closeListing(Listing& listing) {
    SystemAccess::held(listing) = 0;
}

EntryOutcome openSource(const Folder* folder, const char* path, const char* name, bool listedAsLink,
                        SourceFile& source) {
    closeSource(source);
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (listedAsLink ? 0 : O_NOFOLLOW);
    int fd;
    int error;
    const int at = folder != nullptr ? descriptor(*folder) : -1;
    if (at >= 0 && *name != '\0') {
        fd = openRetried(at, name, flags);
        error = errno;
    } else {
        const char* rest;
        const int parent = reachFolder(path, &rest);
        if (parent == -1)
            return errno == ENOTDIR ? entryGone : openFailure(errno);
        fd = openRetried(parent, rest, flags);
        error = errno;
        release(parent);
    }
    if (fd < 0)
        // A link put in place of a listed file (ELOOP) is a failure to
        // report, as is any refusal; only an entry that is gone is not.
        return error == ENOTDIR ? entryGone : error == ENXIO ? entryOther : openFailure(error);
    struct stat status;
    const bool taken = fstat(fd, &status) == 0;
    if (!taken || !S_ISREG(status.st_mode)) {
        close(fd);
        return taken ? entryOther : entryFailed;
    }
    holdDescriptor(source, fd);
    SystemAccess::size(source) = status.st_size;
    SystemAccess::identity(source) = identityOf(status);
    return entryDone;
}

bool sourceSize(const Folder* folder, const char* path, const char* name, bool listedAsLink, int64_t* size) {
    struct stat status;
    const int flags = listedAsLink ? 0 : AT_SYMLINK_NOFOLLOW;
    const int at = folder != nullptr ? descriptor(*folder) : -1;
    const bool byName = at >= 0 && *name != '\0';
    int result;
    do
        result = fstatat(byName ? at : AT_FDCWD, byName ? name : path, &status, flags);
    while (result != 0 && errno == EINTR);
    if (result != 0 || !S_ISREG(status.st_mode))
        return false;
    *size = status.st_size;
    return true;
}

bool heldSourceSize(const SourceFile& source, int64_t* size) {
    if (descriptor(source) < 0)
        return false;
    *size = SystemAccess::size(source);
    return true;
}

bool sourceHasIdentity(const SourceFile& source, const FileIdentity& identity) {
    return descriptor(source) >= 0 && SystemAccess::identity(source) == identity;
}

EntryOutcome readSource(SourceFile& source, void* buffer, size_t count, size_t* done) {
    *done = 0;
    const int fd = descriptor(source);
    if (fd < 0)
        return entryFailed;
    char* into = static_cast<char*>(buffer);
    while (*done < count) {
        const ssize_t got = read(fd, into + *done, count - *done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return entryFailed;
        if (got == 0)
            break;
        *done += static_cast<size_t>(got);
    }
    return entryDone;
}

namespace {

// Set once the system has refused a read without waiting (a kernel or a file
// system without it): plain reads from then on.
std::atomic<bool> noWaitRefused(false);

}  // namespace

EntryOutcome readSourceWithoutWait(SourceFile& source, void* buffer, size_t count, size_t* done) {
    *done = 0;
    const int fd = descriptor(source);
    if (fd < 0)
        return entryFailed;
    if (!noWaitRefused.load(std::memory_order_relaxed)) {
        struct iovec piece = {buffer, count};
        ssize_t got;
        do
            got = preadv2(fd, &piece, 1, -1, RWF_NOWAIT);
        while (got < 0 && errno == EINTR);
        if (got >= 0) {
            *done = static_cast<size_t>(got);
            return entryDone;
        }
        if (errno == EAGAIN)
            return entryBusy;
        if (errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL)
            return entryFailed;
        noWaitRefused.store(true, std::memory_order_relaxed);
    }
    return readSource(source, buffer, count, done);
}

void closeSource(SourceFile& source) {
    if (descriptor(source) >= 0)
        close(descriptor(source));
    SystemAccess::held(source) = 0;
}

OutputNameHolds outputNameHolds() {
    struct stat status;
    if (outputFolder < 0 || fstatat(outputFolder, outputName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return OutputNameHolds::nothing;
    return S_ISREG(status.st_mode) ? OutputNameHolds::plainFile : OutputNameHolds::keptEntry;
}

EntryOutcome openOutput(OutputOpening how, OutputFile& output) {
    closeOutput(output);
    if (outputFolder < 0)
        return entryFailed;
    int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (how == OutputOpening::made)
        flags |= O_CREAT | O_EXCL;
    const int fd = openRetried(outputFolder, outputName.c_str(), flags, 0666);
    const int error = errno;
    if (fd < 0) {
        // A link, a folder or anything else where the output was: another
        // entry than the run's own file.
        if (error == EEXIST || error == ELOOP || error == EISDIR || error == ENXIO)
            return entryOther;
        return openFailure(error);
    }
    struct stat status;
    EntryOutcome outcome = fstat(fd, &status) != 0   ? entryFailed
                           : S_ISREG(status.st_mode) ? entryDone
                                                     : entryOther;
    // The lock, held for the whole run, keeps another run from emptying the
    // output under this one (a run empties an old output it cannot delete).
    // Only a lock held elsewhere fails the open: on a file system without
    // locks the file is written unlocked.
    if (outcome == entryDone) {
        int locked;
        do
            locked = flock(fd, LOCK_EX | LOCK_NB);
        while (locked != 0 && errno == EINTR);
        if (locked != 0 && errno == EWOULDBLOCK)
            outcome = entryBusy;
    }
    if (outcome != entryDone) {
        close(fd);
        return outcome;
    }
    holdDescriptor(output, fd);
    return entryDone;
}

bool heldOutputState(const OutputFile& output, OutputState* state) {
    struct stat status;
    if (descriptor(output) < 0 || fstat(descriptor(output), &status) != 0)
        return false;
    fillOutputState(status, state);
    return true;
}

// Writes count bytes at from to fd whole: asked again after an interruption,
// and after a wait for room where fd was left non-blocking (standard output,
// by the parent).  With console, a stop requested drops the lines that would
// have to wait: the user asked the program to end, and a full pipe must not
// keep it from ending (a capture file is always written whole).
static bool writeWhole(int fd, const char* from, size_t count, bool console) {
    size_t done = 0;
    while (done < count) {
        if (console && stopRequested()) {
            struct stat status;
            if ((fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) && (consoleCut || wouldBlock(fd))) {
                consoleCut = true;
                return false;
            }
        }
        const ssize_t put = write(fd, from + done, count - done);
        if (put > 0) {
            done += static_cast<size_t>(put);
            continue;
        }
        const int error = put < 0 ? errno : 0;
        if (error == EAGAIN || error == EWOULDBLOCK)
            waitForRoom(fd);
        else if (error != EINTR)
            return false;
    }
    return true;
}

bool writeOutput(OutputFile& output, const void* bytes, size_t count) {
    const int fd = descriptor(output);
    if (fd < 0)
        return false;
    return writeWhole(fd, static_cast<const char*>(bytes), count, false);
}

bool cutOutput(OutputFile& output, int64_t size) {
    const int fd = descriptor(output);
    return fd >= 0 && lseek(fd, size, SEEK_SET) == size && ftruncate(fd, size) == 0;
}

unsigned outputLinkCount(const OutputFile& output) {
    struct stat status;
    if (descriptor(output) < 0 || fstat(descriptor(output), &status) != 0)
        return 0;
    return static_cast<unsigned>(status.st_nlink);
}

bool closeOutput(OutputFile& output) {
    const int fd = descriptor(output);
    SystemAccess::held(output) = 0;
    if (fd < 0)
        return true;
    return close(fd) == 0 || errno == EINTR;
}

ConsoleStream setUpConsole() {
    // There are no console modes here: a terminal is left as it was found.
    return ConsoleStream{1};
}

bool writeConsole(ConsoleStream stream, const void* bytes, size_t count) {
    return writeWhole(static_cast<int>(stream.held), static_cast<const char*>(bytes), count, true);
}

const char* programCommandLine() {
    return commandLine.c_str();
}

// There are no error boxes here.
QuietErrors::QuietErrors() : saved(0) {}
QuietErrors::~QuietErrors() {}
QuietThreadErrors::QuietThreadErrors() : saved(0) {}
QuietThreadErrors::~QuietThreadErrors() {}

void sleepFor(unsigned milliseconds) {
    struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                            static_cast<long>(milliseconds % 1000) * 1000000L};
    nanosleep(&wait, nullptr);
}

namespace {

struct ThreadLaunch {
    void (*procedure)(void*);
    void* argument;
};

void* launchThread(void* given) {
    const ThreadLaunch launch = *static_cast<ThreadLaunch*>(given);
    free(given);
    launch.procedure(launch.argument);
    return nullptr;
}

}  // namespace

bool startThread(Thread& thread, void (*procedure)(void*), void* argument, size_t stackSize) {
    letThreadGo(thread);
    // Made with malloc: the thread frees it, and no operator new of a test
    // program's own is paired with the system's free there.
    ThreadLaunch* launch = static_cast<ThreadLaunch*>(malloc(sizeof(ThreadLaunch)));
    if (launch == nullptr)
        return false;
    *launch = ThreadLaunch{procedure, argument};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0)
        pthread_attr_setstacksize(&attributes, stackSize);
    // The new thread starts with every signal blocked, and keeps them so.
    sigset_t every, previous;
    sigfillset(&every);
    pthread_sigmask(SIG_SETMASK, &every, &previous);
    pthread_t started;
    const int failed = pthread_create(&started, &attributes, launchThread, launch);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        free(launch);
        return false;
    }
    SystemAccess::held(thread) = static_cast<intptr_t>(started);
    return true;
}

void waitForThread(Thread& thread) {
    if (SystemAccess::held(thread) != 0)
        pthread_join(static_cast<pthread_t>(SystemAccess::held(thread)), nullptr);
    SystemAccess::held(thread) = 0;
}

void letThreadGo(Thread& thread) {
    if (SystemAccess::held(thread) != 0)
        pthread_detach(static_cast<pthread_t>(SystemAccess::held(thread)));
    SystemAccess::held(thread) = 0;
}

namespace {

pthread_mutex_t* mutexOf(Lock& lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock.storage);
}

pthread_cond_t* conditionOf(Wakeup& wakeup) {
    return reinterpret_cast<pthread_cond_t*>(wakeup.storage);
}

}  // namespace

void setUpLock(Lock& lock) {
    // Held for a few instructions at a time: a thread that finds it taken
    // spins a little before it sleeps, as a Windows critical section does.
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(mutexOf(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void takeLock(Lock& lock) {
    pthread_mutex_lock(mutexOf(lock));
}

void releaseLock(Lock& lock) {
    pthread_mutex_unlock(mutexOf(lock));
}

void setUpWakeup(Wakeup& wakeup) {
    pthread_cond_init(conditionOf(wakeup), nullptr);
}

void waitForWakeup(Wakeup& wakeup, Lock& lock) {
    pthread_cond_wait(conditionOf(wakeup), mutexOf(lock));
}

void wakeOne(Wakeup& wakeup) {
    pthread_cond_signal(conditionOf(wakeup));
}

void wakeAll(Wakeup& wakeup) {
    pthread_cond_broadcast(conditionOf(wakeup));
}
