// GoogleTest's porting hook, used by the Windows build of the unit tests only.
//
// The cross compiler's default thread model has no std::mutex or
// std::condition_variable, which GoogleTest's own Notification is made of; it
// is made of a Win32 event here instead.  Only GoogleTest's thread helpers use
// it; the tests themselves run on one thread.
#pragma once

#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

// Set once by Notify; WaitForNotification returns once it has been set.
class Notification {
public:
    Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { CloseHandle(event_); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing
