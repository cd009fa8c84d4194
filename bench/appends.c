/* The appends of a run alone, as bodyskim makes them: per record an open of
 * the output relative to its folder (never through a link), a status query,
 * an exclusive lock, a seek to the end, one write and a close; the old
 * output removed first.  What the walk's own work costs at least, whatever
 * the readers do:
 *
 *     cc -O2 -o /tmp/appends bench/appends.c && /tmp/appends DIR COUNT SIZE
 *
 * (20,000 records of 11,000 bytes are the pages20k tree's.) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    const int count = atoi(argv[2]);
    const int size = atoi(argv[3]);
    char* record = malloc(size);
    memset(record, 'x', size);
    int folder = open(argv[1], O_PATH | O_DIRECTORY);
    if (folder < 0)
        return 1;
    unlinkat(folder, "appends.tsv", 0);
    for (int i = 0; i < count; ++i) {
        int fd = openat(folder, "appends.tsv", O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
            lseek(fd, 0, SEEK_END) < 0 || write(fd, record, size) != size)
            return 1;
        close(fd);
    }
    return 0;
}
