// The station's loop in a Qt program: its timers on one QTimer set to the queue's next due time, and
// posted tasks as queued calls on Qt's own event loop (which any thread may post to).
#pragma once

#include "TaskLoop.h"
#include "TimerQueue.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QtTaskLoop final : public QObject, public TaskLoop {
public:
    QtTaskLoop();
    ~QtTaskLoop() override;

    TimerQueue &Timers() override { return timers; }
    std::uint32_t TickCount() const override { return static_cast<std::uint32_t>(clock.elapsed()); }

protected:
    void Queue(std::function<void()> task, std::uint64_t owner) override;
    void QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) override;

private:
    static QElapsedTimer StartedClock();
    void WakeAtNextDue();

    // Made before the queue, whose clock it is.
    QElapsedTimer clock = StartedClock();
    TimerQueue timers{[this] { return clock.nsecsElapsed() / 1000; }};
    QTimer wake; // set to the queue's next due time
};
