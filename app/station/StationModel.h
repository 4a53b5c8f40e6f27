// A production station: several boards updated at the same time in one process, each with its own window
// logic, bridge and timers on one shared loop; all at once, or each bridge updated once as it is plugged
// in. Each board that got a whole image is counted in the settings file as it ends (while another program
// holds its lock, again on a timer: no board waits for it); at the end one exit code for all, and the rest
// of the settings written once. The model shows nothing itself: a view (the console's lines, a window's
// tiles) is told what changed through StationObserver and reads the rest from the model when it draws.
#pragma once

#include "BoardHost.h"
#include "FirmwareFile.h"
#include "Bridge.h"
#include "RecordWriter.h"
#include "Settings.h"
#include "TaskLoop.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A socket of the station: the port a board in it is reached by, and its name for the operator.
struct StationSlot {
    std::string port; // as --port takes it
    std::string name; // empty: the port's
};

struct StationOptions {
    std::string firmware;           // absolute, UTF-8
    // The firmware read once, handed to every board begun: none reads the file. None: each reads it.
    FirmwareValue loaded;
    std::vector<StationSlot> slots; // empty: every CP210x bridge found, each named by its port
    bool verbose = false;           // the boards' status texts are told too
    bool fast = false;
    std::optional<BridgeWay> way; // how the boards are reached; none: as the settings say
    std::string record;           // the update record's file, absolute; empty: as the settings say
    std::string settingsPath;     // empty: Tarnwick.ini of the working folder
    // Where the record lines and the counts are written: a worker off the station's loop in the
    // programs; none: at once, on the loop (tests on the virtual clock).
    FileWork *files = nullptr;
};

// The system's ports: the real ones in the programs, stand-ins in tests.
struct StationPorts {
    std::function<std::vector<std::string>(BridgeWay)> list;  // every CP210x bridge's port, in order
    std::function<bool(const std::string &)> present;         // a named port is there now
    std::function<std::string(const std::string &)> identity; // what a port's name names (PortIdentity)
    // What tells this plugging of a port from the next one under the same name (BridgePlugging); empty when
    // nothing does. None: nothing does.
    std::function<std::string(const std::string &)> plugging;
    std::function<std::unique_ptr<BridgeBackend>()> makeBridge;
    // The port a slot's name stands for now, for a slot named otherwise than by a port (a USB socket's
    // location on Windows); empty when none is there. None: a slot is named by its port.
    std::function<std::string(const std::string &)> resolve;
    static StationPorts System();
};

// How one board's update ended.
struct StationResult {
    std::string port, slot, serial; // serial: the bridge's serial number, "-" when not known
    std::string result;             // one of UpdateResult
    // For a failure, what failed in the program's own words: the first clause of the message the
    // operator was told ("Загрузчик микроконтроллера не отвечает"); empty for a success.
    std::string failure;
    int stage = 0;
    // For a failure, what the board and its port said, for the operator's words (OperatorCause): why the
    // port would not open at the last try (empty: it opened), the board's last answer or that it gave
    // none ("the board did not answer while testing the link: was it unplugged?"), the page it refused
    // and how, and whether its port was still there at the end.
    std::string openFailure;
    std::string answer;
    PageAnswer refusal = PageAnswer::Accepted;
    int refusedPage = 0;
    bool portThere = true;
    int marks = 0;    // the step marks reached, 0 to 5
    int progress = 0; // the share of the image's pages answered, percent
    double seconds = 0;
    int code = 0;          // BoardHost's exit code
    std::size_t order = 0; // boards begun before it
    bool Passed() const { return code == BoardHost::ExitDone; }
};

class StationModel;

// One board of the station, on its own bridge.
namespace station_detail {
struct OwnBridge {
    std::unique_ptr<BridgeBackend> bridge;
};
} // namespace station_detail

class StationBoard final : private station_detail::OwnBridge, public BoardHost {
public:
    StationBoard(StationModel &model, std::unique_ptr<BridgeBackend> bridge, std::size_t slot,
                 std::string port, std::string identity, std::string plugged);

    const std::size_t slot;     // the model's slot it stands in
    const std::string port;     // the name it was started with
    const std::string identity; // what the port names (PortIdentity): one update on it at a time
    const std::string plugged;  // the identity and the plugging it was begun on (SlotIdentity)
    const std::chrono::steady_clock::time_point started;
    int countAtStart = 0;  // the whole images counted in the settings, when it began
    std::size_t order = 0; // boards begun before it

    // The bridge's serial number once the board's port is open; empty before.
    std::string Serial();
    // The marks reached so far, 0 to 5.
    int Marks() const { return marks; }
    // Ends the update where it is; it is recorded as interrupted, unless the board's application was
    // started: it then ends as done, at once or once the hold after the start is over.
    void Stop();

    void Terminate() override { End(ExitFailedCheck); }
    void Diagnostic(const std::string &text) override { OnNote(text); }

protected:
    void OnMark(const std::string &caption) override;
    void OnProgress(int percent) override;
    void OnStatus(const std::string &text) override;
    void OnMessage(const std::string &text) override;
    void OnPrompt(const std::string &text) override;
    void OnNote(const std::string &text) override;
    void OnEnd(int code) override;

private:
    StationModel &model;
    int marks = 0;
};

// What a view is told, on the loop's thread, as it happens.
class StationObserver {
public:
    enum class Text { Message, Prompt, Note, Status };

    virtual ~StationObserver() = default;
    virtual void BoardAdded(StationBoard &) {}
    virtual void BoardMark(StationBoard &, const std::string &caption) { (void)caption; }
    virtual void BoardProgress(StationBoard &, int percent) { (void)percent; }
    // A message box (answered by the station), a prompt it answers itself, a word of the host's own, a
    // status text (verbose only).
    virtual void BoardText(StationBoard &, Text kind, const std::string &text) {
        (void)kind;
        (void)text;
    }
    // The board has ended and is counted; it is put away on a later turn, and nothing of it may be kept.
    virtual void BoardEnded(StationBoard &, const StationResult &) {}
    // A board was put away; idle: none is left in flight.
    virtual void BoardGone(bool idle) { (void)idle; }
    // The ports found by the last look changed.
    virtual void PortsChanged() {}
    // Trouble with the settings file that keeps a count from being written, once per kind of trouble.
    virtual void SettingsTrouble(const std::string &text) { (void)text; }
    // The update record's lines could not be appended (why), or every line owed now is in the file
    // (empty). Lines not appended are kept and tried again; RecordLinesOwed says how many.
    virtual void RecordTrouble(const std::string &text) { (void)text; }
};

class StationModel {
public:
    // Looks for ports this often while watching or tracking.
    static constexpr unsigned PollMs = 250;

    StationModel(TaskLoop &loop, StationOptions options, StationObserver &observer,
                 StationPorts ports = StationPorts::System());
    ~StationModel();
    StationModel(const StationModel &) = delete;
    StationModel &operator=(const StationModel &) = delete;

    const StationOptions &Options() const { return options; }
    // The firmware of the boards begun from now on, as read once; none: no file (a view keeps boards from
    // starting).
    void SetFirmware(FirmwareValue firmware) {
        options.firmware = firmware ? firmware->path : std::string();
        options.loaded = std::move(firmware);
    }
    const Settings &SettingsRead() const { return settings; }
    const std::string &SettingsPath() const { return settingsPath; }
    TaskLoop &Loop() { return loop; }
    BridgeWay Way() const;

    // The slots: as the options name them, or one per port found (in the order found; a port keeps its
    // slot while it is there, and a new one takes the slot of one gone).
    const std::vector<StationSlot> &Slots() const { return slots; }
    // Whether the slot's port was there at the last two looks (always false before them).
    bool SlotPresent(std::size_t slot) const;
    // The board found in the slot was there when continuous running was chosen (LeavePresent), and waits
    // to be plugged in anew.
    bool SlotLeft(std::size_t slot) const;
    // The port found in the slot at the last look: the slot's own, or the one its socket stands for now;
    // empty when none was there.
    const std::string &SlotPort(std::size_t slot) const;
    // What the port found in the slot at the last look names (a board of the vendor's library by its
    // serial number) and which plugging of it that was; empty when none was there. A board is the one
    // found there while this is its own (StationBoard::plugged).
    const std::string &SlotIdentity(std::size_t slot) const;
    // The board in flight in a slot, or the one that ended there last until it is put away; nullptr.
    StationBoard *BoardIn(std::size_t slot) const;
    // The last result of each slot, if any.
    const std::optional<StationResult> &LastResult(std::size_t slot) const;

    // Asked once before boards begin (at "Старт", or at a look that finds a board to update); false: none
    // begins now. None: they always may.
    std::function<bool()> mayStart;

    // A board on every slot's port (or every bridge found) that has none in flight. With onlyPresent,
    // only on those found there now (while tracking: at the last two looks). Returns how many began.
    std::size_t StartBoards(bool onlyPresent);
    // Watching: each port is updated once as it is plugged in (found at two looks in a row, the same
    // plugging at both); one left plugged in is not updated again, one plugged in again is, even between
    // two looks under the same name. A plugging on which a board was begun in any way counts as updated
    // until it goes; a port stays busy while its board is in flight, whatever is plugged into it.
    void Watch(bool on);
    bool Watching() const { return watching; }
    // The boards the next look finds are left as they are by the watch: only a plugging after it, or a
    // start of its own, updates one. For a change to continuous running, which must start no board.
    void LeavePresent() { leavePresent = true; }
    // Looks for ports every PollMs even when not watching, for a view that shows which are there.
    void Track(bool on);
    // Looks now.
    void Poll();

    std::size_t InFlight() const;
    const std::vector<std::unique_ptr<StationBoard>> &Boards() const { return boards; }
    // Stops every board in flight (each recorded as interrupted).
    void StopBoards();

    // The boards that ended, in the order they ended.
    const std::vector<StationResult> &Results() const { return results; }
    int Passed() const { return passed; }
    // One slot's boards since the station started: passed, failed (an interrupt is neither), and the
    // failures since its last pass.
    struct SlotTally {
        int passed = 0, failed = 0, failedInARow = 0;
    };
    SlotTally Tally(std::size_t slot) const { return slot < tallies.size() ? tallies[slot] : SlotTally{}; }
    int Failed() const { return failed; } // every end but a success or an interrupt
    // The settings' "Cnt" as this station knows it: read at the start, plus the whole images it counted.
    int Counter() const;

    // The end: writes the rest of the settings as after one board (at a normal end: every board done or
    // stopped with nothing left to wait for), and calls done(code, written) once the counts and the record
    // lines owed are written or given up. code is OverallCode of the results, made 3 when a whole image
    // stays uncounted, and 4 when a record line is lost.
    void Finish(std::function<void(int code, bool written)> done);
    // Stops waiting for the lock (and the record file) at the end.
    void GiveUp() {
        counts.GiveUp();
        records.GiveUp();
    }
    bool Finishing() const { return counts.Finishing() || records.Finishing() || finishingRecords; }
    bool Finished() const { return finished; }
    const SettingsWriter &Counts() const { return counts; }
    // The record lines of every board, as they are appended.
    const RecordWriter &Records() const { return records; }
    // What the station owes and has not written: said by the views until it is written.
    std::string OwedText() const;
    // The trouble last told to the observer; empty: none.
    const std::string &TroubleTold() const { return troubleTold; }

    // The exit code of several boards: 0 when all succeeded, else the worst single-board code, in the
    // order 130, 1, 2 (a board not counted in the settings file makes a 0 or 2 into 3 at the end).
    static int OverallCode(const std::vector<int> &codes);

private:
    friend class StationBoard;
    struct Watched {
        int polls = 0;        // consecutive looks that found the port
        bool updated = false; // an update began since it appeared
        bool left = false;    // there when continuous running was chosen (LeavePresent)
    };

    void StartBoard(std::size_t slot, const std::string &port);
    void BoardEnded(StationBoard &board);
    bool Busy(std::size_t slot, const std::string &port);
    std::optional<std::size_t> SlotOf(const std::string &port);
    // What a port names (ports.identity), once per look.
    const std::string &Identity(const std::string &port);
    // That and which plugging of the port it is (ports.plugging), once per look.
    const std::string &Plugged(const std::string &port);
    // The ports to look at: (slot, port) of each named slot's port (present ones only, with onlyPresent),
    // or of every bridge found.
    std::vector<std::pair<std::size_t, std::string>> Candidates(bool onlyPresent);
    void Count(int wholeImages);
    void CountsChanged();
    void WriteSettings();
    void UpdateTimer();

    TaskLoop &loop;
    TaskLoop::Tasks tasks{loop}; // what the station posts to the loop: none of it outlives the station
    StationOptions options;
    StationObserver &observer;
    StationPorts ports;
    std::string settingsPath;
    Settings settings;     // read once, at the start
    FileWork &files;       // where the file work is done
    SettingsWriter counts; // the counts owed to the settings file, the end's write
    RecordWriter records;  // every board's record line, owed until appended
    bool finishingRecords = false;
    std::vector<StationSlot> slots;
    std::vector<bool> present;                             // by slot, at the last look
    std::vector<std::string> found;                        // by slot: the port there at the last look
    std::vector<std::string> foundIdentity;                // by slot: what that port named
    std::vector<std::optional<StationResult>> lastResults; // by slot
    std::vector<std::unique_ptr<StationBoard>> boards;     // in flight, and ended ones not yet put away
    std::vector<StationResult> results;
    bool leavePresent = false;
    std::map<std::string, Watched> watched;        // by the port's identity and plugging (Plugged)
    std::map<std::string, std::string> identities; // by port name, for the look under way
    std::map<std::string, std::string> pluggings;  // by port name, for the look under way
    std::string troubleTold;
    bool watching = false;
    bool tracking = false;
    bool finished = false;
    std::size_t begun = 0;
    int passed = 0, failed = 0, counted = 0;
    std::vector<SlotTally> tallies; // by slot
    TimerQueue::Timer pollTimer;
};
