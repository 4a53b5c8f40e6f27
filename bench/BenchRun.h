// What the real-time benchmarks share: the emulated boards started as a process of their own, a program
// run to its end with its peak memory watched from outside, and the page frames read back from the
// emulator's transcript.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The benchmark's name, put before every message of Die.
void SetName(const std::string &name);
[[noreturn]] void Die(const std::string &what);

// The options every real-time benchmark takes (--board PATH, --cli PATH, --summary FILE, --keep), read
// from the command line; one of the benchmark's own is handed to own with a way to take its value, and
// false from it is a wrong command line: usage goes to stderr and the result is false.
struct Options {
    std::string board, cli, summary;
    bool keep = false;
};
using OwnOption = std::function<bool(const std::string &option, const std::function<std::string()> &value)>;
bool ReadOptions(int argc, char **argv, Options &options, const OwnOption &own, const char *usage);

// This process's peak resident memory (VmHWM), or -1.
long PeakRssKb();

long MsSince(Clock::time_point start);
// A fresh work folder /tmp/tarnwick-NAME-XXXXXX; a reader of the programs' output that goes away does not
// end the benchmark.
fs::path MakeWorkFolder(const std::string &name);
// Kept (and said) when asked or when something failed, so that its transcripts can be read; else removed.
void KeepOrRemove(const fs::path &work, bool keep);
double OverPct(double measured, double allowed);

// count raw bytes that never are 0xFF (no page blank), the same for every run.
std::vector<std::uint8_t> SampleFirmware(std::size_t bytes);
// Written and dated two seconds back: a firmware file written within the last second is not taken.
void WriteFirmware(const fs::path &path, const std::vector<std::uint8_t> &bytes);
std::vector<std::uint8_t> ReadBytes(const fs::path &path);
bool Holds(const fs::path &flashDump, const std::vector<std::uint8_t> &image);

// tarnwick-board serving count boards (one process, one terminal each) with the arguments given, its
// transcript in dir/board.log and its dumps in dir/flash.bin (one board) or dir/flash-K.bin.
struct Boards {
    pid_t pid = -1;
    std::vector<std::string> ports; // board 0 first
    fs::path log;
    fs::path Dump(int k) const;
};
Boards StartBoards(const std::string &program, const fs::path &dir, int count,
                   const std::vector<std::string> &extra = {});
// Ends the emulator, which writes its dumps.
void StopBoards(Boards &boards);

struct Run {
    int exitCode = -1; // -1 when killed by a signal
    long wallMs = 0;   // from start to exit
    long peakKb = 0;   // largest VmHWM seen in /proc while it ran
    long rusageKb = 0; // the kernel's maximum resident set at exit, for comparison
};
// args[0] run in dir with the environment added, its output in dir/NAME.out and dir/NAME.err; killed
// after timeoutMs.
Run RunMeasured(std::vector<std::string> args, const fs::path &dir, const std::string &name,
                const std::map<std::string, std::string> &env, long timeoutMs);

// The emulator's transcript: "   4.563 RX B9 00 00 ..." for one board, "3:    4.563 RX ..." for board 3
// of several; one line per chunk read or written.
struct Wire {
    std::vector<long> frameMs; // when the first byte of each page frame arrived
    long firstRxMs = -1, lastRxMs = -1;
    std::uint8_t firstCommand = 0, lastCommand = 0;
    double medianGapMs = 0;
    long maxGapMs = 0;
};
// Each board's wire, by board number; frameBytes is a page frame's length on the wire.
std::map<int, Wire> ReadTranscript(const fs::path &path, int frameBytes);

} // namespace bench
