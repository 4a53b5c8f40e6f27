#include "Wakeup.h"

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
int wakePipe[2] = {-1, -1}; // the self-pipe: a signal handler may write to it, nothing else
DispatcherSleep dispatcher = nullptr;
} // namespace

void PrepareSleeper() {
    if (wakePipe[0] >= 0 || ::pipe(wakePipe) != 0)
        return;
    for (int fd : wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
}

void WakeSleeper() {
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    }
}

void DrainWakeups() {
    char bytes[64];
    while (wakePipe[0] >= 0 && ::read(wakePipe[0], bytes, sizeof bytes) > 0) {
    }
}

void SetDispatcherSleep(DispatcherSleep sleep) {
    dispatcher = sleep;
}

void SleepUntilWoken(std::chrono::microseconds timeout) {
    // Rounded up, so that a sleep does not end just before a timer is due and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const int waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 3600 * 1000));
    if (dispatcher) {
        dispatcher(waitMs, wakePipe[0]);
        return;
    }
    pollfd fd{wakePipe[0], POLLIN, 0};
    if (::poll(&fd, 1, waitMs) > 0)
        DrainWakeups();
}
