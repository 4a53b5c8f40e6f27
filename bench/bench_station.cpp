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
#include "BenchRun.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace bench;

namespace {

constexpr int ImageBytes = 8 * 1024;
constexpr int PageBytes = 64;
constexpr int FrameBytes = PageBytes + 5;
constexpr int Pages = ImageBytes / PageBytes;
constexpr long PageTickMs = 50;

// ---------------------------------------------------------------------------------------------
// One run: n boards at once (n = 1: the single-board program path)

struct Outcome {
    Run run;
    std::map<int, Wire> gaps;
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
    o.run = RunMeasured(args, dir, "cli", {}, 120000);
    // The kernel's own maximum, in case the last samples missed the peak.
    o.run.peakKb = std::max(o.run.peakKb, o.run.rusageKb);
    StopBoards(boards); // writes the dumps
    o.gaps = ReadTranscript(boards.log, FrameBytes);
    o.ok = o.run.exitCode == 0;
    for (int k = 0; k < count; ++k) {
        const bool good = Holds(boards.Dump(k), image);
        o.flashGood.push_back(good);
        o.ok = o.ok && good && static_cast<int>(o.gaps[k].frameMs.size()) == Pages;
    }
    return o;
}

} // namespace

int main(int argc, char **argv) {
    SetName("bench_station");
    Options options{BOARD_PROGRAM, CLI_PROGRAM, {}, false};
    std::string window = STATION_WINDOW_PROGRAM;
    int count = 8, windowCount = 16;
    const auto own = [&](const std::string &arg, const std::function<std::string()> &value) {
        if (arg == "--boards")
            count = std::max(2, std::atoi(value().c_str()));
        else if (arg == "--window-boards")
            windowCount = std::max(2, std::atoi(value().c_str()));
        else if (arg == "--window")
            window = value();
        else
            return false;
        return true;
    };
    if (!ReadOptions(argc, argv, options, own,
                     "usage: bench_station [--boards N] [--window-boards N] [--board PATH] [--cli PATH]\n"
                     "                     [--window PATH] [--summary FILE] [--keep]\n"))
        return 64;
    const std::string &board = options.board, &cli = options.cli, &summary = options.summary;
    const bool keep = options.keep;

    const fs::path work = MakeWorkFolder("station");

    const std::vector<std::uint8_t> image = SampleFirmware(ImageBytes);
    const fs::path firmware = work / "firmware.blc";
    WriteFirmware(firmware, image);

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
    auto row = [](const std::string &name, const Wire &g, bool good) {
        std::printf("%-14s %8zu %9.1f ms %+5.1f%% %6ld ms %+5.0f%%  %s\n", name.c_str(), g.frameMs.size(),
                    g.medianGapMs, OverPct(g.medianGapMs, PageTickMs), g.maxGapMs,
                    OverPct(double(g.maxGapMs), PageTickMs), good ? "holds the image" : "WRONG");
    };
    row("one board", single.gaps.count(0) ? single.gaps.at(0) : Wire{}, single.flashGood.at(0));
    for (int k = 0; k < count; ++k)
        row("board " + std::to_string(k), station.gaps.count(k) ? station.gaps.at(k) : Wire{},
            station.flashGood.at(k));
    if (!window.empty())
        for (int k = 0; k < windowCount; ++k)
            row("window " + std::to_string(k), windowed.gaps.count(k) ? windowed.gaps.at(k) : Wire{},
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
            const Wire g = station.gaps.count(k) ? station.gaps.at(k) : Wire{};
            out << "board" << k << "_gap_median_ms=" << g.medianGapMs << "\nboard" << k
                << "_gap_max_ms=" << g.maxGapMs << "\n";
        }
        if (!window.empty()) {
            out << "window_boards=" << windowCount << "\nwindow_ok=" << windowed.ok
                << "\nwindow_wall_ms=" << windowed.run.wallMs
                << "\nwindow_peak_rss_kb=" << windowed.run.peakKb << "\n";
            for (int k = 0; k < windowCount; ++k) {
                const Wire g = windowed.gaps.count(k) ? windowed.gaps.at(k) : Wire{};
                out << "window" << k << "_gap_median_ms=" << g.medianGapMs << "\nwindow" << k
                    << "_gap_max_ms=" << g.maxGapMs << "\n";
            }
        }
        if (!out)
            Die("cannot write " + summary);
    }
    const bool ok = single.ok && station.ok && (window.empty() || windowed.ok);
    KeepOrRemove(work, keep || !ok);
    return ok ? 0 : 1;
}
