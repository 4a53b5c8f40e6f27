/*
 * Keeps attached timers in an unsorted list and scans it whenever the next one is needed, so the
 * order comes from comparing due and order. Start goes through Arm, and RunNext re-arms the timer
 * it picks before running its callback; both draw on one armed counter, which settles ties. Queue
 * and timers point at each other, and either destructor undoes the link.
 */
#include "TimerQueue.h"

#include <algorithm>
#include <utility>

TimerQueue::TimerQueue(Clock clock_) : clock(std::move(clock_)) {}

TimerQueue::~TimerQueue() {
    for (Timer *timer : timers) {
        timer->queue = nullptr;
        timer->active = false;
    }
}

std::optional<std::int64_t> TimerQueue::NextDue() const {
    std::optional<std::int64_t> next;
    for (const Timer *timer : timers)
        if (timer->active && (!next || timer->due < *next))
            next = timer->due;
    return next;
}

std::optional<std::int64_t> TimerQueue::MsUntilNextDue() const {
    const std::optional<std::int64_t> next = NextDue();
    if (!next)
        return std::nullopt;
    // With 1 µs left this gives 1, with 1001 µs it gives 2, and an overdue timer gives 0.
    return (std::max<std::int64_t>(*next - Now(), 0) + PerMs - 1) / PerMs;
}

bool TimerQueue::RunNext() {
    return RunNext(Now());
}

bool TimerQueue::RunNext(std::int64_t dueBy) {
    const std::int64_t now = Now();
    // A dueBy in the future would otherwise tick timers early.
    dueBy = std::min(dueBy, now);
    Timer *next = nullptr;
    bool nextFirst = false;
    for (Timer *timer : timers) {
        // Having ticked at or after dueBy rules a timer out here, which limits it to one extra
        // tick per pass.
        const bool lateUrgent = timer->urgent && timer->due <= now && timer->tickedAt < dueBy;
        if (!timer->active || (timer->due > dueBy && !lateUrgent))
            continue;
        // A timer 200 ms overdue ranks with the urgent ones, where its earlier due time can put it
        // ahead.
        const bool first = timer->urgent || now - timer->due >= UrgentLeadMs * PerMs;
        if (!next || (first && !nextFirst) ||
            (first == nextFirst &&
             (timer->due < next->due || (timer->due == next->due && timer->order < next->order)))) {
            next = timer;
            nextFirst = first;
        }
    }
    if (!next)
        return false;
    // A late tick does not make up for lost time with a burst: the next one counts from this one.
    next->due = now + next->interval * PerMs;
    // Finished before the callback runs, so a Stop or Start inside it is not overwritten.
    next->order = armed++;
    next->tickedAt = now;
    Changed();
    // The tick may replace or destroy its own timer.
    const std::function<void()> tick = next->onTick;
    if (tick)
        tick();
    return true;
}

void TimerQueue::Halt() {
    halted = true;
    for (Timer *timer : timers)
        timer->active = false;
    Changed();
}

void TimerQueue::Arm(Timer &timer) {
    timer.due = Now() + timer.interval * PerMs;
    timer.order = armed++;
    timer.active = true;
    Changed();
}

TimerQueue::Timer::Timer(TimerQueue &queue_, std::function<void()> onTick_) {
    Attach(queue_, std::move(onTick_));
}

TimerQueue::Timer::~Timer() {
    Stop();
    if (queue)
        std::erase(queue->timers, this);
}

void TimerQueue::Timer::Attach(TimerQueue &queue_, std::function<void()> onTick_) {
    onTick = std::move(onTick_);
    // Same queue: only the callback changes, and a running timer keeps its due time.
    if (queue == &queue_)
        return;
    // Stopped while still linked, so the old queue's host hears of it.
    Stop();
    if (queue)
        std::erase(queue->timers, this);
    queue = &queue_;
    queue->timers.push_back(this);
}

void TimerQueue::Timer::Start(unsigned intervalMs) {
    if (intervalMs == 0 || !queue || halted || queue->halted) {
        Stop();
        return;
    }
    interval = intervalMs;
    queue->Arm(*this);
}

void TimerQueue::Timer::Start(unsigned intervalMs, std::function<void()> onTick_) {
    onTick = std::move(onTick_);
    Start(intervalMs);
}

void TimerQueue::Timer::Stop() {
    if (!active)
        return;
    active = false;
    if (queue)
        queue->Changed();
}

void TimerQueue::Timer::Halt() {
    halted = true;
    Stop();
}
