#include "Terminal.h"

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

bool StdoutIsTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool EnableLineRedraw() {
    return StdoutIsTerminal();
}

bool WriteStandard(bool error, const std::string &text) {
    const int fd = error ? STDERR_FILENO : STDOUT_FILENO;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

int TerminalColumns() {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

std::vector<std::string> CommandLine(int argc, char **argv) {
    return {argv, argv + argc};
}

void PrepareConsoleProgram() {}

namespace {
void (*onInterrupt)() = nullptr;
void (*onEnd)() = nullptr;

void OnSignal(int) {
    onInterrupt();
}

void OnEndSignal(int) {
    onEnd();
}
} // namespace

unsigned EndGraceMs() {
    return 0;
}

void CatchStops(void (*interrupt)(), void (*end)()) {
    onInterrupt = interrupt;
    onEnd = end;
    std::signal(SIGINT, OnSignal);
    // The terminal closed, or the system ends the program: the update is stopped and recorded, as at
    // Ctrl-C.
    std::signal(SIGTERM, OnEndSignal);
    std::signal(SIGHUP, OnEndSignal);
    // Output that goes away (a reader such as grep -m1 that is done) is a failed write, never the end of
    // an update part-way; a file-size limit reached by the record or the settings is an error of that
    // write, not the end of every board in flight.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}
