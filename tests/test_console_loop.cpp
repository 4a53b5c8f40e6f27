// The console host's real time: the window's timer rules on the console's own event loop, which
// tarnwick-cli runs on Linux and on Windows. Each check is on the order of events, which a slow machine
// keeps, not on how long anything took.
#include "ConsoleHost.h"
#include "EventLoop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A console host whose loop is stopped by a guard timer if a test's own end never comes.
struct LoopTest : ::testing::Test {
    ConsoleHost host{"unused.blc", false};
    EventLoop &loop = host.Loop();
    std::vector<std::string> events;
    TimerQueue::Timer guard;

    void Bind(TTimer &timer) {
        timer.OnTimer = [this, &timer] { events.push_back(timer.Name); };
        timer.Attach(host.Timers());
    }
    int Run() {
        guard.Attach(loop.Timers(), [this] {
            events.push_back("guard");
            loop.Quit(-1);
        });
        guard.Start(10000);
        return loop.Run();
    }
};

} // namespace

TEST_F(LoopTest, IntervalZeroNeverTicksAndADisabledTimerStaysQuiet) {
    TTimer zero("zero", 0), off("off", 10), end("end", 150);
    for (TTimer *t : {&zero, &off, &end})
        Bind(*t);
    end.OnTimer = [this] {
        events.push_back("end");
        loop.Quit(0);
    };
    zero.SetEnabled(true);
    off.SetEnabled(true);
    off.SetEnabled(false);
    end.SetEnabled(true);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(events, std::vector<std::string>{"end"});
}

TEST_F(LoopTest, AnyChangeRestartsTheCount) {
    // "late" is due at 100 ms; at 60 ms one change or another restarts it, so "mark" at 130 ms comes first.
    struct Case {
        const char *change;
        std::function<void(TTimer &)> apply;
    };
    const Case cases[] = {
        {"new interval", [](TTimer &t) { t.SetInterval(90); }},
        {"off and on",
         [](TTimer &t) {
             t.SetEnabled(false);
             t.SetEnabled(true);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.change);
        events.clear();
        TTimer late("late", 100), change("change", 60), mark("mark", 130);
        for (TTimer *t : {&late, &change, &mark})
            Bind(*t);
        change.OnTimer = [&] {
            change.SetEnabled(false);
            c.apply(late);
        };
        late.OnTimer = [&] {
            events.push_back("late");
            late.SetEnabled(false);
            loop.Quit(0);
        };
        late.SetEnabled(true);
        change.SetEnabled(true);
        mark.SetEnabled(true);
        EXPECT_EQ(Run(), 0);
        EXPECT_EQ(events.front(), "mark");
        EXPECT_EQ(events.back(), "late");
        mark.SetEnabled(false);
    }
}

TEST_F(LoopTest, AnEnabledTimerTicksAgainUntilStopped) {
    TTimer tick("tick", 5);
    Bind(tick);
    tick.OnTimer = [&] {
        events.push_back("tick");
        if (events.size() == 3) {
            tick.SetEnabled(false);
            loop.Post([this] { loop.Quit(0); });
        }
    };
    tick.SetEnabled(true);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"tick", "tick", "tick"}));
}

TEST_F(LoopTest, PostedCallsRunInOrderBeforeAnyTimer) {
    TTimer soon("soon", 1);
    Bind(soon);
    soon.SetEnabled(true);
    loop.Post([this] { events.push_back("first"); });
    loop.Post([this] {
        events.push_back("second");
        loop.Post([this] { events.push_back("third"); });
    });
    soon.OnTimer = [&] {
        events.push_back("soon");
        soon.SetEnabled(false);
        loop.Quit(0);
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"first", "second", "third", "soon"}));
}

// An owner's tasks never run once it is gone: neither those queued on the loop's thread nor those another
// thread posted as it ended (they reach the loop after its put-away, which was posted first). The loop's
// own tasks and another owner's run as ever, in order.
TEST_F(LoopTest, TasksOfAnOwnerThatIsGoneNeverRun) {
    auto board = std::make_unique<EventLoop::Tasks>(loop);
    EventLoop::Tasks other(loop);
    bool gone = false;
    int late = 0;
    const auto mine = [&](const char *name) {
        return [&, name] {
            if (gone)
                ++late;
            events.push_back(name);
        };
    };
    board->Post(mine("before the end"));
    loop.Post([&] {
        // The board ends: a port's thread tells of bytes, and the board is put away on a later turn.
        EventLoop::Tasks *ending = board.get();
        std::thread port([&] {
            ending->PostFromAnyThread(mine("arrival"));
            ending->PostFromAnyThread(mine("arrival"));
        });
        port.join();
        board->Post(mine("at its end"));
        loop.Post([&] {
            board.reset();
            gone = true;
            other.Post([&] { events.push_back("other board"); });
            loop.Post([&] { loop.Quit(0); });
        });
        other.Post([&] { events.push_back("other board, before the put-away"); });
    });
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"before the end", "at its end",
                                                "other board, before the put-away", "other board"}));
}

TEST_F(LoopTest, InterruptFromAnotherThreadWakesTheLoop) {
    // Nothing is due for ten seconds; the interrupt must not wait for that.
    std::atomic<bool> called{false};
    loop.OnInterrupt = [&] {
        called = true;
        loop.Quit(130);
    };
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EventLoop::Interrupt();
    });
    EXPECT_EQ(Run(), 130);
    other.join();
    EXPECT_TRUE(called);
    EXPECT_EQ(events, std::vector<std::string>{});
}

TEST_F(LoopTest, TickCountMovesOnWithTime) {
    const std::uint32_t before = host.GetTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_GE(host.GetTickCount() - before, 25u);
}
