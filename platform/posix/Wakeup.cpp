/*
 * A wake-up is a byte in a pipe, kept until drained, so one sent before the sleep still ends it.
 */
#include "Wakeup.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {
int wakePipe[2] = {-1, -1}; // the self-pipe: a signal handler may write to it, nothing else
} // namespace

void PrepareSleeper() {
    if (wakePipe[0] >= 0 || ::pipe(wakePipe) != 0)
        return;
    // Non-blocking, so a full pipe cannot stall WakeSleeper, nor an empty one DrainWakeups.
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

int WakeDescriptor() {
    return wakePipe[0];
}

void WaitForWakeup(int timeoutMs) {
    // poll skips a descriptor of -1, leaving a plain timed sleep.
    pollfd fd{wakePipe[0], POLLIN, 0};
    if (::poll(&fd, 1, timeoutMs) > 0)
        DrainWakeups();
}
