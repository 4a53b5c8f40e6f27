// bench_fast: an 8 KiB update with tarnwick-cli, in the default mode and with --fast, against
// tarnwick-board with the real board's timing (the wire at 460800 baud, 12 bits a character, and the
// page erase and write). Each run is timed from the press of "Старт" (the question that tarnwick-cli
// answers with the press, on standard error) to "Процесс завершен" (on standard output), and set
// against the physical limit: every page's frame on the wire and its erase and write, plus the waits
// that stay fixed in both modes (the second after the start of the bootloader, the 100 ms hold after the
// start of the application).
//
// usage: bench_fast [--runs N] [--page-ms MS] [--summary FILE]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int ImageBytes = 8 * 1024;
constexpr int PageBytes = 64;
constexpr int Pages = ImageBytes / PageBytes;
constexpr int FrameBytes = PageBytes + 5;
constexpr double Baud = 460800;
constexpr double CharBits = 12;  // start, 8 data, odd parity, 2 stop
constexpr double BootWaitMs = 1000, StartAppHoldMs = 100;

const char *const PressQuestion = "ЗАТЕМ в приложении нажмите кнопку СТАРТ";
const char *const Done = "Процесс завершен";

double WireMs(int bytes) { return bytes * CharBits / Baud * 1000.0; }

struct Child {
    pid_t pid = -1;
    int out = -1, err = -1;
};

Child Start(const std::vector<std::string> &args, const fs::path &cwd, bool pipes) {
    int o[2] = {-1, -1}, e[2] = {-1, -1};
    if (pipes && (::pipe(o) != 0 || ::pipe(e) != 0))
        std::exit(2);
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dir = cwd.string();
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        if (pipes) {
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
        } else {
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
        }
        if (::chdir(dir.c_str()) != 0)
            ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (pipes) {
        ::close(o[1]);
        ::close(e[1]);
        c.out = o[0];
        c.err = e[0];
    }
    return c;
}

// One update: the milliseconds from the press to the last mark, or a negative number when it failed.
double TimedUpdate(const fs::path &dir, const std::string &port, const fs::path &firmware, bool fast) {
    std::vector<std::string> args = {CLI_PROGRAM, "--port", port, firmware.string()};
    if (fast)
        args.insert(args.begin() + 1, "--fast");
    Child cli = Start(args, dir, true);
    std::string out, err;
    Clock::time_point pressed{}, done{};
    bool gotPress = false, gotDone = false;
    for (bool open = true; open;) {
        pollfd fds[2] = {{cli.out, POLLIN, 0}, {cli.err, POLLIN, 0}};
        if (::poll(fds, 2, 30000) <= 0)
            break;
        const Clock::time_point now = Clock::now();
        open = false;
        for (int k = 0; k < 2; ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
            if (n <= 0)
                continue;
            open = true;
            (k == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
        if (!gotPress && err.find(PressQuestion) != std::string::npos) {
            gotPress = true;
            pressed = now;
        }
        if (!gotDone && out.find(Done) != std::string::npos) {
            gotDone = true;
            done = now;
        }
        if (!open && (fds[0].revents | fds[1].revents) & POLLHUP)
            break;
        open = true;
        if (gotDone)
            break;
    }
    int status = 0;
    ::waitpid(cli.pid, &status, 0);
    ::close(cli.out);
    ::close(cli.err);
    if (!gotPress || !gotDone || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double, std::milli>(done - pressed).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    int runs = 3;
    std::string pageMs = "9", summary;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--page-ms" && i + 1 < argc)
            pageMs = argv[++i];
        else if (a == "--summary" && i + 1 < argc)
            summary = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_fast [--runs N] [--page-ms MS] [--summary FILE]\n");
            return 64;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-fast-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path firmware = dir / "fw.blc";
    {
        std::ofstream f(firmware, std::ios::binary);
        for (int i = 0; i < ImageBytes; ++i)
            f.put(static_cast<char>((i * 7 + 13 + (i >> 8)) % 251));
    }
    {
        // A file left alone: one written within the last second is not taken.
        std::error_code ec;
        std::filesystem::last_write_time(
            firmware, std::filesystem::last_write_time(firmware, ec) - std::chrono::seconds(2), ec);
    }
    Child board = Start({BOARD_PROGRAM, "--page-ms", pageMs}, dir, true);
    std::string port;
    for (char c; ::read(board.out, &c, 1) == 1 && c != '\n';)
        port += c;

    std::vector<double> slow, fast;
    bool ok = !port.empty();
    for (int r = 0; ok && r < runs; ++r) {
        fs::remove(dir / "Tarnwick.ini");
        const double s = TimedUpdate(dir, port, firmware, false);
        fs::remove(dir / "Tarnwick.ini");
        const double f = TimedUpdate(dir, port, firmware, true);
        ok = s > 0 && f > 0;
        slow.push_back(s);
        fast.push_back(f);
    }
    ::kill(board.pid, SIGTERM);
    ::waitpid(board.pid, nullptr, 0);
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "bench_fast: an update failed\n");
        return 1;
    }

    const double page = std::atof(pageMs.c_str());
    const double pagesMs = Pages * (WireMs(FrameBytes) + page + WireMs(1));
    const double testsMs = 2 * (WireMs(1) + WireMs(5));
    const double limit = BootWaitMs + testsMs + pagesMs + StartAppHoldMs;
    const double s = Median(slow), f = Median(fast);
    std::printf("8 KiB update (%d pages), from the press of Старт to Процесс завершен, median of %d runs:\n",
                Pages, runs);
    std::printf("  default mode        %8.1f ms\n", s);
    std::printf("  fast mode           %8.1f ms   %.2f x the limit, %.2f x faster than the default\n", f,
                f / limit, s / f);
    std::printf("  physical limit      %8.1f ms   = %.0f (bootloader start) + %d x (%.3f frame on the wire + %s "
                "page write + %.3f answer) + %.1f (link tests) + %.0f (hold)\n",
                limit, BootWaitMs, Pages, WireMs(FrameBytes), pageMs.c_str(), WireMs(1), testsMs, StartAppHoldMs);
    std::printf("  best possible ratio %8.2f    (default / limit)\n", s / limit);
    if (!summary.empty()) {
        std::ofstream o(summary);
        o << "fast_default_ms=" << s << "\nfast_fast_ms=" << f << "\nfast_limit_ms=" << limit << "\n";
    }
    return 0;
}
