// Test helper: sends console lines to a temporary file for as long as a
// ConsoleCapture lives, so that a test can compare them byte for byte.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <sstream>

#include "platform/platform.h"
#include "text/text.h"

class ConsoleCapture {
public:
    ConsoleCapture() {
        char name[] = "/tmp/bodyskim_console_XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path_ = name;
        handle_ = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        saved_ = messageHandle;
        messageHandle = handle_;
    }

    ~ConsoleCapture() {
        messageHandle = saved_;
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
        unlink(path_.c_str());
    }

    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    // False when the capture file could not be opened.
    bool ready() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Everything written to the console since the capture began.
    Text text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

private:
    Text path_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE saved_ = INVALID_HANDLE_VALUE;
};

// The console bytes of the given lines, each followed by the line end.
inline Text consoleLines(std::initializer_list<Text> lines) {
    Text bytes;
    for (const Text& line : lines)
        bytes += line + consoleLineEnd;
    return bytes;
}
