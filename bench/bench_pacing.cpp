// bench_pacing: a whole update of an 8 KiB image in real time, with tarnwick-cli and then with the real
// window (offscreen), each against its own tarnwick-board on a pseudo-terminal. From the emulator's
// transcript it takes the page frames, the gaps between them and the length of the update on the wire;
// from /proc it takes each program's peak resident memory. The figures are set against the waits the
// sequence is built from, at the window's default intervals.
//
// usage: bench_pacing [--board PATH] [--cli PATH] [--window PATH|--no-window] [--summary FILE] [--keep]
// --summary writes the figures as key=value lines; --keep leaves the work folder (transcripts, logs).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The board and the image: an ATmega8 as the window picks it, 32-word pages, 8 KiB of flash.
constexpr int PageWords = 32;
constexpr int FlashKiB = 8;
constexpr int ImageBytes = FlashKiB * 1024;
constexpr int PageBytes = 2 * PageWords;
constexpr int FrameBytes = PageBytes + 5;
constexpr int Pages = (ImageBytes + PageBytes - 1) / PageBytes;

// The waits the sequence is made of, at the default intervals: one tick of the stage timer per step,
// one tick of the answer timer per page (the time the board is given to write it), and the hold after
// the start-application byte before the link is closed.
constexpr long StageTickMs = 1000;
constexpr long PageTickMs = 50;
constexpr long StartAppHoldMs = 100;

// On the wire, from the start-bootloader byte to the start-application byte: stage 3 (link test),
// stage 4 (first page), the pages, each answer read one page tick after its frame, then stage 5 (link
// test again) and stage 6 (start the application).
constexpr long SpecifiedWireMs = 4 * StageTickMs + Pages * PageTickMs;
// The whole run adds the ticks before the first byte (stage 1 asks for the file, stage 2 for "Старт",
// pressed at once), the hold, and the tick of stage 7 that shows the last mark.
constexpr long SpecifiedRunMs = 2 * StageTickMs + SpecifiedWireMs + StartAppHoldMs + StageTickMs;

constexpr std::uint8_t CmdStartBoot = 0xBB;
constexpr std::uint8_t CmdStartApp = 0xBA;
constexpr std::uint8_t CmdPageHex = 0xB8;
constexpr std::uint8_t CmdPageRaw = 0xB9;

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "bench_pacing: %s\n", what.c_str());
    std::exit(1);
}

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::vector<std::uint8_t> SampleFirmware() {
    std::vector<std::uint8_t> image(ImageBytes);
    std::mt19937 rng(2024);
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng() % 255); // never 0xFF: no page is blank
    return image;
}

void WriteBytes(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        Die("cannot write " + path.string());
    {
        // A file left alone: one written within the last second is not taken.
        std::error_code ec;
        std::filesystem::last_write_time(
            path, std::filesystem::last_write_time(path, ec) - std::chrono::seconds(2), ec);
    }
}

std::vector<std::uint8_t> ReadBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    return argv;
}

void RedirectOrDie(const fs::path &path, int fd) {
    const int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (f < 0 || ::dup2(f, fd) < 0)
        ::_exit(127);
    ::close(f);
}

// ---------------------------------------------------------------------------------------------
// The emulated board

struct Board {
    pid_t pid = -1;
    std::string port;
    fs::path log, dump;
};

Board StartBoard(const std::string &program, const fs::path &dir) {
    Board board;
    board.log = dir / "board.log";
    board.dump = dir / "flash.bin";
    int out[2];
    if (::pipe(out) != 0)
        Die(std::strerror(errno));
    std::vector<std::string> args = {program,
                                     "--log",
                                     board.log.string(),
                                     "--dump",
                                     board.dump.string(),
                                     "--page-words",
                                     std::to_string(PageWords),
                                     "--flash-kb",
                                     std::to_string(FlashKiB)};
    board.pid = ::fork();
    if (board.pid < 0)
        Die(std::strerror(errno));
    if (board.pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        RedirectOrDie(dir / "board.err", STDERR_FILENO);
        std::vector<char *> argv = Argv(args);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The first line of its output is the terminal's path.
    const auto start = Clock::now();
    std::string line;
    char c = 0;
    while (MsSince(start) < 10000) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(out[0], &c, 1);
        if (n <= 0 || c == '\n')
            break;
        line += c;
    }
    ::close(out[0]);
    if (line.empty())
        Die("the board emulator did not start (see " + (dir / "board.err").string() + ")");
    board.port = line;
    return board;
}

void StopBoard(Board &board) {
    if (board.pid <= 0)
        return;
    ::kill(board.pid, SIGTERM);
    int status = 0;
    ::waitpid(board.pid, &status, 0);
    board.pid = -1;
}

// ---------------------------------------------------------------------------------------------
// A program run to its end, its peak resident memory watched from outside

struct Run {
    int exitCode = -1; // -1 when killed by a signal
    long wallMs = 0;   // from start to exit
    long peakKb = 0;   // largest VmHWM seen in /proc while it ran
    long rusageKb = 0; // the kernel's maximum resident set at exit, for comparison
};

long VmHwmKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

Run RunMeasured(std::vector<std::string> args, const fs::path &dir, const std::string &name,
                const std::map<std::string, std::string> &env, long timeoutMs) {
    Run run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        Die(std::strerror(errno));
    if (pid == 0) {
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
        const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            Die(std::string("wait4: ") + std::strerror(errno));
        // VmHWM only grows, so the last sample before the exit is the peak, give or take the last few ms.
        run.peakKb = std::max(run.peakKb, VmHwmKb(pid));
        if (MsSince(start) > timeoutMs) {
            std::fprintf(stderr, "bench_pacing: %s did not finish in %ld s; stopping it\n", name.c_str(),
                         timeoutMs / 1000);
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.wallMs = MsSince(start);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.rusageKb = usage.ru_maxrss;
    return run;
}

// ---------------------------------------------------------------------------------------------
// The emulator's transcript: "   4.563 RX B9 00 00 ...", one line per chunk read or written

struct Wire {
    std::vector<long> frameMs; // when the first byte of each page frame arrived
    long firstRxMs = -1, lastRxMs = -1;
    std::uint8_t firstCommand = 0, lastCommand = 0;
    double medianGapMs = 0;
    long maxGapMs = 0;
};

Wire ReadTranscript(const fs::path &path) {
    Wire wire;
    std::ifstream in(path);
    if (!in)
        Die("no transcript " + path.string());
    std::string line;
    int frameLeft = 0; // bytes of a page frame still to come; a frame may arrive in several chunks
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string time, what;
        if (!(fields >> time >> what) || what != "RX")
            continue;
        const auto dot = time.find('.');
        const long ms = std::stol(time.substr(0, dot)) * 1000 + std::stol(time.substr(dot + 1));
        if (wire.firstRxMs < 0)
            wire.firstRxMs = ms;
        wire.lastRxMs = ms;
        std::string hex;
        while (fields >> hex) {
            const auto b = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
            if (frameLeft > 0) {
                --frameLeft;
                continue;
            }
            if (wire.firstCommand == 0)
                wire.firstCommand = b;
            wire.lastCommand = b;
            if (b == CmdPageRaw || b == CmdPageHex) {
                wire.frameMs.push_back(ms);
                frameLeft = FrameBytes - 1;
            }
        }
    }
    std::vector<long> gaps;
    for (std::size_t i = 1; i < wire.frameMs.size(); ++i)
        gaps.push_back(wire.frameMs[i] - wire.frameMs[i - 1]);
    if (!gaps.empty()) {
        std::sort(gaps.begin(), gaps.end());
        const std::size_t mid = gaps.size() / 2;
        wire.medianGapMs = gaps.size() % 2 ? double(gaps[mid]) : (gaps[mid - 1] + gaps[mid]) / 2.0;
        wire.maxGapMs = gaps.back();
    }
    return wire;
}

double OverPct(double measured, double allowed) {
    return (measured - allowed) / allowed * 100.0;
}

double MiB(long kb) {
    return kb / 1024.0;
}

// ---------------------------------------------------------------------------------------------
// One update with one program

struct Update {
    bool ran = false;
    bool ok = false; // exit 0, the sequence on the wire as expected, the flash holds the image
    Run run;
    Wire wire;
    bool flashGood = false;
};

Update RunUpdate(const std::string &boardProgram, const std::vector<std::string> &program,
                 const fs::path &dir, const std::string &name,
                 const std::map<std::string, std::string> &env) {
    fs::create_directories(dir);
    const std::vector<std::uint8_t> image = SampleFirmware();
    const fs::path firmware = dir / "firmware.blc";
    WriteBytes(firmware, image);

    Update update;
    update.ran = true;
    Board board = StartBoard(boardProgram, dir);
    std::vector<std::string> args = program;
    args.insert(args.end(), {"--port", board.port, firmware.string()});
    update.run = RunMeasured(args, dir, name, env, 120000);
    StopBoard(board); // writes the dump

    const std::vector<std::uint8_t> flash = ReadBytes(board.dump);
    update.flashGood = flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
    update.wire = ReadTranscript(board.log);
    update.ok = update.run.exitCode == 0 && update.flashGood &&
                static_cast<int>(update.wire.frameMs.size()) == Pages &&
                update.wire.firstCommand == CmdStartBoot && update.wire.lastCommand == CmdStartApp;
    return update;
}

void Print(const char *title, const Update &u, const fs::path &dir, const std::string &name) {
    std::printf("%s\n", title);
    if (!u.ok) {
        std::printf("  FAILED: exit code %d, %zu page frames, flash %s (see %s, %s.err)\n", u.run.exitCode,
                    u.wire.frameMs.size(), u.flashGood ? "good" : "wrong", (dir / "board.log").c_str(),
                    (dir / name).c_str());
    }
    const Wire &w = u.wire;
    const long wireMs = w.lastRxMs - w.firstRxMs;
    std::printf("  page frames            %zu (expected %d)\n", w.frameMs.size(), Pages);
    std::printf(
        "  gap between frames     median %.1f ms (%+.1f %%), largest %ld ms (%+.1f %%); allowed %ld ms\n",
        w.medianGapMs, OverPct(w.medianGapMs, PageTickMs), w.maxGapMs, OverPct(w.maxGapMs, PageTickMs),
        PageTickMs);
    std::printf(
        "  update on the wire     %ld ms, first to last byte received; specified waits %ld ms (%+.1f %%)\n",
        wireMs, SpecifiedWireMs, OverPct(wireMs, SpecifiedWireMs));
    std::printf("  process wall time      %ld ms; specified waits %ld ms (%+.1f %%)\n", u.run.wallMs,
                SpecifiedRunMs, OverPct(u.run.wallMs, SpecifiedRunMs));
    std::printf("  peak resident memory   %.1f MiB (VmHWM sampled every 5 ms; getrusage says %.1f MiB)\n",
                MiB(u.run.peakKb), MiB(u.run.rusageKb));
    std::printf("  board's flash          %s\n", u.flashGood ? "holds the image" : "does NOT hold the image");
}

void Summary(std::ostream &out, const std::string &prefix, const Update &u) {
    out << prefix << "ok=" << (u.ok ? 1 : 0) << "\n"
        << prefix << "frames=" << u.wire.frameMs.size() << "\n"
        << prefix << "gap_median_ms=" << u.wire.medianGapMs << "\n"
        << prefix << "gap_max_ms=" << u.wire.maxGapMs << "\n"
        << prefix << "wire_ms=" << (u.wire.lastRxMs - u.wire.firstRxMs) << "\n"
        << prefix << "wall_ms=" << u.run.wallMs << "\n"
        << prefix << "peak_rss_kb=" << u.run.peakKb << "\n"
        << prefix << "rusage_kb=" << u.run.rusageKb << "\n";
}

} // namespace

int main(int argc, char **argv) {
    std::string board = BOARD_PROGRAM, cli = CLI_PROGRAM, window = WINDOW_PROGRAM, summary;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--board")
            board = value();
        else if (arg == "--cli")
            cli = value();
        else if (arg == "--window")
            window = value();
        else if (arg == "--no-window")
            window.clear();
        else if (arg == "--summary")
            summary = value();
        else if (arg == "--keep")
            keep = true;
        else {
            std::fputs("usage: bench_pacing [--board PATH] [--cli PATH] [--window PATH|--no-window] "
                       "[--summary FILE] [--keep]\n",
                       stderr);
            return 64;
        }
    }

    char pattern[] = "/tmp/tarnwick-pacing-XXXXXX";
    if (!::mkdtemp(pattern))
        Die(std::string("mkdtemp: ") + std::strerror(errno));
    const fs::path work = pattern;
    ::signal(SIGPIPE, SIG_IGN);

    std::printf(
        "One update of an %d-byte raw image, %d pages of %d bytes; board: %d-word pages, %d KiB flash.\n",
        ImageBytes, Pages, PageBytes, PageWords, FlashKiB);
    std::printf("Specified waits: %ld ms on the wire (4 x %ld ms stage ticks + %d x %ld ms page ticks), "
                "%ld ms in all (+ 3 stage ticks and the %ld ms hold).\n\n",
                SpecifiedWireMs, StageTickMs, Pages, PageTickMs, SpecifiedRunMs, StartAppHoldMs);
    std::fflush(stdout);

    const Update console = RunUpdate(board, {cli}, work / "cli", "tarnwick-cli", {});
    Print("tarnwick-cli", console, work / "cli", "tarnwick-cli");
    std::fflush(stdout);

    Update gui;
    if (!window.empty()) {
        std::printf("\n");
        gui = RunUpdate(board, {window}, work / "window", "window", {{"QT_QPA_PLATFORM", "offscreen"}});
        Print("the window (Qt, offscreen platform; the operator's answers played from inside)", gui,
              work / "window", "window");
    }

    if (!summary.empty()) {
        std::ofstream out(summary, std::ios::trunc);
        out << "pages=" << Pages << "\npage_tick_ms=" << PageTickMs << "\nspec_wire_ms=" << SpecifiedWireMs
            << "\nspec_run_ms=" << SpecifiedRunMs << "\n";
        Summary(out, "cli_", console);
        if (gui.ran)
            Summary(out, "window_", gui);
        if (!out)
            Die("cannot write " + summary);
    }

    const bool ok = console.ok && (!gui.ran || gui.ok);
    if (keep || !ok) {
        std::printf("\nWork folder kept: %s\n", work.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return ok ? 0 : 1;
}
