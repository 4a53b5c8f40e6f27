// A production station: several boards updated at the same time in one process, each with its own window
// logic, bridge and timers on one shared loop; or, watching, each bridge updated once as it is plugged in.
// Each board that got a whole image is counted in the settings file as it ends (while another program
// holds its lock, again on a timer: no board waits for it); at the end a summary of every board, one exit
// code for all, and the rest of the settings written once.
#pragma once

#include "Bridge.h"
#include "EventLoop.h"
#include "Settings.h"
#include "StationOutput.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct StationOptions {
    std::string firmware;           // absolute, UTF-8
    std::vector<std::string> ports; // empty: every CP210x bridge found
    bool watch = false;             // update each bridge as it appears, until interrupted
    bool verbose = false;
    bool fast = false;
    std::optional<BridgeWay> way; // how the boards are reached; none: as the settings say
    std::string record;           // the update record's file, absolute; empty: as the settings say
    bool live = false; // one live line per board (a terminal), instead of lines prefixed with the port
};

class Station {
public:
    // Looks for a watched port this often.
    static constexpr unsigned PollMs = 250;

    Station(EventLoop &loop, StationOptions options);
    ~Station();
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

    // The exit code of several boards: 0 when all succeeded, else the worst single-board code, in the
    // order 130, 1, 2 (a board not counted in the settings file makes a 0 or 2 into 3 at the end).
    static int OverallCode(const std::vector<int> &codes);

private:
    class Board;
    friend class Board;
    struct Row {
        std::string port, serial, result;
        int stage = 0;
        double seconds = 0;
        int code = 0;
        std::size_t order = 0;
    };
    struct Watched {
        int polls = 0;        // consecutive polls that found the port
        bool updated = false; // an update began since it appeared
    };

    void StartBoard(const std::string &port, const std::string &identity);
    void BoardEnded(Board &board);
    void Poll();
    void Refresh();
    void StopBoards();
    void FinishWhenIdle();
    void Finish();
    void End(int code, bool written);
    void WriteSettings();
    void Count(int wholeImages);
    void PrintSummary();
    bool Busy(const std::string &identity) const;
    BridgeWay Way() const;

    EventLoop &loop;
    StationOptions options;
    StationOutput output;
    std::string settingsPath;
    Settings settings;                          // read once, at the start
    SettingsWriter counts;                      // the counts owed to the settings file, the end's write
    std::vector<std::unique_ptr<Board>> boards; // in flight, and ended ones not yet put away
    std::vector<Row> rows;                      // of ended boards, in the order they ended
    std::map<std::string, Watched> watched;     // by the port's identity
    std::string troubleShown;                   // the last trouble with the settings file shown
    bool watching = false;
    std::size_t draining = 0; // the watch was ended and waits for this many boards in flight
    std::size_t begun = 0;    // boards begun so far
    bool finished = false;
    TimerQueue::Timer pollTimer;    // looks for bridges plugged in, while watching
    TimerQueue::Timer refreshTimer; // redraws the live lines on a terminal
};
