#include "QtTaskLoop.h"

#include <algorithm>

QtTaskLoop::QtTaskLoop() {
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    QObject::connect(&wake, &QTimer::timeout, this, [this] {
        timers.RunNext();
        WakeAtNextDue();
    });
    timers.OnNextDueChanged = [this] { WakeAtNextDue(); };
}

QtTaskLoop::~QtTaskLoop() {
    timers.OnNextDueChanged = nullptr;
}

QElapsedTimer QtTaskLoop::StartedClock() {
    QElapsedTimer started;
    started.start();
    return started;
}

void QtTaskLoop::WakeAtNextDue() {
    const std::optional<std::int64_t> waitMs = timers.MsUntilNextDue();
    if (!waitMs) {
        wake.stop();
        return;
    }
    wake.start(static_cast<int>(std::min<std::int64_t>(*waitMs, 24 * 3600 * 1000)));
}

void QtTaskLoop::Queue(std::function<void()> task, std::uint64_t owner) {
    // Whether the owner still runs is asked when the task's turn comes, on this thread.
    QMetaObject::invokeMethod(
        this,
        [this, task = std::move(task), owner] {
            if (Runs(owner))
                task();
        },
        Qt::QueuedConnection);
}

void QtTaskLoop::QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) {
    // A queued call is posted as an event, which Qt allows from any thread.
    Queue(std::move(task), owner);
}
