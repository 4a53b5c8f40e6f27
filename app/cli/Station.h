// tarnwick-cli's station: the station model shown on a console. Several boards updated at the same time,
// or, watching, each bridge updated once as it is plugged in; Ctrl-C ends a watch once the boards in flight
// are done; at the end a summary of every board and one exit code for all.
#pragma once

#include "EventLoop.h"
#include "FileWork.h"
#include "FirmwareFile.h"
#include "StationModel.h"
#include "StationOutput.h"

#include <string>
#include <vector>

// How the console loads a firmware file: as the window does with the first device's flash; settled only
// once seen unchanged for a second by our own clock, whatever the file's time says.
inline const FirmwareLoadOptions ConsoleFirmwareLoad{std::size_t(TargetDevices[0].FlashKB) * 1024, false, false};

// "tarnwick-cli: cannot read fw.blc: No such file or directory": why a load is refused, for standard error.
std::string FirmwareRefusal(const FirmwareLoad &load, const std::string &name);

struct StationConsoleOptions {
    StationOptions station;
    bool watch = false; // update each bridge as it appears, until interrupted
    bool live = false;  // one live line per board (a terminal), instead of lines prefixed with the port
    // The approved firmware's SHA-256 (lower case); a file read again with another updates no board.
    // Empty: any.
    std::string approved;
};

// "tarnwick-cli: fw.blc has SHA-256 1a2b..., not the approved 3c4d..."
std::string UnapprovedText(const std::string &firmware, const std::string &sha256,
                           const std::string &approved);

class Station final : private StationObserver {
public:
    Station(EventLoop &loop, StationConsoleOptions options);
    ~Station() override;
    Station(const Station &) = delete;
    Station &operator=(const Station &) = delete;

    // Runs until every board has ended (watching: until interrupted and the boards in flight are
    // done); returns the exit code.
    int Run();
    // Ctrl-C. Boards in flight are stopped, except in a watch: its first interrupt ends the watch once
    // they are done, and only a second one stops them.
    void Interrupt();
    // SIGTERM, SIGHUP, the console closed: the boards in flight are stopped at once, watching or not.
    void Terminate();

    static int OverallCode(const std::vector<int> &codes) { return StationModel::OverallCode(codes); }

private:
    // What the model tells.
    void BoardMark(StationBoard &board, const std::string &caption) override;
    void BoardProgress(StationBoard &board, int percent) override;
    void BoardText(StationBoard &board, Text kind, const std::string &text) override;
    void BoardEnded(StationBoard &board, const StationResult &result) override;
    void BoardGone(bool idle) override;
    void SettingsTrouble(const std::string &text) override;
    void RecordTrouble(const std::string &text) override;

    // Watching: the file is read again when it changed, before boards begin; false: none begins now.
    bool FirmwareReady();
    void Refresh();
    void FinishWhenIdle();
    void Finish();
    void End(int code, bool written);
    void SayWait();
    void PrintSummary();
    std::string LiveLine(StationBoard &board);

    EventLoop &loop;
    StationConsoleOptions options;
    StationOutput output;
    // The record lines and the counts are written off the loop; made before the model, which writes
    // through it, and gone after it.
    ThreadFileWork files;
    StationModel model;
    bool watching = false;
    std::size_t draining = 0;       // the watch was ended and waits for this many boards in flight
    TimerQueue::Timer refreshTimer; // redraws the live lines on a terminal
    TimerQueue::Timer waitNotice;   // the end says what it waits for, when it waits more than a moment
    std::string recordTold;         // the record's trouble last said; empty: none
    TimerQueue::Timer endGrace;     // the end of the session: the counts' wait is given up then
    FirmwareLoader loader;
    FirmwareStamp stamp;      // the file's look when it was last read
    bool firmwareOk = true;   // what that read gave
    bool firmwareChanging = false; // it was still being written: looked at again until it settles
    std::string firmwareTold; // the refusal last said; empty: none
};
