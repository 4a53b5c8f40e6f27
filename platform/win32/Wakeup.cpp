#include "Wakeup.h"

#include <windows.h>

namespace {
HANDLE wake = nullptr; // auto-reset event
} // namespace

void PrepareSleeper() {
    if (!wake)
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

void WakeSleeper() {
    if (wake)
        SetEvent(wake);
}

void DrainWakeups() {} // the event resets itself when a wait ends on it

int WakeDescriptor() {
    return -1;
}

void WaitForWakeup(int timeoutMs) {
    WaitForSingleObject(wake, static_cast<DWORD>(timeoutMs));
}
