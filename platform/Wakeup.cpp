// What both systems share of the sleep: its length in whole milliseconds, and the dispatcher that may
// take it over.
#include "Wakeup.h"

#include <algorithm>

namespace {
DispatcherSleep dispatcher = nullptr;
} // namespace

void SetDispatcherSleep(DispatcherSleep sleep) {
    dispatcher = sleep;
}

void SleepUntilWoken(std::chrono::microseconds timeout) {
    // Rounded up, so that a sleep does not end just before a timer is due and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const int waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 3600 * 1000));
    if (dispatcher)
        dispatcher(waitMs, WakeDescriptor());
    else
        WaitForWakeup(waitMs);
}
