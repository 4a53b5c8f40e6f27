// bench_pacing: a whole update of an 8 KiB image in real time, with tarnwick-cli and then with the real
// window (offscreen), each against its own tarnwick-board on a pseudo-terminal. From the emulator's
// transcript it takes the page frames, the gaps between them and the length of the update on the wire;
// from /proc it takes each program's peak resident memory. The figures are set against the waits the
// sequence is built from, at the window's default intervals.
//
// usage: bench_pacing [--board PATH] [--cli PATH] [--window PATH|--no-window] [--summary FILE] [--keep]
// --summary writes the figures as key=value lines; --keep leaves the work folder (transcripts, logs).
#include "BenchRun.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace bench;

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
    const std::vector<std::uint8_t> image = SampleFirmware(ImageBytes);
    const fs::path firmware = dir / "firmware.blc";
    WriteFirmware(firmware, image);

    Update update;
    update.ran = true;
    Boards board = StartBoards(boardProgram, dir, 1,
                               {"--page-words", std::to_string(PageWords), "--flash-kb", std::to_string(FlashKiB)});
    std::vector<std::string> args = program;
    args.insert(args.end(), {"--port", board.ports.at(0), firmware.string()});
    update.run = RunMeasured(args, dir, name, env, 120000);
    StopBoards(board); // writes the dump

    update.flashGood = Holds(board.Dump(0), image);
    update.wire = ReadTranscript(board.log, FrameBytes)[0];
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
    SetName("bench_pacing");
    Options options{BOARD_PROGRAM, CLI_PROGRAM, {}, false};
    std::string window = WINDOW_PROGRAM;
    const auto own = [&](const std::string &arg, const std::function<std::string()> &value) {
        if (arg == "--window")
            window = value();
        else if (arg == "--no-window")
            window.clear();
        else
            return false;
        return true;
    };
    if (!ReadOptions(argc, argv, options, own,
                     "usage: bench_pacing [--board PATH] [--cli PATH] [--window PATH|--no-window] "
                     "[--summary FILE] [--keep]\n"))
        return 64;
    const std::string &board = options.board, &cli = options.cli, &summary = options.summary;
    const bool keep = options.keep;

    const fs::path work = MakeWorkFolder("pacing");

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
    KeepOrRemove(work, keep || !ok);
    return ok ? 0 : 1;
}
