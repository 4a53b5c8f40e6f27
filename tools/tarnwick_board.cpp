// tarnwick-board: emulated boards on pseudo-terminals, for trying the program without hardware and
// for the end-to-end tests. Plain POSIX; no Qt.
#include "BoardEmulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Printed as it stands by --help. The defaults quoted here repeat those of BoardConfig and the
// ranges are checked in ParseCommandLine, so a change there needs one here as well.
const char Usage[] = R"(Usage: tarnwick-board [options]

Emulates the accelerometer board's bootloader on a pseudo-terminal. Prints the terminal's path
alone on the first line of standard output (with --boards N, the N paths, one per line), then
serves until it gets SIGTERM or SIGINT. Clients may close and reopen a terminal as often as they like.

Options:
  --log FILE           write a transcript: one line per chunk received (RX) or sent (TX),
                       with the time in seconds since start, to the millisecond; with several
                       boards each line starts with the board's index, as in "1:"
  --dump FILE          write the emulated flash (raw, whole size) to FILE when stopping; with several
                       boards one file each, the index before the extension: flash-0.bin, flash-1.bin
  --boards N           serve N independent boards, each on a terminal of its own; the paths come
                       first, one per line, board 0 first (default 1)
  --board K            the board options after it, up to the next --board, apply to board K only
                       (counted from 0); those before any --board apply to every board
  --links DIR          keep a symbolic link DIR/boardK to board K's current terminal
  --control FIFO       take the lines "unplug K" and "plug K" from this named pipe (made if missing).
                       Unplugging closes board K's terminal as a pulled cable would and removes its
                       link; plugging gives it a new terminal and link, its flash kept, in its
                       bootloader; "plug K new" plugs in another board there, its flash erased.
                       The program then ends only by a signal.

Each board:
  --page-words N       page size in 16-bit words (default 32)
  --flash-kb N         flash size in KiB (default 8)
  --char-timeout MS    gap after which a page frame counts as short and gets E4 (default 20)
  --instant            answer at once instead of at the real board's pace: nothing takes time on the
                       wire, a page is written the moment its frame is whole, and every answer
                       leaves 1 ms after its command (faster than any board: fast mode refuses it);
                       refused beside --real-timing, --page-ms, --baud or --char-bits for the same
                       boards (a board's own pace after --board K may differ from the common one)
  --real-timing        the real board's pace, which is the default: each byte takes its time on the
                       wire both ways (460800 baud, 12 bits a character), and a page is erased and
                       written (9 ms) before its answer
  --page-ms MS         the time to erase and write a page (default 9)
  --baud N             the wire's speed (default 460800)
  --char-bits N        bits per character on the wire: start, data, parity and stop bits (default
                       12: 8 data bits, odd parity, 2 stop bits)

Faults (each may be used alone; pages are counted from 0, as in the frame):
  --test-answer HEX    answer the link test with these bytes, e.g. "B7 00 00" or "B7 01 12 34 FE";
                       "none" for no answer
  --boot-answer HEX    answer the start of the bootloader (0xBB) with these bytes; "none" for no answer
  --page-answer K=HEX  answer the frame of page K with these bytes (the page is still written when
                       good), e.g. 3=E2 or 0=AA00; K=none for no answer; may be repeated
  --delay MS           send every answer MS milliseconds later
  --byte-by-byte       send answers one byte at a time, 1 ms apart
  --byte-gap MS        with --byte-by-byte: the gap between bytes (default 1)
  --drop-at-page K     drop the connection when the frame of page K arrives: the terminal is closed
                       and its link removed; without --control, once no board is left, the flash is
                       dumped and the program ends
  --help               show this text
  --version            print the program's name and version

Answers: link test B7 00 <page words> <flash KiB> <sum>; start bootloader BB; page frame AA,
E2 (checksum), E4 (short frame), EE (page outside the flash); start application: none.
Pace: the real board's by default (a page frame answered about 11 ms after it was sent); every
answer 1 ms after its command with --instant.
)";

// Carries a signal into the poll loop: OnSignal writes to end 1 and main polls end 0. Main creates
// the pipe before it installs the handlers, so they do not run with -1 here.
int signalPipe[2] = {-1, -1};

// Only write is called, since a signal handler may use just a few functions. The value of the byte
// has no meaning; its arrival is the message.
void OnSignal(int) {
    const char b = 0;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

// The monotonic clock ignores changes to the time of day, which keeps the promise BoardEmulator
// asks for, that times never go backwards. Fractions of a millisecond are cut off.
std::int64_t MonotonicMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Both "none" and an empty text succeed with no bytes, which the faults take as no answer.
// Separators are dropped wherever they stand, so "B7 00", "B7:00" and "B700" are the same. A
// prefix such as 0x is refused because x is not a digit. On failure the output is left empty.
bool ParseHex(const std::string &text, std::vector<std::uint8_t> *bytes) {
    bytes->clear();
    if (text == "none")
        return true;
    std::string digits;
    for (char c : text) {
        // The cast is needed because isxdigit is undefined for negative char values.
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += c;
        else if (c != ' ' && c != ',' && c != ':')
            return false;
    }
    // Two digits make a byte, so "B70" is refused rather than padded.
    if (digits.size() % 2 != 0)
        return false;
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return true;
}

// Base 0 lets the prefix choose: "16" and "0x10" are both sixteen, but "010" is eight. On failure
// *value keeps what it had.
bool ParseNumber(const std::string &text, long minimum, long maximum, long *value) {
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would
    // otherwise refuse a good number.
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 0);
    if (text.empty() || *end != '\0' || errno != 0 || v < minimum || v > maximum)
        return false;
    *value = v;
    return true;
}

// Milliseconds with an optional fraction ("4.5"), as whole microseconds.
bool ParseMilliseconds(const std::string &text, double maximum, int *us) {
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // Written as !(v >= 0) so that "nan" is refused too, as v < 0 would be false for it; "inf"
    // falls to the maximum. "4.5" becomes 4500, and the caller's limit of 60000 ms gives 60000000,
    // which fits an int.
    if (text.empty() || *end != '\0' || errno != 0 || !(v >= 0) || v > maximum)
        return false;
    *us = static_cast<int>(std::llround(v * 1000));
    return true;
}

// The program's own options; the boards' options are in `common` and, for boards named by --board, in
// `own` (each starting from `common`).
struct Options {
    int boards = 1;
    std::string logPath, dumpPath, linksDir, controlPath;
    BoardConfig common;
    std::map<int, BoardConfig> own;

    // A board without a --board section runs on the common settings.
    const BoardConfig &Of(int k) const {
        const auto it = own.find(k);
        return it == own.end() ? common : it->second;
    }
};

// Reads the command line; an exit code when the program should end at once (help, version, errors).
std::optional<int> ParseCommandLine(int argc, char **argv, Options *options) {
    // A board keeps the real one's pace unless told to answer at once.
    options->common.realTiming = true;
    // Where the board options are stored: first in common, then in the entry of the latest
    // --board. The entries live in a std::map, whose elements stay in place when others are added,
    // so this pointer and the keys of pace remain valid.
    BoardConfig *config = &options->common;
    bool perBoard = false;
    // Which option set each board's pace, so that "--instant" and a figure of the real pace given for the
    // same boards are refused rather than one silently winning.
    std::map<const BoardConfig *, std::pair<std::string, std::string>> pace; // instant, real-pace option
    // Notes the option under the current configuration's address, so a clash is sought only within
    // one section and in either order. "--instant --baud 9600" is refused, while "--instant
    // --board 1 --baud 9600" leaves board 0 instant and gives board 1 the real pace.
    auto setPace = [&](const std::string &arg, bool instant) {
        auto &[instantBy, realBy] = pace[config];
        (instant ? instantBy : realBy) = arg;
        if (!instantBy.empty() && !realBy.empty()) {
            std::cerr << "tarnwick-board: " << instantBy << " and " << realBy
                      << " contradict each other: answers at once have no wire or page time\n";
            return false;
        }
        config->realTiming = !instant;
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Steps i past the value, so the loop goes on with the next option. Whatever follows is
        // taken, even if it looks like an option: "--log --dump" logs to a file named --dump.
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
        // Reads the value and checks its range, reporting either failure itself, so the callers
        // below only have to return 1.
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
        // An option of the whole program cannot follow --board, which would make it look like one
        // board's.
        auto whole = [&](std::string *out) {
            if (perBoard) {
                std::cerr << "tarnwick-board: " << arg << " applies to every board; give it before --board\n";
                return false;
            }
            return value(out);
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
            if (!whole(&options->logPath))
                return 1;
        } else if (arg == "--dump") {
            if (!whole(&options->dumpPath))
                return 1;
        } else if (arg == "--links") {
            if (!whole(&options->linksDir))
                return 1;
        } else if (arg == "--control") {
            if (!whole(&options->controlPath))
                return 1;
        } else if (arg == "--boards") {
            if (perBoard) {
                std::cerr << "tarnwick-board: --boards applies to every board; give it before --board\n";
                return 1;
            }
            if (!number(1, 256, &n))
                return 1;
            options->boards = static_cast<int>(n);
        } else if (arg == "--board") {
            if (!number(0, 255, &n))
                return 1;
            // The copy of common is made when a board is first named; naming it again returns to
            // the same entry with its settings kept. The copy misses no common setting, because
            // after the first --board no option leads back to common.
            config = &options->own.try_emplace(static_cast<int>(n), options->common).first->second;
            perBoard = true;
        } else if (arg == "--page-words") {
            if (!number(1, 32767, &n))
                return 1;
            // Larger pages work in the frames, but the link test has one byte for this number, so
            // 256 is announced as 00.
            config->pageWords = static_cast<int>(n);
        } else if (arg == "--flash-kb") {
            if (!number(1, 64 * 1024, &n))
                return 1;
            config->flashBytes = static_cast<std::size_t>(n) * 1024;
        } else if (arg == "--char-timeout") {
            if (!number(1, 60000, &n))
                return 1;
            config->interByteTimeoutMs = static_cast<int>(n);
        } else if (arg == "--instant") {
            if (!setPace(arg, true))
                return 1;
        } else if (arg == "--real-timing") {
            if (!setPace(arg, false))
                return 1;
        } else if (arg == "--page-ms") {
            if (!value(&text))
                return 1;
            // Stored straight into the configuration; if setPace then objects, the program ends,
            // so the stored value does not matter.
            if (!ParseMilliseconds(text, 60000, &config->pageTimeUs)) {
                std::cerr << "tarnwick-board: --page-ms: not a time from 0 to 60000 ms: " << text << "\n";
                return 1;
            }
            if (!setPace(arg, false))
                return 1;
        } else if (arg == "--baud") {
            if (!number(1, 100000000, &n))
                return 1;
            config->baudRate = n;
            if (!setPace(arg, false))
                return 1;
        } else if (arg == "--char-bits") {
            // 1 start, 5 to 9 data, an optional parity bit, 1 or 2 stop bits.
            if (!number(7, 13, &n))
                return 1;
            config->charBits = static_cast<int>(n);
            if (!setPace(arg, false))
                return 1;
        } else if (arg == "--test-answer") {
            if (!answer(&config->faults.testAnswer))
                return 1;
        } else if (arg == "--boot-answer") {
            if (!answer(&config->faults.bootAnswer))
                return 1;
        } else if (arg == "--page-answer") {
            if (!value(&text))
                return 1;
            // Splits at the first equals sign: "3=E2" is page 3 with the one byte E2, and "3="
            // means no answer, just like "3=none". The page number goes through ParseNumber, so
            // 0x10=AA names page 16.
            const auto eq = text.find('=');
            std::vector<std::uint8_t> bytes;
            if (eq == std::string::npos || !ParseNumber(text.substr(0, eq), 0, 65535, &n) ||
                !ParseHex(text.substr(eq + 1), &bytes)) {
                std::cerr << "tarnwick-board: --page-answer wants PAGE=HEX or PAGE=none: " << text << "\n";
                return 1;
            }
            // Plain assignment: a later option for the same page replaces the earlier one.
            config->faults.pageAnswers[static_cast<std::uint16_t>(n)] = bytes;
        } else if (arg == "--delay") {
            if (!number(0, 600000, &n))
                return 1;
            config->faults.delayMs = static_cast<int>(n);
        } else if (arg == "--byte-by-byte") {
            config->faults.byteByByte = true;
        } else if (arg == "--byte-gap") {
            if (!number(1, 60000, &n))
                return 1;
            // Has no effect alone, as the board looks at the gap only with --byte-by-byte.
            config->faults.byteGapMs = static_cast<int>(n);
        } else if (arg == "--drop-at-page") {
            if (!number(0, 65535, &n))
                return 1;
            config->faults.dropAtPage = static_cast<std::uint16_t>(n);
        } else {
            std::cerr << "tarnwick-board: unknown option " << arg << " (see --help)\n";
            return 1;
        }
    }
    // Without --boards the count is 1, so only --board 0 passes here.
    for (const auto &[k, config] : options->own) {
        if (k >= options->boards) {
            std::cerr << "tarnwick-board: --board " << k << ": boards are counted from 0 and there are "
                      << options->boards << " (see --boards)\n";
            return 1;
        }
    }
    // No exit code means that the options are complete and the program should go on to serve.
    return std::nullopt;
}

// The transcript is written by a thread of its own: a write that waits for the disk (a machine busy writing
// back a build) must never hold up a board's answer, which the program times to the millisecond.
class Transcript {
public:
    // The thread starts only after file_ is set, since it uses it without the lock. On failure no
    // thread exists, and errno still tells main why fopen failed.
    bool Open(const std::string &path) {
        file_ = std::fopen(path.c_str(), "w");
        if (!file_)
            return false;
        writer_ = std::thread([this] { Write(); });
        return true;
    }
    ~Transcript() {
        if (writer_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock_);
                // Set under the lock, so it cannot slip in between the writer's test of the
                // condition and its going to sleep, where the wake-up would be missed.
                stop_ = true;
            }
            ready_.notify_one();
            writer_.join(); // everything told is written first
        }
        // Only after the join, because until then the writer may still be using the file.
        if (file_)
            std::fclose(file_);
    }
    // With several boards every line starts with its board's index, so that one board's story is a grep.
    void Indexed(bool on) { indexed_ = on; }
    // Does nothing without a log file, so callers need not ask. It only appends to pending_ and
    // wakes the writer. Board 1 at 12345 ms with "RX" and "B7" gives "1:   12.345 RX B7" when
    // indexed.
    void Line(int board, std::int64_t ms, const char *what, const std::string &text) {
        if (!file_)
            return;
        char head[64];
        // n is the length of the index just printed, and the time is appended behind it; without
        // an index it starts at 0.
        int n = indexed_ ? std::snprintf(head, sizeof head, "%d:", board) : 0;
        std::snprintf(head + n, sizeof head - static_cast<std::size_t>(n), "%5lld.%03lld ",
                      static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
        std::string line = head;
        line += what;
        line += ' ';
        line += text;
        line += '\n';
        {
            std::lock_guard<std::mutex> hold(lock_);
            pending_ += line;
        }
        ready_.notify_one();
    }
    void Bytes(int board, std::int64_t ms, const char *what, const std::uint8_t *bytes, std::size_t n) {
        std::string text;
        // Room for a space, two digits and the terminating zero.
        char hex[4];
        for (std::size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, i ? " %02X" : "%02X", bytes[i]);
            text += hex;
        }
        Line(board, ms, what, text);
    }

private:
    void Write() {
        // Signals are the serving thread's (they reach it through its pipe).
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> hold(lock_);
        for (;;) {
            // The condition is tested before sleeping and after each wake-up, so a line told while
            // the writer was busy is found even though its notification met no sleeper.
            ready_.wait(hold, [this] { return stop_ || !pending_.empty(); });
            // Stops only when nothing is pending; lines told before the stop are still written.
            if (pending_.empty() && stop_)
                return;
            std::string lines;
            // Takes over everything gathered so far and releases the lock before touching the
            // file, so Line waits for a swap at most and not for the disk.
            lines.swap(pending_);
            hold.unlock();
            std::fwrite(lines.data(), 1, lines.size(), file_);
            std::fflush(file_);
            hold.lock();
        }
    }

    std::FILE *file_ = nullptr;
    bool indexed_ = false;
    // Guards pending_ and stop_. The other members need no lock: file_ is set before the thread
    // starts, and indexed_ is used only by the thread that calls Line.
    std::mutex lock_;
    std::condition_variable ready_;
    std::string pending_; // told, not yet written
    bool stop_ = false;
    std::thread writer_;
};

// Replaces an existing file. If it cannot be opened, the write has no effect and the result is
// false.
bool Dump(const std::string &path, const std::vector<std::uint8_t> &flash) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(flash.data()), static_cast<std::streamsize>(flash.size()));
    return bool(out);
}

// flash.bin -> flash-1.bin when there are several boards.
std::string DumpPathOf(const std::string &path, int board, int boards) {
    if (boards == 1)
        return path;
    // Only the last extension is split off: out/flash.bin for board 1 becomes out/flash-1.bin,
    // flash becomes flash-1, and a.tar.gz becomes a.tar-1.gz.
    const fs::path p(path);
    return (p.parent_path() / (p.stem().string() + "-" + std::to_string(board) + p.extension().string()))
        .string();
}

// One board and the pseudo-terminal it is plugged into.
struct Served {
    // Equals the position in main's vector; the poll loop relies on that to find the board's
    // entry.
    int index;
    BoardEmulator board;
    // Both descriptors are -1 while unplugged. The struct has no destructor, so whoever drops a
    // board must call PullOut.
    int master = -1;
    int slave = -1;   // our own hold on the far end
    std::string path; // empty while unplugged
    bool Plugged() const { return master >= 0; }
};

// A new pseudo-terminal for the board. Holding the far end open ourselves keeps the terminal alive
// (and the master free of hang-ups) while clients close and reopen it; raw mode so no byte is
// changed or echoed before a client sets its own line.
bool PlugIn(Served &s, std::string *error) {
    // O_NOCTTY keeps the new terminal from becoming this process's controlling terminal, which
    // would tie its hang-ups to our signals.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
        *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        // The error text was built first, because close may change errno.
        if (master >= 0)
            ::close(master);
        return false;
    }
    // Copied at once, since ptsname returns a buffer that its next call may overwrite.
    const std::string path = ::ptsname(master);
    const int slave = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        ::close(master);
        return false;
    }
    termios tio{};
    if (::tcgetattr(slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    // The board is changed only after the terminal stands, so a failed PlugIn leaves it unplugged.
    // The master is non-blocking by now: a client that does not read cannot stall the loop that
    // serves the other boards.
    s.master = master;
    s.slave = slave;
    s.path = path;
    return true;
}

// Closing the master is what a pulled cable is to a client: its reads and writes fail from then on.
void PullOut(Served &s) {
    if (s.master >= 0)
        ::close(s.master);
    if (s.slave >= 0)
        ::close(s.slave);
    // Makes a second call harmless. A descriptor number is soon reused, and closing it again could
    // hit another board's terminal. Main depends on this when it pulls out every board at the end,
    // plugged or not.
    s.master = s.slave = -1;
    s.path.clear();
}

// DIR/boardK, pointing at the board's current terminal; replaced in one step, so that a reader never
// finds it missing or half made while the board is plugged in.
class Links {
public:
    // A folder that already exists is no error; a file of that name is.
    bool Open(const std::string &dir, std::string *error) {
        dir_ = dir;
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec || !fs::is_directory(dir_)) {
            *error = "cannot make the folder " + dir + ": " + (ec ? ec.message() : "not a folder");
            return false;
        }
        return true;
    }
    bool Active() const { return !dir_.empty(); }
    bool Point(int board, const std::string &target, std::string *error) {
        // Counts as success when no links were asked for, so callers need not ask first.
        if (!Active())
            return true;
        // The new link is made under a hidden name in the same folder and then renamed over the
        // old one, as a rename replaces its target in one step only within one file system. A
        // leftover from an earlier run has to go first, because create_symlink refuses an existing
        // name.
        const fs::path temp = dir_ / (".board" + std::to_string(board) + ".new");
        std::error_code ec;
        fs::remove(temp, ec);
        fs::create_symlink(target, temp, ec);
        if (!ec)
            fs::rename(temp, Link(board), ec);
        if (ec)
            *error = "cannot link " + Link(board).string() + ": " + ec.message();
        return !ec;
    }
    // Errors are dropped on purpose: a link that is already gone is the wanted result.
    void Remove(int board) {
        std::error_code ec;
        if (Active())
            fs::remove(Link(board), ec);
    }

private:
    fs::path Link(int board) const { return dir_ / ("board" + std::to_string(board)); }
    fs::path dir_;
};

// The named pipe that takes "unplug K" and "plug K" lines.
class Control {
public:
    ~Control() {
        if (read_ >= 0)
            ::close(read_);
        if (keep_ >= 0)
            ::close(keep_);
        // Only a pipe made here is removed; one that existed before the start stays.
        if (made_)
            ::unlink(path_.c_str());
    }
    bool Open(const std::string &path, std::string *error) {
        path_ = path;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            // Only a missing path leads to a new pipe; other errors of stat are reported as they
            // are.
            if (errno != ENOENT || ::mkfifo(path.c_str(), 0600) != 0) {
                *error = "cannot make the named pipe " + path + ": " + std::strerror(errno);
                return false;
            }
            // Set before the pipe is opened, so the destructor removes it even if opening fails.
            made_ = true;
        } else if (!S_ISFIFO(st.st_mode)) {
            *error = path + " is not a named pipe";
            return false;
        }
        // The reading end must come first: opening a FIFO for writing with O_NONBLOCK fails while
        // it has no reader, whereas the reading end opens at once without a writer.
        read_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A writer of our own keeps the pipe from reporting its end each time a sender closes it.
        keep_ = read_ < 0 ? -1 : ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_ < 0 || keep_ < 0) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    bool Active() const { return read_ >= 0; }
    int Fd() const { return read_; }
    // The whole lines that came since the last call.
    std::vector<std::string> Lines() {
        char buffer[512];
        ssize_t got;
        // Reads until the pipe is empty; being non-blocking, it then returns an error instead of
        // waiting.
        while ((got = ::read(read_, buffer, sizeof buffer)) > 0)
            pending_.append(buffer, static_cast<std::size_t>(got));
        std::vector<std::string> lines;
        // Only complete lines are handed out. After "unplug 1\nplu" the caller gets "unplug 1",
        // and "plu" waits in pending_ for its remainder.
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            lines.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return lines;
    }

private:
    std::string path_;
    int read_ = -1;
    int keep_ = -1;
    bool made_ = false;
    std::string pending_;
};

} // namespace

// Sets up in order the log, links and control pipe, the terminals, and the signal handlers, then
// prints the paths and runs one loop for all boards until a signal or until no board is left to
// serve. Returns 1 for a wrong command line and 2 when a file, folder, pipe or terminal cannot be
// had.
int main(int argc, char **argv) {
    Options options;
    if (const auto exitCode = ParseCommandLine(argc, argv, &options))
        return *exitCode;

    Transcript transcript;
    if (!options.logPath.empty() && !transcript.Open(options.logPath)) {
        std::cerr << "tarnwick-board: cannot write " << options.logPath << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }
    transcript.Indexed(options.boards > 1);
    std::string error;
    Links links;
    Control control;
    if ((!options.linksDir.empty() && !links.Open(options.linksDir, &error)) ||
        (!options.controlPath.empty() && !control.Open(options.controlPath, &error))) {
        std::cerr << "tarnwick-board: " << error << "\n";
        return 2;
    }

    std::vector<Served> served;
    served.reserve(static_cast<std::size_t>(options.boards));
    for (int k = 0; k < options.boards; ++k) {
        // Added before it is plugged in, so the clean-up below also covers the board that failed,
        // for instance when its terminal opened but its link could not be made.
        served.push_back(Served{k, BoardEmulator(options.Of(k))});
        if (!PlugIn(served.back(), &error) || !links.Point(k, served.back().path, &error)) {
            std::cerr << "tarnwick-board: " << error << "\n";
            for (Served &s : served) {
                PullOut(s);
                links.Remove(s.index);
            }
            return 2;
        }
    }

    // Has to exist before the handlers below are installed, since OnSignal writes to it.
    if (::pipe(signalPipe) != 0) {
        std::cerr << "tarnwick-board: " << std::strerror(errno) << "\n";
        return 2;
    }
    // These signals end the loop instead of the process, so the links are removed and the flash is
    // dumped on the way out.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // Printed only after the links and handlers are in place: a script may connect or send a
    // signal as soon as it has read the paths. The flush matters when the output is a pipe, where
    // they would otherwise stay in the buffer.
    for (const Served &s : served)
        std::cout << s.path << "\n";
    std::cout << std::flush;

    const std::int64_t start = MonotonicMs();
    // One origin for the transcript and the boards. It starts at 0, so the zero wire times set by
    // BoardEmulator::Plug lie in the past.
    auto now = [&] { return MonotonicMs() - start; };
    for (const Served &s : served)
        transcript.Line(s.index, now(), "--", "serving " + s.path);

    // Takes away the terminal and link only. The board must be in its dropped state already,
    // through Unplug or through its own drop fault.
    auto unplug = [&](Served &s, const char *why) {
        PullOut(s);
        links.Remove(s.index);
        transcript.Line(s.index, now(), "--", why);
    };
    // "unplug K" or "plug K"; anything else is reported and ignored.
    auto command = [&](const std::string &line) {
        std::istringstream words(line);
        std::string verb, extra;
        long k = -1;
        words >> verb;
        if (verb.empty())
            return;
        std::string number;
        words >> number >> extra;
        // A missing number fails in ParseNumber as empty text. "plug 0 new" passes, "unplug 0 new"
        // does not.
        if ((verb != "unplug" && verb != "plug") || !ParseNumber(number, 0, options.boards - 1, &k) ||
            !(extra.empty() || (verb == "plug" && extra == "new"))) {
            std::cerr << "tarnwick-board: control: not understood: " << line
                      << " (unplug K, plug K or plug K new, K from 0 to " << options.boards - 1 << ")\n";
            return;
        }
        Served &s = served[static_cast<std::size_t>(k)];
        if (verb == "unplug") {
            // Repeating a command that has already taken effect is ignored without a message, as
            // is plugging in a connected board below.
            if (!s.Plugged())
                return;
            s.board.Unplug();
            unplug(s, "unplugged");
            return;
        }
        if (s.Plugged())
            return;
        // The terminal comes first: if none can be had, the board stays dropped and the command
        // may be sent again.
        if (!PlugIn(s, &error)) {
            std::cerr << "tarnwick-board: board " << k << ": " << error << "\n";
            return;
        }
        s.board.Plug();
        // Plug keeps the flash, so another board has to be erased explicitly.
        if (extra == "new")
            s.board.Erase();
        // Only reported here, unlike at the start: the board has its terminal and serves without
        // the link.
        if (!links.Point(s.index, s.path, &error))
            std::cerr << "tarnwick-board: " << error << "\n";
        transcript.Line(s.index, now(), "--", "plugged in: serving " + s.path);
    };

    bool stop = false;
    while (!stop) {
        // Stays -1, waiting without limit, while no board has an answer or a frame timeout ahead.
        int timeout = -1;
        for (const Served &s : served) {
            if (!s.Plugged())
                continue;
            if (const auto next = s.board.NextEventMs()) {
                // Overdue events give 0, so poll returns at once instead of taking a negative wait
                // as endless. With boards due in 3 and 10 ms the loop sleeps 3.
                const int wait = static_cast<int>(std::max<std::int64_t>(*next - now(), 0));
                timeout = timeout < 0 ? wait : std::min(timeout, wait);
            }
        }
        // Unplugged boards keep their place with fd -1, which poll skips.
        std::vector<pollfd> fds = {{signalPipe[0], POLLIN, 0}, {control.Fd(), POLLIN, 0}};
        // Entry 0 is the signal pipe, entry 1 the control pipe (-1 without --control), and board k
        // sits at 2 + k.
        for (const Served &s : served)
            fds.push_back({s.master, POLLIN, 0});
        // An interrupted poll goes on with the round. The revents are still zero then, so no
        // descriptor is read, and the byte from OnSignal ends the next poll at once.
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
            std::cerr << "tarnwick-board: poll: " << std::strerror(errno) << "\n";
            break;
        }
        if (fds[0].revents & POLLIN) {
            for (const Served &s : served)
                transcript.Line(s.index, now(), "--", "stopped by a signal");
            // The round is still finished, so bytes that have arrived and answers already due are
            // handled before the end.
            stop = true;
        }
        for (Served &s : served) {
            const short events = fds[2 + static_cast<std::size_t>(s.index)].revents;
            if (events & POLLIN) {
                std::uint8_t buffer[4096];
                // What does not fit in the buffer stays in the terminal and makes the next poll
                // return immediately.
                const ssize_t got = ::read(s.master, buffer, sizeof buffer);
                if (got > 0) {
                    const std::int64_t t = now();
                    // Logged before the board sees the bytes and with the same time, so a command
                    // stands ahead of its answer in the transcript.
                    transcript.Bytes(s.index, t, "RX", buffer, static_cast<std::size_t>(got));
                    s.board.Receive(std::span(buffer, static_cast<std::size_t>(got)), t);
                }
            } else if (events & (POLLHUP | POLLERR)) {
                // Not expected while we hold the far end, but never spin on it.
                ::usleep(10000);
            }
        }

        const std::int64_t t = now();
        for (Served &s : served) {
            if (!s.Plugged())
                continue;
            // Also lets the board notice a short frame, since TakeDue advances its clock; this is
            // why it runs for each plugged board even when no bytes came.
            std::vector<BoardEmulator::TimedByte> due = s.board.TakeDue(t);
            for (std::size_t i = 0; i < due.size();) {
                // Bytes meant to leave together go in one write; byte by byte, each in its own.
                std::vector<std::uint8_t> chunk;
                const std::int64_t at = due[i].atMs;
                // Bytes due at 5, 5 and 6 ms make two writes, one of two bytes and one of a single
                // byte.
                for (; i < due.size() && due[i].atMs == at; ++i)
                    chunk.push_back(due[i].value);
                const ssize_t put = ::write(s.master, chunk.data(), chunk.size());
                if (put > 0)
                    transcript.Bytes(s.index, t, "TX", chunk.data(), static_cast<std::size_t>(put));
                // The rest is not sent again, as on a real line. If 2 of 5 bytes went out, 3 are
                // reported lost; a failed write returns -1, which max turns into 0, so all 5 are.
                if (put != static_cast<ssize_t>(chunk.size()))
                    transcript.Line(s.index, t, "--",
                                    std::to_string(chunk.size() - std::max<ssize_t>(put, 0)) +
                                        " bytes lost: nobody reads the line");
            }
            // A drop fault changes only the board, so the terminal is closed here. The Plugged
            // test above then skips the board, and the drop is logged once.
            if (s.board.Dropped())
                unplug(s, "connection dropped");
        }

        // Comes after the terminals, so bytes read in this round reach a board before a command
        // unplugs it.
        if (fds[1].revents & POLLIN) {
            for (const std::string &line : control.Lines())
                command(line);
        }
        // Without a way to plug them in again, boards that all dropped their connection are done.
        if (!control.Active() &&
            std::none_of(served.begin(), served.end(), [](const Served &s) { return s.Plugged(); }))
            stop = true;
    }

    // Reached by a signal, by the loss of the last board and by a failing poll alike. Unplugged
    // boards are dumped too, as their flash outlives the connection.
    int result = 0;
    for (Served &s : served) {
        PullOut(s);
        links.Remove(s.index);
        const std::string path = DumpPathOf(options.dumpPath, s.index, options.boards);
        if (!options.dumpPath.empty() && !Dump(path, s.board.Flash())) {
            std::cerr << "tarnwick-board: cannot write " << path << "\n";
            // Remembered rather than returned, so the remaining boards are still pulled out and
            // dumped.
            result = 2;
        }
    }
    return result;
}
