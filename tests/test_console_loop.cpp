// The console host's real time: the window's timer rules on the console's own event loop, which
// tarnwick-cli runs on Linux and on Windows. Each check is on the order of events, which a slow machine
// keeps, not on how long anything took.
#include "ConsoleHost.h"
#include "ConsoleOutput.h"
#include "EventLoop.h"
#include "FileWork.h"
#include "Terminal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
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

// The output's own thread: a reader that stops reading holds no caller; what it cannot take waits in the
// bounded buffer, the rest is dropped and counted, and said once the output flows again, in order.
TEST(ConsoleOutputTest, AStalledReaderHoldsNobodyAndWhatIsDroppedIsSaid) {
    ASSERT_TRUE(console::Flush(std::chrono::seconds(5))); // what earlier tests wrote
    std::mutex lock;
    std::condition_variable resumed;
    bool stalled = true;
    std::vector<std::string> got;
    console::SetSink([&](bool, const std::string &text) {
        std::unique_lock<std::mutex> hold(lock);
        resumed.wait(hold, [&] { return !stalled; });
        got.push_back(text);
        return true;
    });
    const std::size_t droppedBefore = console::Dropped();
    const std::string line(1000, 'x');
    const auto begun = std::chrono::steady_clock::now();
    const std::size_t lines = console::BufferBytes / 1001 + 50; // more than the buffer takes
    for (std::size_t i = 0; i < lines; ++i)
        console::Out(line + "\n");
    // Every write came back at once, though nothing was read.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_FALSE(console::Flush(std::chrono::milliseconds(100)));
    const std::size_t dropped = console::Dropped() - droppedBefore;
    EXPECT_GE(dropped, 49u);
    EXPECT_LE(dropped, 51u);
    {
        std::lock_guard<std::mutex> hold(lock);
        stalled = false;
    }
    resumed.notify_all();
    EXPECT_TRUE(console::Flush(std::chrono::seconds(20)));
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "tarnwick-cli: " + std::to_string(dropped) + " lines of output dropped while nobody read it\n");
    EXPECT_EQ(got.size(), lines - dropped + 1);
    console::SetSink(WriteStandard);
}

// Work off the loop: jobs in the order given on one thread, each reply back on the loop's thread; a reply
// whose worker is gone is never run.
TEST(ThreadFileWorkTest, RepliesComeBackOnTheLoopInOrder) {
    EventLoop loop;
    std::vector<int> replies;
    std::thread::id loopThread = std::this_thread::get_id(), replyThread;
    std::set<std::thread::id> jobThreads;
    std::mutex lock;
    {
        ThreadFileWork work([&](FileWork::Reply reply) { loop.PostFromAnyThread(std::move(reply)); });
        for (int i = 0; i < 5; ++i)
            work.Run([&, i]() -> FileWork::Reply {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    jobThreads.insert(std::this_thread::get_id());
                }
                return [&, i] {
                    replyThread = std::this_thread::get_id();
                    replies.push_back(i);
                    if (replies.size() == 5)
                        loop.Quit(0);
                };
            });
        TimerQueue::Timer guard(loop.Timers(), [&] { loop.Quit(-1); });
        guard.Start(10000);
        EXPECT_EQ(loop.Run(), 0);
    }
    EXPECT_EQ(replies, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(replyThread, loopThread);
    ASSERT_EQ(jobThreads.size(), 1u);
    EXPECT_NE(*jobThreads.begin(), loopThread);
}
