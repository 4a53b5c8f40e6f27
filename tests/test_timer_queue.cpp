// The timer queue every host runs, on a clock the test moves by hand: the order of ticks, a count
// started anew by every start, and timers that go away in the middle of things.
#include "TimerQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct QueueTest : ::testing::Test {
    std::int64_t now = 0; // milliseconds
    TimerQueue queue{[this] { return now * TimerQueue::PerMs; }};
    std::vector<std::string> ticks;

    // Moves the clock to each due time in turn up to ms from now, ticking what falls due.
    void Advance(std::int64_t ms) {
        const std::int64_t end = now + ms;
        while (const auto next = queue.NextDue()) {
            if (*next > end * TimerQueue::PerMs)
                break;
            now = std::max(now, *next / TimerQueue::PerMs);
            queue.RunNext();
        }
        now = end;
    }
    std::function<void()> Note(const std::string &name) {
        return [this, name] { ticks.push_back(name + "@" + std::to_string(now)); };
    }
};

} // namespace

// Earliest first; of timers due together, the one armed first, where each tick arms its timer anew.
TEST_F(QueueTest, TiesGoToTheTimerArmedFirstAndATickArmsAnew) {
    TimerQueue::Timer a(queue, Note("a")), b(queue, Note("b")), c(queue, Note("c"));
    b.Start(10);
    a.Start(10);
    c.Start(20);
    Advance(40);
    // c was armed at 0, b and a again at 10: at 20 c goes first.
    EXPECT_EQ(ticks, (std::vector<std::string>{"b@10", "a@10", "c@20", "b@20", "a@20", "b@30", "a@30", "c@40",
                                               "b@40", "a@40"}));
}

// A start restarts the count from now; a stop, an interval of 0 or a halt leaves the timer still.
TEST_F(QueueTest, EveryStartCountsFromNowAndStopsHold) {
    TimerQueue::Timer t(queue, Note("t"));
    t.Start(100);
    Advance(60);
    t.Start(100);
    Advance(120);
    EXPECT_EQ(ticks, std::vector<std::string>{"t@160"});
    EXPECT_EQ(t.Due(), 260 * TimerQueue::PerMs);
    t.Start(0);
    EXPECT_FALSE(t.Active());
    t.Start(10);
    t.Halt();
    t.Start(10);
    Advance(100);
    EXPECT_FALSE(t.Active());
    EXPECT_EQ(ticks.size(), 1u);
}

// A timer stops when destroyed, also from inside its own tick or another's; a queue that goes first
// leaves its timers still rather than dangling; a halted queue starts nothing, also timers made later.
TEST_F(QueueTest, TimersAndQueuesGoAwayCleanly) {
    auto victim = std::make_unique<TimerQueue::Timer>(queue, Note("victim"));
    auto self = std::make_unique<TimerQueue::Timer>();
    self->Attach(queue, [&] {
        ticks.push_back("self");
        self.reset();
        victim.reset();
    });
    victim->Start(20);
    self->Start(10);
    Advance(100);
    EXPECT_EQ(ticks, std::vector<std::string>{"self"});
    EXPECT_FALSE(queue.NextDue());

    auto early = std::make_unique<TimerQueue>([this] { return now * TimerQueue::PerMs; });
    TimerQueue::Timer orphan(*early, Note("orphan"));
    orphan.Start(10);
    early.reset();
    EXPECT_FALSE(orphan.Active());
    orphan.Start(10); // on no queue: stays still

    queue.Halt();
    TimerQueue::Timer later(queue, Note("later"));
    later.Start(10);
    Advance(100);
    EXPECT_FALSE(later.Active());
    EXPECT_EQ(ticks, std::vector<std::string>{"self"});
}

// A tick may run the queue again (a message box ticks timers while it is open): each timer ticks in
// its turn, and none twice for one due time.
TEST_F(QueueTest, ATickMayRunTheQueueAgain) {
    TimerQueue::Timer fast(queue, Note("fast")), modal;
    modal.Attach(queue, [&] {
        ticks.push_back("modal open@" + std::to_string(now));
        modal.Stop();
        Advance(25);
        ticks.push_back("modal closed@" + std::to_string(now));
    });
    fast.Start(10);
    modal.Start(5);
    Advance(40);
    EXPECT_EQ(ticks, (std::vector<std::string>{"modal open@5", "fast@10", "fast@20", "fast@30",
                                               "modal closed@30", "fast@40"}));
}

// A host's one wake-up is set in whole milliseconds from the time left, rounded up: never before the
// timer is due, and at once for one due already.
// Timers that fall due again as fast as they tick (each tick longer than the interval) end a pass of the
// timers due at its start: a host running such a pass gets back to its other work.
TEST_F(QueueTest, APassRunsOnlyTheTimersDueAtItsStart) {
    TimerQueue::Timer a(queue, [&] { ++now, ticks.push_back("a"); }), b(queue, [&] { ++now, ticks.push_back("b"); });
    a.Start(1);
    b.Start(1);
    now = 1;
    const std::int64_t pass = queue.Now();
    int ran = 0;
    while (queue.RunNext(pass) && ran < 100)
        ++ran;
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(ticks, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(queue.RunNext()); // due again, for the next pass
}

// Steps that each take a while, all due at once: an urgent timer that falls due meanwhile goes before
// those still waiting, though they were due first; it waits for none of them but the one running.
TEST_F(QueueTest, AnUrgentTimerDueGoesBeforeTimersDueEarlier) {
    std::vector<std::unique_ptr<TimerQueue::Timer>> steps;
    for (int i = 0; i < 4; ++i) {
        steps.push_back(std::make_unique<TimerQueue::Timer>(queue, [this, i, &steps] {
            ticks.push_back("step" + std::to_string(i) + "@" + std::to_string(now));
            now += 3; // a step that opens a port
            steps[i]->Stop();
        }));
        steps.back()->Start(10);
    }
    TimerQueue::Timer page(queue, nullptr);
    page.SetUrgent(true);
    now = 9;
    page.Start(2, [&] { // due at 11, after every step
        ticks.push_back("page@" + std::to_string(now));
        page.Stop();
    });
    now = 10;
    while (queue.RunNext()) {
    }
    EXPECT_EQ(ticks, (std::vector<std::string>{"step0@10", "page@13", "step1@13", "step2@16", "step3@19"}));

    // Of urgent timers, and of timers that are not, the earliest due still goes first.
    ticks.clear();
    TimerQueue::Timer later(queue, Note("later")), sooner(queue, Note("sooner"));
    later.SetUrgent(true);
    sooner.SetUrgent(true);
    later.Start(5);
    sooner.Start(4);
    now += 10;
    queue.RunNext();
    queue.RunNext();
    EXPECT_EQ(ticks, (std::vector<std::string>{"sooner@32", "later@32"}));
}

// A host's pass over the timers due at its start (the Windows loop): a board's answer that falls due
// while other boards' steps of the pass run goes next, not after the pass; and a poll that falls due
// again and again in it runs once more at most, so that the pass still ends.
TEST_F(QueueTest, AnUrgentTimerFallingDueInAPassRunsInItOnce) {
    std::vector<std::unique_ptr<TimerQueue::Timer>> steps;
    for (int i = 0; i < 4; ++i) {
        steps.push_back(std::make_unique<TimerQueue::Timer>(queue, [this, i, &steps] {
            ticks.push_back("step" + std::to_string(i) + "@" + std::to_string(now));
            now += 3;
            steps[i]->Stop();
        }));
        steps.back()->Start(10);
    }
    TimerQueue::Timer page(queue, nullptr), poll(queue, nullptr);
    page.SetUrgent(true);
    poll.SetUrgent(true);
    now = 9;
    page.Start(3, [&] { // due at 12, while the first step runs
        ticks.push_back("page@" + std::to_string(now));
        page.Stop();
    });
    poll.Start(1, [&] { // due at 10 and again after every tick
        ticks.push_back("poll@" + std::to_string(now));
        now += 1;
    });
    now = 10;
    const std::int64_t pass = queue.Now();
    int ran = 0;
    while (queue.RunNext(pass) && ran < 100)
        ++ran;
    EXPECT_EQ(ticks, (std::vector<std::string>{"poll@10", "step0@11", "page@14", "step1@14", "step2@17",
                                               "step3@20"}));
}

// Urgent timers due at every turn (boards polled every millisecond, each poll taking that long) keep a
// step waiting UrgentLeadMs at most, not until they stop.
TEST_F(QueueTest, UrgentTimersDueAgainAndAgainHoldOthersForALimitedTime) {
    TimerQueue::Timer poll(queue, [this] { now += 1; });
    poll.SetUrgent(true);
    poll.Start(1);
    TimerQueue::Timer step(queue, nullptr);
    step.Start(10, [&] {
        ticks.push_back("step@" + std::to_string(now));
        step.Stop();
    });
    for (int turn = 0; turn < 1000 && ticks.empty(); ++turn) {
        const auto next = queue.NextDue();
        now = std::max(now, *next / TimerQueue::PerMs);
        queue.RunNext();
    }
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0], "step@" + std::to_string(10 + TimerQueue::UrgentLeadMs));
}

TEST(TimerQueueWake, MillisecondsUntilTheNextTimerAreRoundedUp) {
    std::int64_t nowUs = 0;
    TimerQueue queue{[&] { return nowUs; }};
    EXPECT_EQ(queue.MsUntilNextDue(), std::nullopt);
    TimerQueue::Timer timer(queue, [] {});
    timer.Start(5); // due at 5000 us
    struct Case {
        std::int64_t nowUs, ms;
    };
    for (const Case c : {Case{0, 5}, Case{1, 5}, Case{3999, 2}, Case{4000, 1}, Case{4001, 1}, Case{4999, 1},
                         Case{5000, 0}, Case{7000, 0}}) {
        nowUs = c.nowUs;
        EXPECT_EQ(queue.MsUntilNextDue(), c.ms) << "at " << c.nowUs << " us";
    }
    timer.Stop();
    EXPECT_EQ(queue.MsUntilNextDue(), std::nullopt);
}
