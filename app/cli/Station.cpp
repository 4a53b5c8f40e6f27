/*
 * Updates several boards on one event loop and tells the operator how they fare. Run starts the
 * boards or a watch for plugged-in ones; the model then calls back with marks, progress, texts and
 * ends, which become lines per board or a live display. Once no watch is on and no board is left,
 * FinishWhenIdle leads to Finish, which prints the summary and has the model complete its writes,
 * and End quits the loop with the model's exit code. Interrupt and Terminate steer a run towards
 * that same end.
 */
#include "Station.h"
#include "IniFile.h"
#include "Terminal.h"
#include "UpdateRecord.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// "the board being updated is", "the 3 boards being updated are": verb is "is", "was" or "were".
std::string InFlight(std::size_t n, const char *singular, const char *plural) {
    // Callers word the case of no board themselves, so n is at least 1 here.
    return n == 1 ? std::string("the board being updated ") + singular
                  : "the " + std::to_string(n) + " boards being updated " + plural;
}

} // namespace

// The text has no closing punctuation, because FirmwareReady appends what the refusal means for
// the boards. Empty when the file loaded.
std::string FirmwareRefusal(const FirmwareLoad &load, const std::string &name) {
    switch (load.trouble) {
    case FirmwareTrouble::None:
        return {};
    case FirmwareTrouble::Missing:
        return "tarnwick-cli: cannot read " + name + ": No such file or directory";
    case FirmwareTrouble::Unreadable:
        return "tarnwick-cli: cannot read " + name + ": " + load.error;
    case FirmwareTrouble::HexDefect:
        return "tarnwick-cli: " + name + " is not a valid Intel HEX file: line " + std::to_string(load.line) +
               ": " + HexDefectText(load.defect);
    case FirmwareTrouble::NoData:
        return "tarnwick-cli: " + name + " holds no data to write";
    case FirmwareTrouble::Changing:
        return "tarnwick-cli: " + name + " is still being written (its size or time keeps changing)";
    }
    return {};
}

namespace {
// Takes the options by value: the pointer to the file work goes into the model's copy, and the
// station's own options stay without it.
StationOptions WritingThrough(StationOptions options, FileWork &files) {
    options.files = &files;
    return options;
}
} // namespace

// Replies of the file work are posted to the loop, so what they do to the model happens on the
// loop's thread, between other tasks and never in the middle of one.
Station::Station(EventLoop &loop_, StationConsoleOptions options_)
    : loop(loop_), options(std::move(options_)), output(options.live),
      files([this](FileWork::Reply reply) { loop.PostFromAnyThread(std::move(reply)); }),
      model(loop, WritingThrough(options.station, files), *this),
      refreshTimer(loop.Timers(), [this] { Refresh(); }), waitNotice(loop.Timers(), [this] { SayWait(); }),
      endGrace(loop.Timers(), [this] {
          // Stopped first, so that the grace runs out once and does not fire again.
          endGrace.Stop();
          model.GiveUp();
      }) {}

Station::~Station() = default;

int Station::Run() {
    if (output.Live())
        refreshTimer.Start(100);
    if (options.watch) {
        watching = true;
        std::string what = "every CP210x bridge";
        if (!options.station.slots.empty()) {
            what.clear();
            for (const StationSlot &slot : options.station.slots)
                what += (what.empty() ? "" : ", ") + slot.port;
        }
        output.Line("tarnwick-cli: watching " + what +
                        "; each board is updated once it is plugged in. Ctrl-C ends",
                    true);
        // Starts from the size and time of the load already made, so that a file untouched since
        // then is not taken for a new one at the first check.
        stamp = options.station.loaded ? FirmwareStamp{true, options.station.loaded->fileSize,
                                                        options.station.loaded->fileTime}
                                       : FirmwareStamp{};
        // Set before the watch begins, so that the first board found is already held back while
        // the firmware does not load.
        model.mayStart = [this] { return FirmwareReady(); };
        model.Watch(true);
    } else if (model.StartBoards(false) == 0) {
        // Returns without entering the loop: no board would ever end, so nothing would call Quit.
        // No summary is printed either.
        output.Line("tarnwick-cli: no CP210x bridge found", true);
        return BoardHost::ExitFailedCheck;
    }
    return loop.Run();
}

// Tells the model whether a board may start now. The file is loaded again only when its stamp
// differs from the last one or it was still changing; otherwise the last verdict stands, so asking
// often costs little.
bool Station::FirmwareReady() {
    const std::string &path = options.station.firmware;
    const FirmwareStamp now = StampOf(path);
    if (now == stamp && !firmwareChanging)
        return firmwareOk;
    // The stamp was taken before the load: a write that comes during the load gives another stamp
    // at the next call, and the file is read again.
    stamp = now;
    const FirmwareLoad load = loader.Load(path, ConsoleFirmwareLoad);
    firmwareOk = load.Ok();
    firmwareChanging = load.trouble == FirmwareTrouble::Changing;
    // A file replaced by another build is refused as one that does not load, until the approved is back.
    const bool unapproved =
        firmwareOk && !options.approved.empty() && load.firmware->sha256 != options.approved;
    // The model gets the new image only here, so a refused file never replaces the one it holds.
    // The good news is said only if a refusal was said before; a new build that simply loads
    // passes without a word.
    if (firmwareOk && !unapproved) {
        model.SetFirmware(load.firmware);
        if (!firmwareTold.empty())
            output.Line("tarnwick-cli: " + path + " loads again (SHA-256 " + load.firmware->sha256.substr(0, 16) +
                            "); boards plugged in are updated with it",
                        true);
        firmwareTold.clear();
        return true;
    }
    // Said once for each reason; the boards wait for a file that loads.
    firmwareOk = false;
    // This also covers a file that loads but is not the approved one: firmwareOk is false by now,
    // so later calls with the same stamp refuse it without hashing it again.
    const std::string refusal = unapproved
                                    ? UnapprovedText(path, load.firmware->sha256, options.approved) +
                                          "; no board is updated until the approved firmware is back"
                                    : FirmwareRefusal(load, path) + "; no board is updated until it loads";
    if (refusal != firmwareTold)
        output.Line(refusal, true);
    firmwareTold = refusal;
    return false;
}

std::string Station::LiveLine(StationBoard &board) {
    const int position = board.Progress();
    // One cell for each full 5%: 47 gives 9 '#' and 11 '.'. The position has to stay within 0 to
    // 100, as both numbers are repeat counts.
    const int filled = position / 5;
    const int stage = board.Form().Stage;
    return board.port + "  " + BoardHost::StageName(stage) + "  [" + std::string(filled, '#') +
           std::string(20 - filled, '.') + "] " + std::to_string(position) + "%";
}

// A live display already shows the step in the board's line, so marks are printed only without
// one.
void Station::BoardMark(StationBoard &board, const std::string &caption) {
    if (!output.Live())
        output.BoardLine(board.port, caption, false);
}

void Station::BoardProgress(StationBoard &board, int percent) {
    if (!output.Live() && options.station.verbose)
        output.BoardLine(board.port, "progress: " + std::to_string(percent) + "%", false);
}

void Station::BoardText(StationBoard &board, Text kind, const std::string &text) {
    switch (kind) {
    case Text::Status:
        output.BoardLine(board.port, "status: " + text, false);
        break;
    case Text::Prompt:
        // The prompts the console answers itself would only push the lines that matter off the screen.
        if (options.station.verbose)
            output.BoardLine(board.port, text, true);
        break;
    case Text::Message:
    case Text::Note:
        output.BoardLine(board.port, text, true);
        break;
    }
}

// Gives "success, 41.2 s", or for another result the step it ended in as well: "page-error while",
// the step's name, then the time.
void Station::BoardEnded(StationBoard &, const StationResult &row) {
    const bool passed = row.result == std::string(UpdateResult::Success);
    output.BoardLine(row.port,
                     row.result +
                         (passed ? std::string() : " while " + std::string(BoardHost::StageName(row.stage))) +
                         ", " + Seconds(row.seconds),
                     false);
}

// The usual way to the end of a run without a watch: the last board to go lets FinishWhenIdle
// through.
void Station::BoardGone(bool) {
    FinishWhenIdle();
}

void Station::SettingsTrouble(const std::string &text) {
    if (!text.empty())
        output.Line(text, true);
}

// Said as it begins, and once more when the lines owed got there; not at each try between.
void Station::RecordTrouble(const std::string &text) {
    if (text == recordTold)
        return;
    if (!text.empty())
        output.Line(text + "; the line is kept and tried again", true);
    else if (model.Records().Owed() == 0)
        output.Line("tarnwick-cli: the update record is written again; no line was lost", true);
    else
        return;
    // Not reached when the trouble is over but lines are still owed: the old text stays, so a
    // later call can still say that no line was lost.
    recordTold = text;
}

// Builds the whole live display anew at each tick: a line for each board not yet ended, then the
// watch's own line.
void Station::Refresh() {
    std::vector<std::string> lines;
    for (const auto &board : model.Boards())
        if (!board->Ended())
            lines.push_back(LiveLine(*board));
    if (watching) {
        const std::size_t ended = model.Results().size();
        lines.push_back("watching for boards: " + std::to_string(ended) +
                        (ended == 1 ? " update" : " updates") + " ended so far; Ctrl-C ends");
    }
    output.ShowLive(lines);
}

void Station::Interrupt() {
    // At the end, while the lock of the settings file is waited for: that wait is given up.
    if (model.Finished()) {
        model.GiveUp();
        return;
    }
    // Counted before StopBoards, which may change the number, since the texts below speak of the
    // boards that were in flight.
    const std::size_t inFlight = model.InFlight();
    if (watching) {
        // The first interrupt of a watch: no new board, and those in flight may finish.
        watching = false;
        model.Watch(false);
        if (inFlight == 0) {
            output.Line("tarnwick-cli: the watch ended; no board was being updated", true);
        } else {
            // Kept for FinishWhenIdle, which says how many boards were done once the last of them
            // has gone.
            draining = inFlight;
            output.Line("tarnwick-cli: the watch ends once " + InFlight(inFlight, "is", "are") +
                            " done; Ctrl-C again stops " + (inFlight == 1 ? "it" : "them"),
                        true);
        }
        // With no board left this ends the run at once; otherwise it returns, and BoardGone asks
        // again.
        FinishWhenIdle();
        return;
    }
    model.StopBoards();
    if (options.watch) {
        // These boards were stopped, so FinishWhenIdle must not report them as done afterwards.
        draining = 0;
        output.Line(inFlight == 0
                        ? std::string("tarnwick-cli: the watch ended; no board was being updated")
                        : "tarnwick-cli: the watch ended; " + InFlight(inFlight, "was", "were") + " stopped",
                    true);
    }
}

void Station::Terminate() {
    // Where the system leaves a few seconds after telling of the end, the counts may still be written
    // meanwhile; elsewhere a wait for them is given up at once.
    if (EndGraceMs() > 0 && !endGrace.Active())
        endGrace.Start(EndGraceMs());
    // The end has already begun, so there are no boards to stop. With a grace running, endGrace
    // does the giving up.
    if (model.Finished()) {
        if (EndGraceMs() == 0)
            model.GiveUp();
        return;
    }
    if (watching) {
        // Cleared before Interrupt is called, so that it goes straight on to StopBoards; with the
        // flag still set it would let the boards in flight finish first.
        watching = false;
        model.Watch(false);
    }
    Interrupt();
    // A watch with no board in flight has nothing left to wait for.
    FinishWhenIdle();
}

void Station::FinishWhenIdle() {
    // A watch may still bring boards, and an end already begun must not print the summary twice:
    // Terminate gets here both through Interrupt and by its own call.
    if (watching || model.Finished() || !model.Boards().empty())
        return;
    if (draining > 0)
        output.Line("tarnwick-cli: the watch ended; " + InFlight(draining, "was", "were") + " done", true);
    Finish();
}

void Station::Finish() {
    // The timer stops before the live lines are cleared, or a later tick would draw them again
    // below the summary.
    refreshTimer.Stop();
    output.ShowLive({});
    PrintSummary();
    model.Finish([this](int code, bool written) { End(code, written); });
    // A write that goes through at once needs no word; one still waited for after a moment is said.
    if (model.Finishing())
        waitNotice.Start(300);
}

// Names one wait even when both are open: the settings file comes first, the record only if no
// count is open and the lock is not held.
void Station::SayWait() {
    waitNotice.Stop();
    if (!model.Finishing())
        return;
    if (model.Counts().Uncounted() > 0 || model.Counts().LockHeld())
        output.Line("tarnwick-cli: waiting up to " + std::to_string(SettingsWriter::EndWaitMs / 1000) +
                        " s for " + IniFileLock::PathFor(model.SettingsPath()) +
                        ", held by another program, to write the settings file (Ctrl-C gives up)",
                    true);
    else if (model.Records().Owed() > 0)
        output.Line("tarnwick-cli: waiting up to " + std::to_string(RecordWriter::EndWaitMs / 1000) +
                        " s to append " + std::to_string(model.Records().Owed()) +
                        " lines owed to the update record (Ctrl-C gives up)",
                    true);
}

void Station::End(int code, bool written) {
    waitNotice.Stop();
    const SettingsWriter &counts = model.Counts();
    // A trouble the operator has already been told, in the same words, is not repeated.
    if (!written && counts.Trouble() != model.TroubleTold())
        output.Line(counts.Trouble(), true);
    const int uncounted = counts.Uncounted();
    if (uncounted > 0)
        output.Line("tarnwick-cli: " + UncountedText(uncounted, model.SettingsPath()), true);
    // The record file given in the options goes before the one named in the settings.
    if (const std::size_t lost = model.Records().Owed())
        output.Line("tarnwick-cli: " + RecordLinesLostText(lost, model.Options().record.empty()
                                                                     ? model.SettingsRead().RecordFile
                                                                     : model.Options().record),
                    true);
    loop.Quit(code);
}

void Station::PrintSummary() {
    // In the order the boards began: the order of the ports given, or of their plugging in.
    std::vector<StationResult> rows = model.Results();
    std::stable_sort(rows.begin(), rows.end(),
                     [](const StationResult &a, const StationResult &b) { return a.order < b.order; });
    std::vector<std::vector<std::string>> table = {{"port", "serial number", "result", "step", "time"}};
    for (const StationResult &row : rows)
        table.push_back(
            {row.port, row.serial, row.result, BoardHost::StageName(row.stage), Seconds(row.seconds)});
    // The header row sets the number of columns, so a new column needs a cell both there and in
    // each row below it; a longer row would write past widths.
    std::vector<std::size_t> widths(table[0].size(), 0);
    for (const auto &cells : table)
        for (std::size_t i = 0; i < cells.size(); ++i)
            widths[i] = std::max(widths[i], cells[i].size());
    output.Line("", false);
    for (const auto &cells : table) {
        std::string line;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            const bool last = i + 1 == cells.size();
            // Times line up on the right, the rest on the left.
            const std::string pad(widths[i] - cells[i].size(), ' ');
            // A column is as wide as its longest cell, plus two spaces: with /dev/ttyUSB0 (12) in
            // it, "port" (4) gets 8 spaces of padding and the 2 between columns. In the last
            // column "9.5 s" gets one space in front to end level with "12.3 s".
            line += last ? pad + cells[i] : cells[i] + pad + "  ";
        }
        output.Line(line, false);
    }
}

std::string UnapprovedText(const std::string &firmware, const std::string &sha256,
                           const std::string &approved) {
    return "tarnwick-cli: " + firmware + " has SHA-256 " + sha256 + ", not the approved " + approved;
}
