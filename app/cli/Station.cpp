#include "Station.h"
#include "BoardHost.h"
#include "Bridge.h"
#include "FirmwareImage.h"
#include "IniFile.h"
#include "PortName.h"
#include "Utf8Path.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

std::string SettingsPath() {
    return Utf8String(Utf8Path(WorkingFolder()) / "Tarnwick.ini");
}

const char *ResultText(int code) {
    switch (code) {
    case BoardHost::ExitDone:
        return UpdateResult::Success;
    case BoardHost::ExitFailedCheck:
        return UpdateResult::FailedCheck;
    case BoardHost::ExitStuck:
        return UpdateResult::Stopped;
    case BoardHost::ExitInterrupted:
        return UpdateResult::Interrupted;
    default:
        return UpdateResult::Unknown;
    }
}

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", seconds);
    return text;
}

// "the board being updated is", "the 3 boards being updated are": verb is "is", "was" or "were".
std::string InFlight(std::size_t n, const char *singular, const char *plural) {
    return n == 1 ? std::string("the board being updated ") + singular
                  : "the " + std::to_string(n) + " boards being updated " + plural;
}

// A board's bridge, made before the board host that is given it.
struct OwnBridge {
    std::unique_ptr<BridgeBackend> bridge;
};

} // namespace

// One board of the station: its own bridge, and whatever it shows goes to the station's output.
class Station::Board final : private OwnBridge, public BoardHost {
public:
    Board(Station &station_, std::string port_, std::string identity_)
        : OwnBridge{MakeSerialBridge()},
          BoardHost(station_.loop, station_.options.firmware, station_.options.verbose, bridge.get()),
          port(std::move(port_)), identity(std::move(identity_)), started(Clock::now()), station(station_) {
        // A failed check, or the hold after the start of the application, must not hold up the others.
        holdOnLoop = true;
    }

    const std::string port;
    const std::string identity; // what the port names (PortIdentity)
    const Clock::time_point started;
    int countAtStart = 0;  // the whole images counted in the settings, when it began
    std::size_t order = 0; // boards started before it

    // Ends the update where it is.
    void Stop() {
        if (Ended())
            return;
        const int stage = Form().Stage;
        Form().RecordInterrupted();
        OnNote("tarnwick-cli: interrupted at stage " + std::to_string(stage) + " (" + StageName(stage) + ")");
        End(ExitInterrupted);
    }

    // The board's live line: port, stage, progress.
    std::string LiveLine() {
        TForm1 &form = Form();
        const int position = Progress();
        const int filled = position / 5;
        return port + "  " + std::to_string(int(form.Stage)) + " " + StageName(form.Stage) + "  [" +
               std::string(filled, '#') + std::string(20 - filled, '.') + "] " + std::to_string(position) +
               "%";
    }

    void Terminate() override { End(ExitFailedCheck); }
    // A diagnostic (a record not appended, the reason a port would not open) names its board, as
    // every other line of a board does.
    void Diagnostic(const std::string &text) override { OnNote(text); }

protected:
    void OnMark(const std::string &caption) override {
        if (!station.output.Live())
            station.output.BoardLine(port, caption, false);
    }
    void OnProgress(int percent) override {
        if (!station.output.Live() && station.options.verbose)
            station.output.BoardLine(port, "progress: " + std::to_string(percent) + "%", false);
    }
    void OnStatus(const std::string &text) override {
        station.output.BoardLine(port, "status: " + text, false);
    }
    void OnMessage(const std::string &text) override { station.output.BoardLine(port, text, true); }
    void OnPrompt(const std::string &text) override {
        // The prompts the console answers itself would only push the lines that matter off the screen.
        if (station.options.verbose)
            OnMessage(text);
    }
    void OnNote(const std::string &text) override { station.output.BoardLine(port, text, true); }
    void OnEnd(int) override { station.BoardEnded(*this); }

private:
    Station &station;
};

Station::Station(EventLoop &loop_, StationOptions options_)
    : loop(loop_), options(std::move(options_)), output(options.live), settingsPath(SettingsPath()),
      settings(LoadSettings(settingsPath)), counts(loop.Timers(), settingsPath),
      pollTimer(loop.Timers(), [this] { Poll(); }), refreshTimer(loop.Timers(), [this] { Refresh(); }) {}

Station::~Station() = default;

int Station::OverallCode(const std::vector<int> &codes) {
    for (const int worst : {BoardHost::ExitInterrupted, BoardHost::ExitFailedCheck, BoardHost::ExitStuck})
        if (std::find(codes.begin(), codes.end(), worst) != codes.end())
            return worst;
    return BoardHost::ExitDone;
}

int Station::Run() {
    if (output.Live())
        refreshTimer.Start(100);
    if (options.watch) {
        watching = true;
        std::string what = "every CP210x bridge";
        if (!options.ports.empty()) {
            what.clear();
            for (const std::string &port : options.ports)
                what += (what.empty() ? "" : ", ") + port;
        }
        output.Line("tarnwick-cli: watching " + what +
                        "; each board is updated once it is plugged in. Ctrl-C ends",
                    true);
        Poll();
        pollTimer.Start(PollMs);
    } else {
        const std::vector<std::string> ports = options.ports.empty() ? ListBridgePorts(Way()) : options.ports;
        if (ports.empty()) {
            output.Line("tarnwick-cli: no CP210x bridge found", true);
            return BoardHost::ExitFailedCheck;
        }
        // One update per port, however many names the system gives it.
        for (const std::string &port : ports)
            if (const std::string identity = PortIdentity(port); !Busy(identity))
                StartBoard(port, identity);
    }
    return loop.Run();
}

void Station::StartBoard(const std::string &port, const std::string &identity) {
    boards.push_back(std::make_unique<Board>(*this, port, identity));
    Board &board = *boards.back();
    board.order = begun++;
    TForm1 &form = board.Form();
    form.SharedSettings = &settings;
    form.PortOverride = port;
    form.FastMode = options.fast;
    form.WayOverride = Way();
    form.RecordFile = options.record;
    board.Start();
    board.countAtStart = form.SECnt.Value;
}

BridgeWay Station::Way() const {
    BridgeWay way = BridgeWay::Auto;
    if (options.way)
        way = *options.way;
    else
        ParseBridgeWay(settings.Bridge, &way);
    return way;
}

bool Station::Busy(const std::string &identity) const {
    return std::any_of(boards.begin(), boards.end(),
                       [&](const auto &board) { return board->identity == identity && !board->Ended(); });
}

void Station::BoardEnded(Board &board) {
    TForm1 &form = board.Form();
    Row row;
    row.port = board.port;
    row.code = board.Code();
    // The record knows a page error from other stops, and the bridge's serial number; an update that
    // never reached "Старт" has none.
    const std::optional<UpdateRecord> &record = form.LastRecord;
    row.result = record ? record->result : ResultText(row.code);
    row.serial = record && !record->serialNumber.empty() ? record->serialNumber : "-";
    row.stage = form.Stage;
    row.seconds = std::chrono::duration<double>(Clock::now() - board.started).count();
    row.order = board.order;
    rows.push_back(row);
    // Counted at once: a later failure, interrupt or crash of the station must not lose it.
    Count(std::max(form.SECnt.Value - board.countAtStart, 0));
    output.BoardLine(row.port,
                     row.result + ", stage " + std::to_string(row.stage) + " (" +
                         BoardHost::StageName(row.stage) + "), " + Seconds(row.seconds),
                     false);
    // Put away on a later turn: the board's own handler is still running. Its port closes with it.
    loop.Post([this, ended = &board] {
        boards.erase(
            std::remove_if(boards.begin(), boards.end(), [&](const auto &b) { return b.get() == ended; }),
            boards.end());
        FinishWhenIdle();
    });
}

void Station::Poll() {
    std::vector<std::string> names;
    if (options.ports.empty()) {
        names = ListBridgePorts(Way());
    } else {
        for (const std::string &port : options.ports)
            if (PortPresent(port))
                names.push_back(port);
    }
    // Ports by what they name: two names that come to name one port are one board. Boards found in one
    // look start in the order their names came (as named with --port, or as listed), not in the order of
    // device numbers, which the system hands out as it likes.
    std::map<std::string, std::string> present; // identity: the first name found for it
    std::vector<std::string> found;             // identities, in the order of their names
    for (const std::string &port : names) {
        const std::string identity = PortIdentity(port);
        if (present.emplace(identity, port).second)
            found.push_back(identity);
    }
    // Gone: plugged in again later, it is a new board to update.
    for (auto &[identity, state] : watched) {
        if (!present.count(identity))
            state = Watched{};
    }
    for (const std::string &identity : found) {
        const std::string &port = present[identity];
        Watched &state = watched[identity];
        ++state.polls;
        // Found twice in a row: the system has finished making the port (its access rights come a moment
        // after the device). A board still busy on a port that came back is let finish first.
        if (!state.updated && state.polls >= 2 && !Busy(identity)) {
            state.updated = true;
            StartBoard(port, identity);
        }
    }
}

void Station::Refresh() {
    std::vector<std::string> lines;
    for (const auto &board : boards)
        if (!board->Ended())
            lines.push_back(board->LiveLine());
    if (watching)
        lines.push_back("watching for boards: " + std::to_string(rows.size()) +
                        (rows.size() == 1 ? " update" : " updates") + " ended so far; Ctrl-C ends");
    output.ShowLive(lines);
}

void Station::StopBoards() {
    for (std::size_t i = 0; i < boards.size(); ++i)
        boards[i]->Stop();
}

void Station::Interrupt() {
    // At the end, while the lock of the settings file is waited for: that wait is given up.
    if (finished) {
        counts.GiveUp();
        return;
    }
    const auto inFlight = static_cast<std::size_t>(
        std::count_if(boards.begin(), boards.end(), [](const auto &board) { return !board->Ended(); }));
    if (watching) {
        // The first interrupt of a watch: no new board, and those in flight may finish.
        watching = false;
        pollTimer.Stop();
        if (inFlight == 0) {
            output.Line("tarnwick-cli: the watch ended; no board was being updated", true);
        } else {
            draining = inFlight;
            output.Line("tarnwick-cli: the watch ends once " + InFlight(inFlight, "is", "are") +
                            " done; Ctrl-C again stops " + (inFlight == 1 ? "it" : "them"),
                        true);
        }
        FinishWhenIdle();
        return;
    }
    StopBoards();
    if (options.watch) {
        draining = 0;
        output.Line(inFlight == 0
                        ? std::string("tarnwick-cli: the watch ended; no board was being updated")
                        : "tarnwick-cli: the watch ended; " + InFlight(inFlight, "was", "were") + " stopped",
                    true);
    }
}

void Station::Terminate() {
    if (finished) {
        counts.GiveUp();
        return;
    }
    if (watching) {
        watching = false;
        pollTimer.Stop();
    }
    Interrupt();
    // A watch with no board in flight has nothing left to wait for.
    FinishWhenIdle();
}

void Station::FinishWhenIdle() {
    if (watching || finished || !boards.empty())
        return;
    if (draining > 0)
        output.Line("tarnwick-cli: the watch ended; " + InFlight(draining, "was", "were") + " done", true);
    Finish();
}

void Station::Finish() {
    finished = true;
    pollTimer.Stop();
    refreshTimer.Stop();
    output.ShowLive({});
    PrintSummary();
    std::vector<int> codes;
    for (const Row &row : rows)
        codes.push_back(row.code);
    const int code = OverallCode(codes);
    // The rest as after one board: written at a normal end, not after a failed check or an interrupt; the
    // whole images are counted whatever the end.
    if (code == BoardHost::ExitDone || code == BoardHost::ExitStuck)
        WriteSettings();
    counts.Finish([this, code](bool written) { End(code, written); });
    if (counts.Finishing())
        output.Line("tarnwick-cli: waiting up to " + std::to_string(SettingsWriter::EndWaitMs / 1000) +
                        " s for " + IniFileLock::PathFor(settingsPath) +
                        ", held by another program, to write the settings file (Ctrl-C gives up)",
                    true);
}

void Station::End(int code, bool written) {
    if (!written && counts.Trouble() != troubleShown)
        output.Line(counts.Trouble(), true);
    const int uncounted = counts.Uncounted();
    if (uncounted > 0) {
        output.Line("tarnwick-cli: " + std::to_string(uncounted) + (uncounted == 1 ? " board" : " boards") +
                        " with a whole image could not be counted in " + settingsPath,
                    true);
        if (code == BoardHost::ExitDone || code == BoardHost::ExitStuck)
            code = BoardHost::ExitUncounted;
    }
    loop.Quit(code);
}

void Station::PrintSummary() {
    // In the order the boards began: the order of the ports given, or of their plugging in.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.order < b.order; });
    std::vector<std::vector<std::string>> table = {{"port", "serial number", "result", "stage", "time"}};
    for (const Row &row : rows)
        table.push_back({row.port, row.serial, row.result,
                         std::to_string(row.stage) + " " + BoardHost::StageName(row.stage),
                         Seconds(row.seconds)});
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
            line += last ? pad + cells[i] : cells[i] + pad + "  ";
        }
        output.Line(line, false);
    }
}

void Station::WriteSettings() {
    // As a window that took the settings read at the start would write them at its close, with the
    // firmware given as its file.
    Settings written = settings;
    // Its handlers take the first device whatever the file says, and the baud rate of its connect for any
    // entry chosen.
    written.MC = 0;
    if (written.BaudRate >= 0)
        written.BaudRate = 6;
    written.FileName = options.firmware;
    written.FileOpenExt = Settings::FilterAfter(FileExtension(options.firmware) == ".hex");
    // The file's count already holds the boards counted as they ended; what is left is added to it.
    counts.Save(written);
}

void Station::Count(int wholeImages) {
    counts.Count(wholeImages);
    // A lock held by another program is tried again on a timer, without a word; any other trouble is
    // said once, and tried again as the next board ends, and at the end.
    if (!counts.LockHeld() && !counts.Trouble().empty() && troubleShown.empty()) {
        troubleShown = counts.Trouble();
        output.Line(troubleShown, true);
    }
}
