// tarnwick-report over a year of a line: 1,000,000 record lines as the stations write them (RecordJson,
// about 550 bytes each) in two files, with a thousand records in both, read by the program itself. Prints
// the wall time and the peak memory (ru_maxrss) of each run; the generator's own memory is not in them.
#include "UpdateRecord.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the lines of both files together, the repeated ones included: the loop writes 999,000
// records and the repeats bring them to a million.
constexpr int Lines = 1000000;
constexpr int Repeated = 1000; // records of the first file written into the second too

// Spends one draw on each digit and keeps its low four bits. All content comes from a single
// generator, so an added or removed call changes every value after it.
std::string HexOf(std::mt19937_64 &random, int digits) {
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < digits; ++i)
        text += hex[random() & 15];
    return text;
}

// Returns the bytes written to both files, repeats counted twice. The streams are local, so they
// are flushed and closed on return, before a report program opens the files.
std::uint64_t Generate(const fs::path &first, const fs::path &second) {
    // A fixed seed and a fixed start time give the same records on each run, so the figures can be
    // compared.
    std::mt19937_64 random(2026);
    const std::string firmware[] = {HexOf(random, 64), HexOf(random, 64), HexOf(random, 64)};
    const char *paths[] = {"/home/operator/прошивки/ADXL345-1.4.blc",
                           "/home/operator/прошивки/ADXL345-1.5.hex", "C:\\Прошивки\\ADXL345-1.6.blc"};
    std::ofstream a(first, std::ios::binary), b(second, std::ios::binary);
    std::vector<std::string> repeated;
    std::uint64_t bytes = 0;
    const auto start = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20400));
    for (int i = 0; i < Lines - Repeated; ++i) {
        UpdateRecord r;
        const int station = static_cast<int>(random() % 8), slot = static_cast<int>(random() % 16);
        // Records start 31 seconds apart: 999,000 of them span about 358 days, and the largest
        // product, 30,968,969, still fits an int.
        r.start = start + std::chrono::seconds(i * 31);
        r.port = "/dev/ttyUSB" + std::to_string(slot);
        r.usbVendorId = 0x10C4;
        r.usbProductId = 0xEA60;
        r.serialNumber = HexOf(random, 8);
        const int fw = static_cast<int>(random() % 3);
        r.firmwarePath = paths[fw];
        r.firmwareSize = 98304;
        r.firmwareSha256 = firmware[fw];
        r.imageSize = 98304;
        r.imageSha256 = HexOf(random, 64);
        // Out of 1000 rolls, 0 to 24 fail (0 to 299 for the bad slot), 996 to 999 are interrupted
        // and the rest succeed.
        const int roll = static_cast<int>(random() % 1000);
        // Slot 3 of station 2 fails often: the report is to say so.
        const int failsIn = station == 2 && slot == 3 ? 300 : 25;
        if (roll < failsIn) {
            r.result = roll % 3 ? "failed-check" : "page-error";
            // A failed check lands in stage 5 or 6: roll 7 gives 4 + 1 = 5, roll 8 gives 4 + 2 =
            // 6. Multiples of three become page errors in stage 5.
            r.stage = roll % 3 ? 4 + roll % 3 : 5;
            r.message = "Ошибка связи! Отключите плату и начните сначала";
        } else if (roll > 995) {
            r.result = "interrupted";
            r.stage = 5;
            r.message = "interrupted";
        } else {
            r.result = "success";
            r.stage = 7;
        }
        // 384 pages of 256 bytes make up the 98304-byte image; a run that stopped early gets a
        // flat 100.
        r.pagesSent = r.stage == 7 ? 384 : 100;
        r.durationMs = 11000 + static_cast<std::int64_t>(random() % 3000);
        r.end = r.start + std::chrono::milliseconds(r.durationMs);
        // Names count from one while the draws count from zero, so the slot that fails often
        // appears as "Гнездо 4" of "Линия 3".
        r.slot = "Гнездо " + std::to_string(slot + 1);
        r.station = "Линия " + std::to_string(station + 1);
        r.id = HexOf(random, 32);
        const std::string line = RecordJson(r) + "\n";
        bytes += line.size();
        (i % 2 ? b : a) << line;
        // Only even records go to the first file, so the repeats are records 0, 2, up to 1998,
        // kept as text to be byte for byte the same, id included.
        if (i % 2 == 0 && static_cast<int>(repeated.size()) < Repeated)
            repeated.push_back(line);
    }
    // Appended after the second file's own records, so its last thousand lines go back to the
    // earliest times.
    for (const std::string &line : repeated) {
        b << line;
        bytes += line.size();
    }
    return bytes;
}

// The program's wall time in seconds and its peak resident memory in MiB.
std::pair<double, double> Run(const std::vector<std::string> &args) {
    std::fflush(stdout); // not written twice by the child
    // Taken before the fork, so the time covers process start and exit as well as the report's
    // work.
    const auto began = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        std::freopen("/dev/null", "w", stdout);
        // The pointers lead into the strings of args, which outlive the execv call; the list must
        // end in a null pointer.
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, which then prints status 127.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child, whereas RUSAGE_CHILDREN would give the largest of
    // all runs so far.
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // A child ended by a signal has no exit status and is shown as -1; its figures are returned
    // all the same.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::printf("  (exit status %d)\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return {seconds, double(usage.ru_maxrss) / 1024.0};
}

} // namespace

int main() {
    // The process id in the name keeps simultaneous runs out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-bench-report-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path first = dir / "line-a.jsonl", second = dir / "line-b.jsonl", page = dir / "report.html";
    const std::uint64_t bytes = Generate(first, second);
    std::printf("%d record lines, %.0f MB (%.0f bytes a line), %d of them in both files\n", Lines,
                double(bytes) / 1e6, double(bytes) / Lines, Repeated);
    // The first element is the program's path, which execv uses as it stands, without searching
    // PATH.
    const std::vector<std::pair<const char *, std::vector<std::string>>> runs = {
        {"--by slot", {REPORT_PROGRAM, first.string(), second.string()}},
        {"--by day --csv", {REPORT_PROGRAM, "--by", "day", "--csv", first.string(), second.string()}},
        {"--by firmware --html",
         {REPORT_PROGRAM, "--by", "firmware", "--html", page.string(), first.string(), second.string()}},
    };
    for (const auto &[name, args] : runs) {
        const auto [seconds, mib] = Run(args);
        std::printf("tarnwick-report %-22s %6.2f s  peak memory %6.1f MiB\n", name, seconds, mib);
    }
    // Only the variable's presence counts, so even an empty value keeps the files.
    if (std::getenv("BENCH_REPORT_KEEP"))
        std::printf("files kept in %s\n", dir.string().c_str());
    else
        fs::remove_all(dir);
    return 0;
}
