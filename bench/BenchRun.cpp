/*
 * Starts the board emulator and the measured programs as child processes and turns what they leave
 * behind into figures. StartBoards hands back a Boards whose pid StopBoards later ends, and the
 * flash dumps named by Dump are there for Holds to compare only after that stop. RunMeasured forks
 * in the same way but polls its child until it exits, sampling memory on each turn. ReadTranscript
 * works afterwards from the emulator's log alone. Failures in the parent end the whole benchmark
 * through Die, while a forked child leaves with _exit.
 */
#include "BenchRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace bench {

namespace {

std::string benchName = "bench";

constexpr std::uint8_t CmdPageHex = 0xB8;
constexpr std::uint8_t CmdPageRaw = 0xB9;

// The pointers lead into the strings of args, so args must outlive the result and stay unchanged
// until execv. The closing null is how execv finds the end.
std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

// Called only in a forked child: _exit skips the exit handlers and stdio buffers copied from the
// parent, which would otherwise run or be flushed twice. 127 is also the code for a failed execv.
void RedirectOrDie(const fs::path &path, int fd) {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0 || ::dup2(f, fd) < 0)
        ::_exit(127);
    ::close(f);
}

// Gives 0 when the process has already gone or has no such line, which leaves a running maximum
// unchanged. The 6 skips "VmHWM:"; strtol then passes over the blanks and stops before the unit.
long VmHwmKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

} // namespace

void SetName(const std::string &name) {
    benchName = name;
}

void Die(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", benchName.c_str(), what.c_str());
    std::exit(1);
}

bool ReadOptions(int argc, char **argv, Options &options, const OwnOption &own, const char *usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves the loop's own i forward, so the value isn't read again as an option: with --board
        // at 1, argv[2] is returned and the loop goes on at 3. A missing value ends the program
        // instead of showing the usage.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--board")
            options.board = value();
        else if (arg == "--cli")
            options.cli = value();
        else if (arg == "--summary")
            options.summary = value();
        else if (arg == "--keep")
            options.keep = true;
        else if (!own(arg, value)) {
            std::fputs(usage, stderr);
            return false;
        }
    }
    return true;
}

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

fs::path MakeWorkFolder(const std::string &name) {
    // mkdtemp overwrites the six X in place, so this string becomes the real folder name that is
    // returned.
    std::string pattern = "/tmp/tarnwick-" + name + "-XXXXXX";
    if (!::mkdtemp(pattern.data()))
        Die(std::string("mkdtemp: ") + std::strerror(errno));
    ::signal(SIGPIPE, SIG_IGN);
    return pattern;
}

void KeepOrRemove(const fs::path &work, bool keep) {
    if (keep) {
        std::printf("\nWork folder kept: %s\n", work.c_str());
    } else {
        // With an error code, a folder that can't be removed is passed over instead of throwing.
        std::error_code ec;
        fs::remove_all(work, ec);
    }
}

// 110 measured against 100 allowed gives 10; a result below the limit is negative. allowed must
// not be zero.
double OverPct(double measured, double allowed) {
    return (measured - allowed) / allowed * 100.0;
}

std::vector<std::uint8_t> SampleFirmware(std::size_t bytes) {
    std::vector<std::uint8_t> image(bytes);
    std::mt19937 rng(2024);
    // The remainder runs from 0 to 254, and the standard fixes the sequence mt19937 yields for a
    // given seed.
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng() % 255);
    return image;
}

void WriteFirmware(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closed before the check, so that a failed final flush is noticed too, and before the dating
    // below, since a later write would renew the time.
    out.close();
    if (!out)
        Die("cannot write " + path.string());
    std::error_code ec;
    fs::last_write_time(path, fs::last_write_time(path, ec) - std::chrono::seconds(2), ec);
}

std::vector<std::uint8_t> ReadBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool Holds(const fs::path &flashDump, const std::vector<std::uint8_t> &image) {
    const std::vector<std::uint8_t> flash = ReadBytes(flashDump);
    // Only the start of the dump is compared, as flash may be larger than the image. The size test
    // comes first because equal would read past a shorter dump; a missing file reads as empty.
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

fs::path Boards::Dump(int k) const {
    const fs::path dir = log.parent_path();
    // Goes by the number of ports collected at the start, so it holds only for a Boards that
    // StartBoards has filled. With one board k is ignored.
    return ports.size() == 1 ? dir / "flash.bin" : dir / ("flash-" + std::to_string(k) + ".bin");
}

Boards StartBoards(const std::string &program, const fs::path &dir, int count,
                   const std::vector<std::string> &extra) {
    Boards boards;
    boards.log = dir / "board.log";
    int out[2];
    if (::pipe(out) != 0)
        Die(std::strerror(errno));
    std::vector<std::string> args = {program, "--log", boards.log.string(), "--dump", (dir / "flash.bin").string()};
    if (count > 1)
        args.insert(args.end(), {"--boards", std::to_string(count)});
    args.insert(args.end(), extra.begin(), extra.end());
    boards.pid = ::fork();
    if (boards.pid < 0)
        Die(std::strerror(errno));
    if (boards.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        RedirectOrDie(dir / "board.err", STDERR_FILENO);
        std::vector<char *> argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The first lines of its output are the terminals' paths, board 0 first.
    const auto start = Clock::now();
    std::string line;
    while (static_cast<int>(boards.ports.size()) < count && MsSince(start) < 10000) {
        pollfd p{out[0], POLLIN, 0};
        // The short wait lets the loop look at its 10 s limit again even when the emulator prints
        // nothing.
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // End of file, for example after a failed execv, ends the wait at once; it can be seen
        // because the parent closed its own copy of the write end.
        if (::read(out[0], &c, 1) <= 0)
            break;
        if (c == '\n') {
            boards.ports.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    ::close(out[0]);
    if (static_cast<int>(boards.ports.size()) != count)
        Die("the board emulator did not start (see " + (dir / "board.err").string() + ")");
    return boards;
}

void StopBoards(Boards &boards) {
    // Keeps a second call harmless, and keeps kill from getting -1, which would signal every
    // process it may reach.
    if (boards.pid <= 0)
        return;
    ::kill(boards.pid, SIGTERM);
    int status = 0;
    ::waitpid(boards.pid, &status, 0);
    boards.pid = -1;
}

Run RunMeasured(std::vector<std::string> args, const fs::path &dir, const std::string &name,
                const std::map<std::string, std::string> &env, long timeoutMs) {
    Run run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        Die(std::strerror(errno));
    if (pid == 0) {
        // Comes before the redirections and execv, so a relative dir or args[0] would be looked up
        // from inside dir; pass absolute paths.
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        RedirectOrDie(dir / (name + ".out"), STDOUT_FILENO);
        RedirectOrDie(dir / (name + ".err"), STDERR_FILENO);
        for (const auto &[key, value] : env)
            ::setenv(key.c_str(), value.c_str(), 1);
        std::vector<char *> argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        // Returns 0 while the child still runs, which leads on to a memory sample and the time
        // check. After a kill the loop goes on until the child is collected here.
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            Die(std::string("wait4: ") + std::strerror(errno));
        // VmHWM only grows, so the last sample before the exit is the peak, give or take the last few ms.
        run.peakKb = std::max(run.peakKb, VmHwmKb(pid));
        if (MsSince(start) > timeoutMs) {
            std::fprintf(stderr, "%s: %s did not finish in %ld s; stopping it\n", benchName.c_str(),
                         name.c_str(), timeoutMs / 1000);
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.wallMs = MsSince(start);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.rusageKb = usage.ru_maxrss;
    return run;
}

std::map<int, Wire> ReadTranscript(const fs::path &path, int frameBytes) {
    std::map<int, Wire> boards;
    std::map<int, int> frameLeft; // bytes of a page frame still to come; a frame may come in chunks
    std::ifstream in(path);
    if (!in)
        Die("no transcript " + path.string());
    std::string line;
    while (std::getline(in, line)) {
        int board = 0;
        const std::size_t colon = line.find(':');
        // Only digits before the colon count as a board number: "3:    4.563 RX" goes to board 3,
        // and a line without such a prefix to board 0.
        if (colon != std::string::npos && colon > 0 &&
            std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), ::isdigit)) {
            board = std::stoi(line.substr(0, colon));
            line = line.substr(colon + 1);
        }
        std::istringstream fields(line);
        std::string time, what;
        if (!(fields >> time >> what) || what != "RX")
            continue;
        const auto dot = time.find('.');
        // Needs exactly three digits after the point: "4.563" gives 4 * 1000 + 563 = 4563.
        const long ms = std::stol(time.substr(0, dot)) * 1000 + std::stol(time.substr(dot + 1));
        Wire &wire = boards[board];
        if (wire.firstRxMs < 0)
            wire.firstRxMs = ms;
        wire.lastRxMs = ms;
        std::string hex;
        while (fields >> hex) {
            const auto b = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
            // Bytes inside a frame are data and may equal a command byte, so they are counted off,
            // not interpreted. The count is kept per board and outlives the line: with frameBytes
            // 69, the 68 bytes after the command are skipped however they are split into chunks.
            if (frameLeft[board] > 0) {
                --frameLeft[board];
                continue;
            }
            // 0 stands for no command seen yet.
            if (wire.firstCommand == 0)
                wire.firstCommand = b;
            wire.lastCommand = b;
            if (b == CmdPageRaw || b == CmdPageHex) {
                wire.frameMs.push_back(ms);
                frameLeft[board] = frameBytes - 1;
            }
        }
    }
    for (auto &[board, wire] : boards) {
        std::vector<long> gaps;
        for (std::size_t i = 1; i < wire.frameMs.size(); ++i)
            gaps.push_back(wire.frameMs[i] - wire.frameMs[i - 1]);
        // Fewer than two frames have no gap, so the median and maximum stay 0.
        if (gaps.empty())
            continue;
        std::sort(gaps.begin(), gaps.end());
        const std::size_t mid = gaps.size() / 2;
        // Gaps 10, 12, 40 give 12; gaps 10, 12, 20, 40 give (12 + 20) / 2 = 16.
        wire.medianGapMs = gaps.size() % 2 ? double(gaps[mid]) : (gaps[mid - 1] + gaps[mid]) / 2.0;
        wire.maxGapMs = gaps.back();
    }
    return boards;
}

} // namespace bench
