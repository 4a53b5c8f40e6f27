#include "Wakeup.h"

#include <algorithm>

#include <windows.h>

namespace {
HANDLE wake = nullptr; // auto-reset event
DispatcherSleep dispatcher = nullptr;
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

void SetDispatcherSleep(DispatcherSleep sleep) {
    dispatcher = sleep;
}

void SleepUntilWoken(std::chrono::microseconds timeout) {
    // Rounded up, so that a sleep does not end just before a timer is due and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const int waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 3600 * 1000));
    if (dispatcher) {
        dispatcher(waitMs, -1);
        return;
    }
    WaitForSingleObject(wake, static_cast<DWORD>(waitMs));
}
