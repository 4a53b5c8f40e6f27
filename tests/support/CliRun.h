// tarnwick-cli and tarnwick-board as child processes, for the end-to-end suites: a scratch folder per
// run, outputs in files, and a hard bound on every wait so that a hang fails instead of blocking.
// Safe to use from several threads at once (one run per thread).
#pragma once

#include "FirmwareFiles.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline const char *const Stage1Text = "Откройте файл *.blc (обновленная прошивка для платы акселерометра)";
inline const char *const Stage2Text =
    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";
inline const char *const Marks[] = {"Плата акселерометра подключена",
                                    "Связь  с  микроконтроллером установлена",
                                    "Программа записана в память микроконтроллера",
                                    "Связь с микроконтроллером подтверждена", "Процесс завершен"};

inline std::string ReadText(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline Bytes ReadBytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path &path, const Bytes &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Settled(path);
}

inline void WriteText(const fs::path &path, const std::string &text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    Settled(path);
}

inline std::size_t Count(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Polls a file until it holds `what` at least `times` times; false when the limit passes first.
inline bool WaitForText(const fs::path &path, std::string_view what, Clock::duration limit,
                        std::size_t times = 1) {
    const auto end = Clock::now() + limit;
    while (Count(ReadText(path), what) < times) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A folder under the system's temporary folder, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &tag) {
        static std::atomic<int> counter{0};
        std::string leaf =
            "tarnwick-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        for (char &c : leaf)
            if (c == '/' || c == ' ')
                c = '_';
        path_ = fs::temp_directory_path() / leaf;
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    const fs::path &Path() const { return path_; }
    fs::path operator/(const std::string &name) const { return path_ / name; }

private:
    fs::path path_;
};

// A program started in a working folder, its standard output and error going to files.
class Child {
public:
    Child(std::vector<std::string> args, const fs::path &cwd, const fs::path &out, const fs::path &err) {
        // Everything the child needs is prepared here: between fork and exec only async-signal-safe
        // calls are allowed, as other threads of the test may hold locks.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string dir = cwd.string(), outPath = out.string(), errPath = err.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            const int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int in = ::open("/dev/null", O_RDONLY);
            if (o < 0 || e < 0 || in < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(in, 0) < 0 ||
                ::chdir(dir.c_str()) != 0)
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    ~Child() { Kill(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() {
        Reap(false);
        return pid_ > 0;
    }
    void Signal(int sig) {
        if (pid_ > 0)
            ::kill(pid_, sig);
    }
    // Holds the program where it is until Resume, so that a fault injected meanwhile falls between the
    // same two of its steps however slowly the machine runs; false when it ended instead.
    bool Pause() {
        if (pid_ <= 0)
            return false;
        ::kill(pid_, SIGSTOP);
        int status = 0;
        if (::waitpid(pid_, &status, WUNTRACED) != pid_)
            return false;
        if (WIFSTOPPED(status))
            return true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return false;
    }
    void Resume() { Signal(SIGCONT); }
    // Runs ahead of every ordinary process where that is allowed (root): an emulated board then answers
    // within its milliseconds however busy the machine is, as the hardware does. Its children run as usual.
    void AheadOfTheLoad() {
        const sched_param lowest{::sched_get_priority_min(SCHED_FIFO)};
        if (pid_ > 0)
            ::sched_setscheduler(pid_, SCHED_FIFO | SCHED_RESET_ON_FORK, &lowest);
    }
    // The exit code (128 + the signal when killed by one), or nothing when the program is still
    // running after `limit`; it is then killed.
    std::optional<int> Wait(Clock::duration limit) {
        const auto end = Clock::now() + limit;
        while (pid_ > 0) {
            if (Reap(false))
                break;
            if (Clock::now() > end) {
                Kill();
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }
    void Kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            Reap(true);
        }
    }

private:
    bool Reap(bool block) {
        if (pid_ <= 0)
            return true;
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (got != pid_)
            return false;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    std::optional<int> status_;
};

// tarnwick-board serving a pseudo-terminal, with its flash dump and transcript in `dir`.
class Board {
public:
    Board(const fs::path &dir, std::vector<std::string> flags) : dir_(dir) {
        std::vector<std::string> args = {BOARD_PROGRAM, "--dump", DumpPath().string(), "--log",
                                         LogPath().string()};
        args.insert(args.end(), flags.begin(), flags.end());
        const fs::path out = dir / "board.out";
        child_.emplace(args, dir, out, dir / "board.err");
        // The program's reads wait 50 ms for an answer; a board starved of the CPU would miss them.
        child_->AheadOfTheLoad();
        // The first line is the terminal's path, alone.
        if (WaitForText(out, "\n", 10s)) {
            const std::string text = ReadText(out);
            port_ = text.substr(0, text.find('\n'));
        }
    }
    const std::string &Port() const { return port_; }
    fs::path DumpPath() const { return dir_ / "flash.bin"; }
    fs::path LogPath() const { return dir_ / "transcript.txt"; }
    std::string Log() const { return ReadText(LogPath()); }
    // Ends the board as a signal would, which dumps its flash; the exit code, if it ended.
    std::optional<int> Stop() {
        child_->Signal(SIGTERM);
        return child_->Wait(10s);
    }
    Bytes Dump() const { return ReadBytes(DumpPath()); }

private:
    fs::path dir_;
    std::optional<Child> child_;
    std::string port_;
};

struct CliResult {
    std::optional<int> exit; // nothing: it hung and was killed
    std::string out, err;
    double seconds = 0;
    bool settingsWritten = false;
    std::string settings;
};

// Runs `command` (a program and its arguments) in `dir` as RunCli does.
inline CliResult RunCommand(const fs::path &dir, std::vector<std::string> command, Clock::duration bound,
                            const std::function<void(Child &)> &during = {}) {
    const fs::path out = dir / "cli.out", err = dir / "cli.err";
    const auto start = Clock::now();
    Child cli(command, dir, out, err);
    if (during)
        during(cli);
    CliResult result;
    result.exit = cli.Wait(bound - std::min<Clock::duration>(Clock::now() - start, bound));
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.out = ReadText(out);
    result.err = ReadText(err);
    const fs::path ini = dir / "Tarnwick.ini";
    result.settingsWritten = fs::exists(ini);
    result.settings = ReadText(ini);
    return result;
}

// Runs tarnwick-cli with `args` in `dir`; `during` runs while it does (it may watch the outputs and
// send signals). The run is killed once it outlives `bound`.
inline CliResult RunCli(const fs::path &dir, std::vector<std::string> args, Clock::duration bound,
                        const std::function<void(Child &)> &during = {}) {
    args.insert(args.begin(), CLI_PROGRAM);
    return RunCommand(dir, std::move(args), bound, during);
}

// The lines of a text, without their ends.
inline std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Where a verbose report's progress strays from the truth: each "progress: N%" line must give the pages
// answered so far (the "status: AA " lines before it) of the image's pages, rounded down, from 0 at the
// start of the transfer to 100. Empty when it never strays.
inline std::vector<std::string> ProgressFaults(const std::vector<std::string> &lines, std::size_t pages) {
    std::vector<std::string> faults;
    std::vector<int> shown;
    std::size_t answered = 0;
    for (const std::string &line : lines) {
        if (line == "status: AA ") {
            ++answered;
        } else if (line.rfind("progress: ", 0) == 0) {
            const int percent = std::atoi(line.c_str() + 10);
            shown.push_back(percent);
            if (percent != static_cast<int>(answered * 100 / pages))
                faults.push_back(line + " after " + std::to_string(answered) + " of " +
                                 std::to_string(pages) + " pages");
        }
    }
    if (shown.empty() || shown.front() != 0 || shown.back() != 100)
        faults.push_back("it does not run from 0 to 100");
    return faults;
}

// The flash as it must be after writing `image`: the image, then 0xFF up to the flash size.
inline Bytes Flashed(const Bytes &image, std::size_t flashBytes) {
    Bytes flash(flashBytes, 0xFF);
    std::copy_n(image.begin(), std::min(image.size(), flashBytes), flash.begin());
    return flash;
}

// Pages of the dump that are neither untouched (all 0xFF) nor exactly the image's page: what a
// board holds after a partial or wrong write. Empty when every page is one or the other.
inline std::vector<std::size_t> StrayPages(const Bytes &dump, const Bytes &image,
                                           std::size_t pageBytes = 64) {
    std::vector<std::size_t> stray;
    const Bytes want = Flashed(image, dump.size());
    for (std::size_t at = 0; at < dump.size(); at += pageBytes) {
        const std::size_t n = std::min(pageBytes, dump.size() - at);
        const auto page = dump.begin() + static_cast<std::ptrdiff_t>(at);
        const bool blank = std::all_of(page, page + static_cast<std::ptrdiff_t>(n),
                                       [](std::uint8_t b) { return b == 0xFF; });
        if (!blank && !std::equal(page, page + static_cast<std::ptrdiff_t>(n),
                                  want.begin() + static_cast<std::ptrdiff_t>(at)))
            stray.push_back(at / pageBytes);
    }
    return stray;
}

} // namespace e2e
