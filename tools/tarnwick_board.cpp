// tarnwick-board: the emulated board on a pseudo-terminal, for trying the program without hardware
// and for the end-to-end tests. Plain POSIX; no Qt.
#include "BoardEmulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

const char Usage[] = R"(Usage: tarnwick-board [options]

Emulates the accelerometer board's bootloader on a pseudo-terminal. Prints the terminal's path
alone on the first line of standard output, then serves until it gets SIGTERM or SIGINT.
Clients may close and reopen the terminal as often as they like.

Options:
  --log FILE           write a transcript: one line per chunk received (RX) or sent (TX),
                       with the time in seconds since start, to the millisecond
  --dump FILE          write the emulated flash (raw, whole size) to FILE when stopping
  --page-words N       page size in 16-bit words (default 32)
  --flash-kb N         flash size in KiB (default 8)
  --char-timeout MS    gap after which a page frame counts as short and gets E4 (default 20)

Faults (each may be used alone; pages are counted from 0, as in the frame):
  --test-answer HEX    answer the link test with these bytes, e.g. "B7 00 00" or "B7 01 12 34 FE";
                       "none" for no answer
  --boot-answer HEX    answer the start of the bootloader (0xBB) with these bytes; "none" for no answer
  --page-answer K=HEX  answer the frame of page K with these bytes (the page is still written when
                       good), e.g. 3=E2 or 0=AA00; K=none for no answer; may be repeated
  --delay MS           send every answer MS milliseconds later
  --byte-by-byte       send answers one byte at a time, 1 ms apart
  --byte-gap MS        with --byte-by-byte: the gap between bytes (default 1)
  --drop-at-page K     drop the connection when the frame of page K arrives: the terminal is
                       closed, the flash dumped, and the program ends
  --help               show this text
  --version            print the program's name and version

Answers: link test B7 00 <page words> <flash KiB> <sum>; start bootloader BB; page frame AA,
E2 (checksum), E4 (short frame), EE (page outside the flash); start application: none.
)";

int signalPipe[2] = {-1, -1};

void OnSignal(int) {
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

std::int64_t MonotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool ParseHex(const std::string &text, std::vector<std::uint8_t> *bytes) {
    bytes->clear();
    if (text == "none")
        return true;
    std::string digits;
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ' ' && c != ',' && c != ':')
            return false;
    }
    if (digits.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

bool ParseNumber(const std::string &text, long minimum, long maximum, long *value) {
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < minimum || v > maximum)
        return false;
    *value = v;
    return true;
}

class Transcript {
public:
    bool Open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "w");
        return file_ != nullptr;
    }
    ~Transcript() {
        if (file_)
            std::fclose(file_);
    }
    void Line(std::int64_t ms, const char *what, const std::string &text) {
        if (!file_)
            return;
        std::fprintf(file_, "%5lld.%03lld %s %s\n", static_cast<long long>(ms / 1000),
                     static_cast<long long>(ms % 1000), what, text.c_str());
        std::fflush(file_);
    }
    void Bytes(std::int64_t ms, const char *what, const std::uint8_t *bytes, std::size_t n) {
        std::string text;
        char hex[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
            text += hex;
        }
        Line(ms, what, text);
    }

private:
    std::FILE *file_ = nullptr;
};

bool Dump(const std::string &path, const std::vector<std::uint8_t> &flash) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
    return bool(out);
}

} // namespace

int main(int argc, char **argv) {
    BoardConfig config;
    std::string logPath, dumpPath;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](std::string *out) {
            if (i + 1 >= argc) {
                std::cerr << "tarnwick-board: " << arg << " needs a value\n";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // A fixed answer given as hexadecimal bytes ("none" for no answer).
        auto answer = [&](std::optional<std::vector<std::uint8_t>> *out) {
            std::string text;
            std::vector<std::uint8_t> bytes;
            if (!value(&text))
                return false;
            if (!ParseHex(text, &bytes)) {
                std::cerr << "tarnwick-board: " << arg << ": not hexadecimal bytes: " << text << "\n";
                return false;
            }
            *out = bytes;
            return true;
        };
        auto number = [&](long minimum, long maximum, long *out) {
            std::string text;
            if (!value(&text))
                return false;
            if (!ParseNumber(text, minimum, maximum, out)) {
                std::cerr << "tarnwick-board: " << arg << ": not a number from " << minimum << " to "
                          << maximum << ": " << text << "\n";
                return false;
            }
            return true;
        };
        long n = 0;
        std::string text;
        if (arg == "--help" || arg == "-h") {
            std::cout << Usage;
            return 0;
        } else if (arg == "--version") {
            std::cout << "tarnwick-board " TARNWICK_VERSION "\n";
            return 0;
        } else if (arg == "--log") {
            if (!value(&logPath))
                return 1;
        } else if (arg == "--dump") {
            if (!value(&dumpPath))
                return 1;
        } else if (arg == "--page-words") {
            if (!number(1, 32767, &n))
                return 1;
            config.pageWords = static_cast<int>(n);
        } else if (arg == "--flash-kb") {
            if (!number(1, 64 * 1024, &n))
                return 1;
            config.flashBytes = static_cast<std::size_t>(n) * 1024;
        } else if (arg == "--char-timeout") {
            if (!number(1, 60000, &n))
                return 1;
            config.interByteTimeoutMs = static_cast<int>(n);
        } else if (arg == "--test-answer") {
            if (!answer(&config.faults.testAnswer))
                return 1;
        } else if (arg == "--boot-answer") {
            if (!answer(&config.faults.bootAnswer))
                return 1;
        } else if (arg == "--page-answer") {
            if (!value(&text))
                return 1;
            const auto eq = text.find('=');
            std::vector<std::uint8_t> bytes;
            if (eq == std::string::npos || !ParseNumber(text.substr(0, eq), 0, 65535, &n) ||
                !ParseHex(text.substr(eq + 1), &bytes)) {
                std::cerr << "tarnwick-board: --page-answer wants PAGE=HEX or PAGE=none: " << text << "\n";
                return 1;
            }
            config.faults.pageAnswers[static_cast<std::uint16_t>(n)] = bytes;
        } else if (arg == "--delay") {
            if (!number(0, 600000, &n))
                return 1;
            config.faults.delayMs = static_cast<int>(n);
        } else if (arg == "--byte-by-byte") {
            config.faults.byteByByte = true;
        } else if (arg == "--byte-gap") {
            if (!number(1, 60000, &n))
                return 1;
            config.faults.byteGapMs = static_cast<int>(n);
        } else if (arg == "--drop-at-page") {
            if (!number(0, 65535, &n))
                return 1;
            config.faults.dropAtPage = static_cast<std::uint16_t>(n);
        } else {
            std::cerr << "tarnwick-board: unknown option " << arg << " (see --help)\n";
            return 1;
        }
    }

    Transcript transcript;
    if (!logPath.empty() && !transcript.Open(logPath)) {
        std::cerr << "tarnwick-board: cannot write " << logPath << ": " << std::strerror(errno) << "\n";
        return 2;
    }

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        std::cerr << "tarnwick-board: no pseudo-terminal: " << std::strerror(errno) << "\n";
        return 2;
    }
    const std::string slavePath = ::ptsname(master);
    // Holding the far end open ourselves keeps the terminal alive (and the master free of hang-ups)
    // while clients close and reopen it; raw mode so no byte is changed or echoed before a client
    // sets its own line.
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (slave < 0) {
        std::cerr << "tarnwick-board: cannot open " << slavePath << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    if (::pipe(signalPipe) != 0) {
        std::cerr << "tarnwick-board: " << std::strerror(errno) << "\n";
        return 2;
    }
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    std::cout << slavePath << std::endl;

    const std::int64_t start = MonotonicMs();
    auto now = [&] { return MonotonicMs() - start; };
    BoardEmulator board(config);
    transcript.Line(now(), "--", "serving " + slavePath);

    bool stop = false;
    while (!stop) {
        int timeout = -1;
        if (const auto next = board.NextEventMs())
            timeout = static_cast<int>(std::max<std::int64_t>(*next - now(), 0));
        pollfd fds[2] = {{master, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
            std::cerr << "tarnwick-board: poll: " << std::strerror(errno) << "\n";
            break;
        }
        if (fds[1].revents & POLLIN) {
            transcript.Line(now(), "--", "stopped by a signal");
            stop = true;
        }
        if (fds[0].revents & POLLIN) {
            std::uint8_t buffer[4096];
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            if (got > 0) {
                const std::int64_t t = now();
                transcript.Bytes(t, "RX", buffer, static_cast<std::size_t>(got));
                board.Receive(std::span(buffer, static_cast<std::size_t>(got)), t);
            }
        } else if (fds[0].revents & (POLLHUP | POLLERR)) {
            // Not expected while we hold the far end, but never spin on it.
            ::usleep(10000);
        }

        const std::int64_t t = now();
        std::vector<BoardEmulator::TimedByte> due = board.TakeDue(t);
        for (std::size_t i = 0; i < due.size();) {
            // Bytes meant to leave together go in one write; byte by byte, each in its own.
            std::vector<std::uint8_t> chunk;
            const std::int64_t at = due[i].atMs;
            for (; i < due.size() && due[i].atMs == at; ++i)
                chunk.push_back(due[i].value);
            const ssize_t put = ::write(master, chunk.data(), chunk.size());
            if (put > 0)
                transcript.Bytes(t, "TX", chunk.data(), static_cast<std::size_t>(put));
            if (put != static_cast<ssize_t>(chunk.size()))
                transcript.Line(t, "--",
                                std::to_string(chunk.size() - std::max<ssize_t>(put, 0)) +
                                    " bytes lost: nobody reads the line");
        }
        if (board.Dropped()) {
            transcript.Line(t, "--", "connection dropped");
            stop = true;
        }
    }

    ::close(master);
    ::close(slave);
    if (!dumpPath.empty() && !Dump(dumpPath, board.Flash())) {
        std::cerr << "tarnwick-board: cannot write " << dumpPath << "\n";
        return 2;
    }
    return 0;
}
