// The rules a station's boards live by on their shared loop: the hold after the start of the application
// waits on the loop (the others go on), an ended board stays still, and one exit code speaks for all.
#include "BoardHost.h"
#include "EventLoop.h"
#include "PortName.h"
#include "Station.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A board host that shows nothing: only its timing is looked at.
class QuietBoard : public BoardHost {
public:
    QuietBoard(EventLoop &loop, bool shared, BridgeBackend *bridge = nullptr)
        : BoardHost(loop, "unused.blc", false, bridge) {
        holdOnLoop = shared;
    }
    void Terminate() override { End(ExitFailedCheck); }
    using BoardHost::End;

protected:
    void OnMark(const std::string &) override {}
    void OnProgress(int) override {}
    void OnStatus(const std::string &) override {}
    void OnMessage(const std::string &) override {}
    void OnNote(const std::string &) override {}
    void OnEnd(int) override {}
};

// A bridge whose arrivals the test tells, from whichever thread it likes, as a port's own thread does.
class ArrivingBridge : public NoBridge {
public:
    bool NotifyArrivals(std::function<void()> arrived_) override {
        std::lock_guard<std::mutex> hold(lock);
        arrived = std::move(arrived_);
        return true;
    }
    void Arrive() {
        std::lock_guard<std::mutex> hold(lock);
        if (arrived)
            arrived();
    }

private:
    std::mutex lock;
    std::function<void()> arrived;
};

} // namespace

TEST(StationRules, ExitCodeIsTheWorstOfTheBoards) {
    struct Case {
        std::vector<int> codes;
        int overall;
    };
    const Case cases[] = {
        {{}, 0},     {{0, 0, 0}, 0},  {{0, 2}, 2},        {{2, 0, 1}, 1},
        {{1, 1}, 1}, {{0, 130}, 130}, {{2, 130, 1}, 130},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Station::OverallCode(c.codes), c.overall) << ::testing::PrintToString(c.codes);
}

// On a loop of its own the hold is the window's busy wait: nothing else runs meanwhile. On a shared
// loop it returns at once, other timers tick through it, and what follows it runs once, 100 ms later.
TEST(StationRules, TheHoldWaitsOnASharedLoopAndBusyAlone) {
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "shared loop" : "own loop");
        EventLoop loop;
        QuietBoard board(loop, shared);
        int ticks = 0, after = 0, ticksAtAfter = -1;
        TimerQueue::Timer other(loop.Timers(), [&] { ++ticks; });
        TimerQueue::Timer guard(loop.Timers(), [&] { loop.Quit(-1); });
        other.Start(10);
        guard.Start(5000);
        const std::uint32_t start = loop.TickCount();
        board.Hold(100, [&] {
            ++after;
            ticksAtAfter = ticks;
            loop.Post([&] { loop.Quit(0); });
        });
        EXPECT_EQ(after, shared ? 0 : 1);
        if (shared) {
            EXPECT_EQ(loop.Run(), 0);
        }
        EXPECT_EQ(after, 1);
        EXPECT_GE(loop.TickCount() - start, 100u);
        if (shared) {
            EXPECT_GE(ticksAtAfter, 5);
        } else {
            EXPECT_EQ(ticksAtAfter, 0);
        }
    }
}

// Once a board has ended (a failed check, an interrupt), its window's timers no longer run, even if the
// window arms them again.
TEST(StationRules, AnEndedBoardStaysStill) {
    EventLoop loop;
    QuietBoard board(loop, true);
    TForm1 &form = board.Form();
    form.Tim.Start();
    EXPECT_TRUE(form.Tim.Count.Active());
    board.Terminate();
    EXPECT_TRUE(board.Ended());
    EXPECT_EQ(board.Code(), BoardHost::ExitFailedCheck);
    EXPECT_FALSE(form.Tim.Count.Active());
    form.Tim.Start();
    form.TimRx.Start();
    EXPECT_FALSE(form.Tim.Count.Active());
    EXPECT_FALSE(form.TimRx.Count.Active());
    // The first end is the one that counts.
    board.End(BoardHost::ExitInterrupted);
    EXPECT_EQ(board.Code(), BoardHost::ExitFailedCheck);
}

// Names of one port agree, names of two ports do not.
TEST(StationRules, PortsAreComparedByWhatTheyName) {
    struct Case {
        const char *a, *b;
        bool same;
    };
    const Case cases[] = {
#ifdef _WIN32
        {"COM5", "com5", true},
        {"COM5", "\\\\.\\COM5", true},
        {"\\\\.\\com5", "Com5", true},
        {"COM5", "COM15", false},
        {"COM5", "COM6", false},
        {"SiUSBXp:1", "SiUSBXp:01", true},
        {"siusbxp:001", "SiUSBXp:1", true},
        {"SiUSBXp:0", "SiUSBXp:00", true},
        {"SiUSBXp:1", "SiUSBXp:10", false},
        {"SiUSBXp:1", "COM1", false},
#else
        {"/dev/null", "/dev/../dev/null", true}, {"/dev/null", "/dev//null", true},
        {"/dev/null", "/dev/zero", false},       {"/nowhere/a", "/nowhere/./a", true},
        {"/nowhere/a", "/nowhere/b", false},
#endif
    };
    for (const Case &c : cases)
        EXPECT_EQ(PortIdentity(c.a) == PortIdentity(c.b), c.same) << c.a << " " << c.b;
}

// Bytes that arrive on a port's own thread as its board ends are told to the loop after the board is put
// away (a station puts an ended board away on a later turn): what they would have run for it never runs.
TEST(StationRules, NothingRunsForABoardPutAway) {
    EventLoop loop;
    ArrivingBridge bridge;
    auto board = std::make_unique<QuietBoard>(loop, true, &bridge);
    TimerQueue::Timer end(loop.Timers(), [&] { loop.Quit(0); });
    loop.Post([&] {
        std::thread([&] { bridge.Arrive(); }).join();
        board->Terminate();
        loop.Post([&] { board.reset(); });
        std::thread([&] { bridge.Arrive(); }).join();
    });
    end.Start(50);
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_FALSE(board);
    // After the board, the bridge stays quiet towards it.
    bridge.Arrive();
}
