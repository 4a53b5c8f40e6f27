// The one timer queue every host runs: the window's timers, the console's own checks, a station's polls.
// It keeps the timers of one thread in due order on a clock its owner passes in (real milliseconds in the
// programs, the virtual clock in tests); the owner only sleeps until NextDue() or until something else
// wakes it, and then calls RunNext(). So every host, the test host included, ticks timers in the same
// order: of the timers due, an urgent one first (or one that has waited UrgentLeadMs); then the earliest
// due, and of timers due at the same moment the one armed first, where a tick arms its timer anew.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class TimerQueue {
public:
    // Microseconds on a clock that never goes back (intervals are whole milliseconds; the finer clock
    // keeps a real-time tick from coming up to a millisecond early).
    using Clock = std::function<std::int64_t()>;
    static constexpr std::int64_t PerMs = 1000;
    // How long a timer due waits at most behind urgent ones.
    static constexpr std::int64_t UrgentLeadMs = 200;

    explicit TimerQueue(Clock clock);
    ~TimerQueue(); // timers still attached are left detached, never dangling
    TimerQueue(const TimerQueue &) = delete;
    TimerQueue &operator=(const TimerQueue &) = delete;

    // A periodic timer on a queue. It stops when destroyed, so its owner keeps no list of timers to stop.
    class Timer {
    public:
        Timer() = default;
        Timer(TimerQueue &queue, std::function<void()> onTick);
        ~Timer();
        Timer(const Timer &) = delete;
        Timer &operator=(const Timer &) = delete;

        // Puts the timer on queue (leaving any other), with what it runs on each tick.
        void Attach(TimerQueue &queue, std::function<void()> onTick);
        // Ticks every intervalMs, the first time intervalMs from now: a running timer starts its count
        // anew. An interval of 0 stops it. A timer on no queue, halted, or on a halted queue stays still.
        void Start(unsigned intervalMs);
        void Start(unsigned intervalMs, std::function<void()> onTick);
        void Stop();
        // Stops the timer for good: it never starts again.
        void Halt();
        // An urgent timer due goes before every timer due that is not, unless that one has waited
        // UrgentLeadMs already: one that reads what a board has answered, which another board's next
        // step must not keep waiting, and which must not keep the others waiting for ever either.
        void SetUrgent(bool on) { urgent = on; }
        bool Active() const { return active; }
        // When it ticks next, on the queue's clock (microseconds); meaningful while Active().
        std::int64_t Due() const { return due; }
        unsigned Interval() const { return interval; }

    private:
        friend class TimerQueue;
        TimerQueue *queue = nullptr;
        std::function<void()> onTick;
        std::int64_t due = 0;
        unsigned interval = 0;
        std::uint64_t order = 0;
        std::int64_t tickedAt = INT64_MIN; // when it last ticked, on the queue's clock
        bool active = false;
        bool halted = false;
        bool urgent = false;
    };

    std::int64_t Now() const { return clock(); }
    // When the first timer is due, on the clock; nothing when none runs.
    std::optional<std::int64_t> NextDue() const;
    // Whole milliseconds until then, rounded up so that a wake-up set from it never comes before the
    // timer is due (0: due now); nothing when none runs.
    std::optional<std::int64_t> MsUntilNextDue() const;
    // Ticks the first timer due by now, if any, and arms it again from now; returns whether one ticked.
    // A tick may start, stop or destroy any timer, its own included, and may run the queue again (a
    // modal message box ticks timers while it is open).
    bool RunNext();
    // The same, for timers due by dueBy only: a host that runs every timer due at the start of a pass, and
    // then its other work, is not held in the pass by timers that fall due again as fast as they tick.
    // An urgent timer that falls due during the pass is run in it too, once: a board's answer is not kept
    // waiting behind every other board's step of the pass (each may open a port), nor can urgent timers
    // due again and again keep the pass from ending.
    bool RunNext(std::int64_t dueBy);
    // Stops every timer for good, also those attached later: the program has ended.
    void Halt();

    // Called whenever NextDue() may have changed, for a host that sleeps in a dispatcher of its own and
    // sets its one wake-up from it.
    std::function<void()> OnNextDueChanged;

private:
    void Arm(Timer &timer);
    void Changed() const {
        if (OnNextDueChanged)
            OnNextDueChanged();
    }

    Clock clock;
    std::vector<Timer *> timers; // attached, running or not
    std::uint64_t armed = 0;     // arms so far, for the order of ties
    bool halted = false;
};
