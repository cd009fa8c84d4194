// Test helper for the Windows build: starts a program with exactly the
// command line held in a file, so that the program's command line shows
// those bytes unchanged (blanks in front of the program name, or a quoted
// program name with other bytes right behind it, which cmd does not pass on).
//
//     launch <program file> <file holding the command line>
//
// The program gets this process's standard handles as explicit start-up
// handles.  The result is the program's exit code, or 254 when it could not
// be started.
#include <windows.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3)
        return 254;
    std::string line;
    FILE* file = fopen(argv[2], "rb");
    if (file == nullptr)
        return 254;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        line.append(chunk, got);
    fclose(file);

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    if (!CreateProcessA(argv[1], &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        return 254;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 254;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
