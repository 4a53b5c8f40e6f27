// What a station window shows and what its controls do, free of any toolkit: the firmware chosen once for
// the whole line, one tile per slot, the way of running (all at once, or continuous), the counts, the lock
// and the close. The Qt and Win32 windows draw Tiles() and the rest on a timer of their own, a few times a
// second (never on every byte: the boards' page windows come first), and pass the operator's presses here.
#pragma once

#include "FirmwareFile.h"
#include "StationModel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The firmware file as the line checks it at a glance, loaded as the window loads it.
struct StationFirmware {
    std::string path; // absolute, UTF-8; empty: none chosen
    bool ok = false;
    std::string reason; // why it does not load, in the loader's own words (Russian), when !ok
    std::string name;   // the file's name
    std::uint64_t size = 0;
    std::string date;           // its modification time, as the window shows a file's
    std::string sha256;         // of the whole file, 64 hexadecimal digits
    std::int32_t imageSize = 0; // the bytes of the image to send
    bool changing = false;      // still being written: looked at again until it has settled
    bool unapproved = false;    // it loads, but its SHA-256 is not the approved one
    FirmwareValue loaded;       // what the boards are given, when ok
    // "ADXL345.blc, 6144 байт, 15.12.2026 10:38, SHA-256 1a2b3c4d5e6f7081"; the reason when !ok.
    std::string Summary() const;
};
// loader remembers the last look, for a file that settles.
// changedWhileRunning: the file was seen to change under the station (or is being watched settle): its
// own time is then not taken for settled. approved: the SHA-256 the file must have (lower case), else it
// is refused, both digests said; empty: any.
StationFirmware InspectFirmware(const std::string &path, FirmwareLoader &loader,
                                bool changedWhileRunning = false, const std::string &approved = {});

// How a station window was set up: its command line over [Station] of Tarnwick.ini.
struct StationSetup {
    std::string firmware;           // empty: none yet
    std::vector<StationSlot> slots; // empty: every CP210x bridge found, named by its port
    bool continuous = false;        // each board updated once as it is plugged in
    bool fast = false;
    std::optional<BridgeWay> way;
    std::string record;
    bool locked = false; // the firmware, the way of running and the slots are the file's alone
    // The approved firmware's SHA-256 ([Station] Sha256, lower case): a file with another starts no board.
    // Empty: any.
    std::string approved;
    // Not from the command line: where the station writes its records and counts, a worker off the
    // window's loop in the programs; none: at once, on the loop.
    FileWork *files = nullptr;
};

// A tile's state, for its colour and shape: never the colour alone.
enum class TileState {
    Waiting,     // no board in the slot
    Present,     // a board is there, not being updated (all at once, before "Старт")
    Running,     // being updated
    Passed,      //
    Failed,      //
    Interrupted, // stopped by the close
    CannotOpen,  // the port would not open: nothing was written
};

struct StationTile {
    std::string name;   // the slot's
    std::string port;   // the port, and the location where the system tells it
    std::string serial; // the bridge's serial number; empty when not known
    TileState state = TileState::Waiting;
    std::string symbol; // a shape for the state: "○", "●", "▶", "✔", "✖", "■", "⊘"
    std::string words;  // what it does now, or how it ended
    // Why it failed or would not open and what to do, for the operator; the program's own text for
    // whoever mends the station, in smaller type (and whole in a tooltip). Empty unless it failed.
    std::string help, detail;
    int progress = 0;   // the share of the image's pages answered, percent
    int marks = 0;      // the step marks reached, 0 to 5
    std::string time;   // "12,3 с" once ended, or the time so far
    std::string tally; // the slot's boards since the station started: "Успешно: 12  Ошибок: 1"; empty before
    std::string advice; // after failures in a row: "3 ошибки подряд: проверьте гнездо и кабель"
};

class StationPanel final : private StationObserver {
public:
    // Texts the windows show; the same on every system.
    static constexpr const char *StartText = "Старт";
    static constexpr const char *ChooseText = "Выбрать прошивку…";
    static constexpr const char *AllAtOnceText = "Все сразу";
    static constexpr const char *ContinuousText = "Непрерывно";
    static constexpr const char *LockedText = "Настройки заблокированы в Tarnwick.ini";
    static constexpr const char *NoFirmwareText = "Файл прошивки не выбран";

    StationPanel(TaskLoop &loop, StationSetup setup, StationPorts ports = StationPorts::System(),
                 std::string settingsPath = {});
    ~StationPanel() override;

    const StationSetup &Setup() const { return setup; }
    StationModel &Model() { return *model; }

    // The firmware. A file chosen in the window replaces it, unless locked or a board is in flight; false
    // then. A file that does not load is shown with its reason, and nothing starts.
    const StationFirmware &Firmware() const { return firmware; }
    bool CanChooseFirmware() const;
    bool ChooseFirmware(const std::string &path);
    // While the operator picks a file (a dialog is open), no board starts by itself: the choice would be
    // refused once one is in flight. Also while the close question is open: the boards it counts are the
    // ones it stops.
    void HoldStarts(bool hold);
    // The file dialog is closed: takes the file chosen (none: the dialog was cancelled) and then lets
    // boards start again, so that a board plugged in meanwhile is given the new file, not the old one.
    bool EndChoice(const std::string &chosen);
    // The file may be replaced or mended while the station runs: the window calls this on its redraw
    // timer, and the file is read again when its size or time changed, or while it is still being written
    // (also before boards begin), so that what is shown is what the next boards are given: the bytes read
    // then, from memory.
    void CheckFirmware();

    // The way of running. Continuous starts at once on the boards plugged in.
    bool Continuous() const { return setup.continuous; }
    bool CanChangeWay() const;
    bool SetContinuous(bool on);

    // All at once: "Старт" updates every board present; it is ready again once all have ended.
    bool CanStart() const;
    // Returns how many boards began.
    std::size_t Start();

    std::vector<StationTile> Tiles();
    // "Успешно: 3    Ошибок: 1    Доля ошибок: 25 %    Всего записано: 17": the last, the whole images
    // the settings' counter holds (Cnt in [Counter]), this station's included.
    std::string CountsText() const;
    // A line under the counts: what the operator does next ("Подключите платы и нажмите «Старт»").
    std::string Hint() const;

    // Boards in flight: the window asks once before it closes.
    std::size_t InFlight() const { return model->InFlight(); }
    // "Идёт запись: 2 платы. Прервать и закрыть?"
    std::string CloseQuestion() const;
    // Stops the boards in flight (recorded as interrupted), writes the settings as the console station
    // does and calls closed(code) once the counts are written or given up (at most SettingsWriter's end
    // wait). Called again while waiting: the wait is given up.
    void Close(std::function<void(int code)> closed);
    bool Closing() const { return closing; }

    // Told on the loop's thread: a board ended (for a sound); something to redraw (a window may also just
    // redraw on its timer).
    std::function<void(bool passed)> OnBoardEnded;
    std::function<void()> OnChanged;
    // Trouble that loses what the station keeps, for a line in the window: the settings file (the counts),
    // as it stands now, and the update record, as the last board's line found it. Empty: none.
    std::string Trouble() const;
    // Whole images not yet in the settings file, and that file.
    int Uncounted() const;
    const std::string &SettingsPath() const;

    // Where the system tells a port's USB socket ("Port_#0002.Hub_#0003"); shown on the tile beside the
    // port. None by default.
    std::function<std::string(const std::string &port)> Location;

    // Words for a stage of the sequence.
    static const char *StageWords(int stage);
    // Failures in a row in one slot from which its tile says to check the socket: a board's fault would
    // not come again and again with each new board.
    static constexpr int FailuresToCheck = 3;
    // "3 ошибки подряд: проверьте гнездо и кабель"
    static std::string FailuresInARowText(int failures);

private:
    void BoardEnded(StationBoard &board, const StationResult &result) override;
    void BoardGone(bool idle) override;
    void PortsChanged() override;
    void SettingsTrouble(const std::string &text) override;
    void RecordTrouble(const std::string &text) override;
    void BoardAdded(StationBoard &) override { Changed(); }
    void BoardMark(StationBoard &, const std::string &) override { Changed(); }
    void Changed();
    void ApplyWay();
    // Reads the file again when it changed; whether it loads. With the file work on a worker, the look
    // is made there and what it found is taken once it comes back: until then, what was read last.
    bool RecheckFirmware();
    void LookAway();
    void Looked(const std::string &path, FirmwareStamp now, std::optional<StationFirmware> again);
    void TakeFirmware(StationFirmware now);

    StationSetup setup;
    FirmwareLoader loader;
    FirmwareStamp stamp; // the file's size and time when it was read
    FileWork &files;
    std::shared_ptr<FirmwareLoader> lookLoader; // the worker's, for the looks made there
    bool looking = false;                       // a look is with the worker
    std::shared_ptr<StationPanel *> self;       // what the worker's reply finds: null once this is gone
    StationFirmware firmware;
    std::unique_ptr<StationModel> model;
    std::string recordTrouble;
    // By slot: whether a board was there when its last update ended, and whether that has changed since
    // (the board taken out, or one put in): the result is then no longer shown.
    std::vector<bool> presentAtEnd, swapped;
    std::vector<std::string> identityAtEnd; // by slot: the plugging its last update was begun on
    bool closing = false;
    int held = 0; // HoldStarts(true) not yet released
    std::function<void(int)> closed;
};
