// bench_station: eight boards updated at once by one tarnwick-cli, 8 KiB each, against one tarnwick-board
// serving them all; for comparison, one board alone; and sixteen boards at once in the station window
// (bench_station_window: tarnwick-station's window, offscreen, "Старт" pressed once all are seen). From the
// emulator's transcript it takes each board's page frames and the gaps between them, set against the 50 ms
// a page is given; from the runs, the wall time of all boards against one board's, and each program's peak
// resident memory (VmHWM).
//
// usage: bench_station [--boards N] [--window-boards N] [--board PATH] [--cli PATH] [--window PATH]
//                      [--summary FILE] [--keep]
// --summary writes the figures as key=value lines; --keep leaves the work folder (transcripts, outputs);
// --window "" leaves the window out.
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

constexpr int ImageBytes = 8 * 1024;
constexpr int PageBytes = 64;
constexpr int FrameBytes = PageBytes + 5;
constexpr int Pages = ImageBytes / PageBytes;
constexpr long PageTickMs = 50;
constexpr std::uint8_t CmdPageRaw = 0xB9;

[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "bench_station: %s\n", what.c_str());
    std::exit(1);
}

long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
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
// The emulated boards: one process, one terminal per board

struct Boards {
    pid_t pid = -1;
    std::vector<std::string> ports;
    fs::path log;
};

Boards StartBoards(const std::string &program, const fs::path &dir, int count) {
    Boards boards;
    boards.log = dir / "board.log";
    int out[2];
    if (::pipe(out) != 0)
        Die(std::strerror(errno));
    std::vector<std::string> args = {program,
                                     "--boards",
                                     std::to_string(count),
                                     "--log",
                                     boards.log.string(),
                                     "--dump",
                                     (dir / "flash.bin").string()};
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
        if (::poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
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
    if (boards.pid <= 0)
        return;
    ::kill(boards.pid, SIGTERM);
    int status = 0;
    ::waitpid(boards.pid, &status, 0);
    boards.pid = -1;
}

// ---------------------------------------------------------------------------------------------
// tarnwick-cli run to its end, its peak resident memory watched from outside

struct Run {
    int exitCode = -1;
    long wallMs = 0;
    long peakKb = 0;
};

long VmHwmKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

Run RunMeasured(std::vector<std::string> args, const fs::path &dir) {
    Run run;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0)
        Die(std::strerror(errno));
    if (pid == 0) {
        if (::chdir(dir.c_str()) != 0)
            ::_exit(127);
        RedirectOrDie(dir / "cli.out", STDOUT_FILENO);
        RedirectOrDie(dir / "cli.err", STDERR_FILENO);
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
        run.peakKb = std::max(run.peakKb, VmHwmKb(pid));
        if (MsSince(start) > 120000) {
            std::fprintf(stderr, "bench_station: tarnwick-cli did not finish in 120 s; stopping it\n");
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.wallMs = MsSince(start);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // The kernel's own maximum, in case the last samples missed the peak.
    run.peakKb = std::max(run.peakKb, static_cast<long>(usage.ru_maxrss));
    return run;
}

// ---------------------------------------------------------------------------------------------
// The transcript: "   4.563 RX B9 00 00 ..." for one board, "3:    4.563 RX ..." for board 3 of several

struct Gaps {
    std::vector<long> frameMs; // when the first byte of each page frame arrived
    double medianMs = 0;
    long maxMs = 0;
};

std::map<int, Gaps> ReadTranscript(const fs::path &path) {
    std::map<int, Gaps> boards;
    std::map<int, int> frameLeft; // bytes of a page frame still to come; a frame may come in chunks
    std::ifstream in(path);
    if (!in)
        Die("no transcript " + path.string());
    std::string line;
    while (std::getline(in, line)) {
        int board = 0;
        const std::size_t colon = line.find(':');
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
        const long ms = std::stol(time.substr(0, dot)) * 1000 + std::stol(time.substr(dot + 1));
        std::string hex;
        while (fields >> hex) {
            const auto b = static_cast<std::uint8_t>(std::stoul(hex, nullptr, 16));
            if (frameLeft[board] > 0) {
                --frameLeft[board];
                continue;
            }
            if (b == CmdPageRaw) {
                boards[board].frameMs.push_back(ms);
                frameLeft[board] = FrameBytes - 1;
            }
        }
    }
    for (auto &[board, g] : boards) {
        std::vector<long> gaps;
        for (std::size_t i = 1; i < g.frameMs.size(); ++i)
            gaps.push_back(g.frameMs[i] - g.frameMs[i - 1]);
        if (gaps.empty())
            continue;
        std::sort(gaps.begin(), gaps.end());
        const std::size_t mid = gaps.size() / 2;
        g.medianMs = gaps.size() % 2 ? double(gaps[mid]) : (gaps[mid - 1] + gaps[mid]) / 2.0;
        g.maxMs = gaps.back();
    }
    return boards;
}

double OverPct(double measured, double against) {
    return (measured - against) / against * 100.0;
}

// ---------------------------------------------------------------------------------------------
// One run: n boards at once (n = 1: the single-board program path)

struct Outcome {
    Run run;
    std::map<int, Gaps> gaps;
    std::vector<bool> flashGood;
    bool ok = false;
};

Outcome RunBoards(const std::string &boardProgram, const std::string &cli, const fs::path &dir, int count,
                  const fs::path &firmware, const std::vector<std::uint8_t> &image) {
    fs::create_directories(dir);
    Outcome o;
    Boards boards = StartBoards(boardProgram, dir, count);
    std::vector<std::string> args = {cli};
    for (const std::string &port : boards.ports)
        args.insert(args.end(), {"--port", port});
    args.push_back(firmware.string());
    o.run = RunMeasured(args, dir);
    StopBoards(boards); // writes the dumps
    o.gaps = ReadTranscript(boards.log);
    o.ok = o.run.exitCode == 0;
    for (int k = 0; k < count; ++k) {
        std::ifstream in(count == 1 ? dir / "flash.bin" : dir / ("flash-" + std::to_string(k) + ".bin"),
                         std::ios::binary);
        const std::vector<std::uint8_t> flash{std::istreambuf_iterator<char>(in), {}};
        const bool good =
            flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
        o.flashGood.push_back(good);
        o.ok = o.ok && good && static_cast<int>(o.gaps[k].frameMs.size()) == Pages;
    }
    return o;
}

} // namespace

int main(int argc, char **argv) {
    std::string board = BOARD_PROGRAM, cli = CLI_PROGRAM, window = STATION_WINDOW_PROGRAM, summary;
    int count = 8, windowCount = 16;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Die(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--boards")
            count = std::max(2, std::atoi(value().c_str()));
        else if (arg == "--window-boards")
            windowCount = std::max(2, std::atoi(value().c_str()));
        else if (arg == "--window")
            window = value();
        else if (arg == "--board")
            board = value();
        else if (arg == "--cli")
            cli = value();
        else if (arg == "--summary")
            summary = value();
        else if (arg == "--keep")
            keep = true;
        else {
            std::fputs("usage: bench_station [--boards N] [--window-boards N] [--board PATH] [--cli PATH]\n"
                       "                     [--window PATH] [--summary FILE] [--keep]\n",
                       stderr);
            return 64;
        }
    }

    char pattern[] = "/tmp/tarnwick-station-XXXXXX";
    if (!::mkdtemp(pattern))
        Die(std::string("mkdtemp: ") + std::strerror(errno));
    const fs::path work = pattern;
    ::signal(SIGPIPE, SIG_IGN);

    std::vector<std::uint8_t> image(ImageBytes);
    std::mt19937 rng(2024);
    for (auto &b : image)
        b = static_cast<std::uint8_t>(rng() % 255); // never 0xFF: no page is blank
    const fs::path firmware = work / "firmware.blc";
    std::ofstream(firmware, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    {
        // A file left alone: one written within the last second is not taken.
        std::error_code ec;
        std::filesystem::last_write_time(
            firmware, std::filesystem::last_write_time(firmware, ec) - std::chrono::seconds(2), ec);
    }

    std::printf(
        "%d boards at once and one alone, %d-byte raw image each (%d pages); a page is given %ld ms.\n\n",
        count, ImageBytes, Pages, PageTickMs);
    std::fflush(stdout);
    const Outcome single = RunBoards(board, cli, work / "single", 1, firmware, image);
    const Outcome station = RunBoards(board, cli, work / "station", count, firmware, image);
    Outcome windowed;
    if (!window.empty())
        windowed = RunBoards(board, window, work / "window", windowCount, firmware, image);

    std::printf("%-14s %8s %14s %14s  %s\n", "", "frames", "median gap", "largest gap", "flash");
    auto row = [](const std::string &name, const Gaps &g, bool good) {
        std::printf("%-14s %8zu %9.1f ms %+5.1f%% %6ld ms %+5.0f%%  %s\n", name.c_str(), g.frameMs.size(),
                    g.medianMs, OverPct(g.medianMs, PageTickMs), g.maxMs,
                    OverPct(double(g.maxMs), PageTickMs), good ? "holds the image" : "WRONG");
    };
    row("one board", single.gaps.count(0) ? single.gaps.at(0) : Gaps{}, single.flashGood.at(0));
    for (int k = 0; k < count; ++k)
        row("board " + std::to_string(k), station.gaps.count(k) ? station.gaps.at(k) : Gaps{},
            station.flashGood.at(k));
    if (!window.empty())
        for (int k = 0; k < windowCount; ++k)
            row("window " + std::to_string(k), windowed.gaps.count(k) ? windowed.gaps.at(k) : Gaps{},
                windowed.flashGood.at(k));
    std::printf("\nwall time      %d boards %ld ms, one board %ld ms (%+.1f %%)\n", count, station.run.wallMs,
                single.run.wallMs, OverPct(double(station.run.wallMs), double(single.run.wallMs)));
    std::printf("peak memory    %d boards %.1f MiB, one board %.1f MiB (VmHWM)\n", count,
                station.run.peakKb / 1024.0, single.run.peakKb / 1024.0);
    if (!window.empty())
        std::printf("window         %d boards at once: wall time %ld ms, peak memory %.1f MiB (VmHWM)\n",
                    windowCount, windowed.run.wallMs, windowed.run.peakKb / 1024.0);
    if (!single.ok || !station.ok)
        std::printf("FAILED: exit codes %d (one board) and %d (%d boards); see %s\n", single.run.exitCode,
                    station.run.exitCode, count, work.c_str());
    if (!window.empty() && !windowed.ok)
        std::printf("FAILED: the window's exit code %d (%d boards); see %s\n", windowed.run.exitCode,
                    windowCount, work.c_str());

    if (!summary.empty()) {
        std::ofstream out(summary, std::ios::trunc);
        out << "boards=" << count << "\npage_tick_ms=" << PageTickMs << "\nsingle_ok=" << single.ok
            << "\nsingle_wall_ms=" << single.run.wallMs << "\nsingle_peak_rss_kb=" << single.run.peakKb
            << "\nstation_ok=" << station.ok << "\nstation_wall_ms=" << station.run.wallMs
            << "\nstation_peak_rss_kb=" << station.run.peakKb << "\n";
        for (int k = 0; k < count; ++k) {
            const Gaps g = station.gaps.count(k) ? station.gaps.at(k) : Gaps{};
            out << "board" << k << "_gap_median_ms=" << g.medianMs << "\nboard" << k
                << "_gap_max_ms=" << g.maxMs << "\n";
        }
        if (!window.empty()) {
            out << "window_boards=" << windowCount << "\nwindow_ok=" << windowed.ok
                << "\nwindow_wall_ms=" << windowed.run.wallMs
                << "\nwindow_peak_rss_kb=" << windowed.run.peakKb << "\n";
            for (int k = 0; k < windowCount; ++k) {
                const Gaps g = windowed.gaps.count(k) ? windowed.gaps.at(k) : Gaps{};
                out << "window" << k << "_gap_median_ms=" << g.medianMs << "\nwindow" << k
                    << "_gap_max_ms=" << g.maxMs << "\n";
            }
        }
        if (!out)
            Die("cannot write " + summary);
    }
    const bool ok = single.ok && station.ok && (window.empty() || windowed.ok);
    if (keep || !ok) {
        std::printf("\nWork folder kept: %s\n", work.c_str());
    } else {
        std::error_code ec;
        fs::remove_all(work, ec);
    }
    return ok ? 0 : 1;
}
