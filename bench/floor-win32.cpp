// The floor of bodyskim's work on Windows, for the Wine benchmark
// (bench/wine.py): lists a tree, opens and reads each file, and appends one
// record per file with an open, seek, write and close of its own, on one
// thread.  No body is looked for and nothing is checked: whatever bodyskim
// does beyond this is its own cost.
//
//     floor.exe <folder> <output>
#include <windows.h>

#include <string>
#include <vector>

namespace {

const DWORD readLimit = 4194304;
std::vector<char> buffer(readLimit + 1);

void appendRecord(const std::wstring& output, const char* bytes, DWORD size) {
    HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    DWORD done = 0;
    SetFilePointerEx(file, zero, nullptr, FILE_END);
    WriteFile(file, bytes, size, &done, nullptr);
    CloseHandle(file);
}

void readFile(const std::wstring& path, const std::wstring& output) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD done = 0;
    const BOOL read = ReadFile(file, buffer.data(), readLimit, &done, nullptr);
    CloseHandle(file);
    if (read && done > 0)
        appendRecord(output, buffer.data(), done);
}

void walk(const std::wstring& folder, const std::wstring& output) {
    std::vector<std::wstring> files, folders;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*.*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = entry.cFileName;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            files.push_back(folder + L"\\" + name);
        else if (name != L"." && name != L"..")
            folders.push_back(folder + L"\\" + name);
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    for (const std::wstring& file : files)
        readFile(file, output);
    for (const std::wstring& sub : folders)
        walk(sub, output);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    DeleteFileW(argv[2]);
    walk(argv[1], argv[2]);
    return 0;
}
