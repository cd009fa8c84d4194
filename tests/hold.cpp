// Test helper for the Windows build: holds a file open, as a viewer or a
// writer would, while the program under test runs beside it.
//
//     hold <file> read|all|write|write-all
//
// read opens it for reading, sharing reading alone; all for reading,
// sharing everything; write for writing, sharing reading; write-all for
// writing, sharing everything (so that only the sharing of those who hold
// it already can refuse it).  Once the file is
// open, "held" and a line end go to standard output; the file stays open
// until standard input ends.  The exit code is 0, or 1 when the file could
// not be opened (with the system's error code on standard output).
#include <windows.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 3)
        return 1;
    DWORD access = GENERIC_READ, share = FILE_SHARE_READ;
    if (strcmp(argv[2], "all") == 0) {
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (strcmp(argv[2], "write") == 0) {
        access = GENERIC_WRITE;
    } else if (strcmp(argv[2], "write-all") == 0) {
        access = GENERIC_WRITE;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    } else if (strcmp(argv[2], "read") != 0) {
        return 1;
    }
    HANDLE file = CreateFileA(argv[1], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        printf("not held: %lu\n", GetLastError());
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    char byte;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got != 0) {
    }
    CloseHandle(file);
    return 0;
}
