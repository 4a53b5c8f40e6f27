/*
 * Runs one thread's work in a fixed precedence: a pending terminate, then an interrupt, then
 * posted tasks, then due timers, and a sleep when none is left. Tasks from other threads wait in a
 * locked queue until Run moves them over, so posted_ has no lock and belongs to the loop's thread.
 * The two stop flags are shared by the whole process, and the loop that sees one first takes it.
 */
#include "EventLoop.h"

#include "Wakeup.h"

#include <atomic>

namespace {
std::atomic<bool> interrupted{false};
std::atomic<bool> terminated{false};
} // namespace

bool EventLoop::StopPending() {
    return interrupted || terminated;
}

EventLoop::EventLoop() {
    PrepareSleeper();
}

EventLoop::~EventLoop() = default;

void EventLoop::Queue(std::function<void()> task, std::uint64_t owner) {
    posted_.push_back({std::move(task), owner});
}

void EventLoop::QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) {
    {
        std::lock_guard<std::mutex> hold(foreignLock_);
        foreign_.push_back({std::move(task), owner});
    }
    WakeSleeper();
}

// Both queues are cleared, since an owner's task may not have been moved over yet; one that
// arrives later is caught by the Runs check in Run.
void EventLoop::Dropped(std::uint64_t owner) {
    const auto mine = [owner](const Task &task) { return task.owner == owner; };
    std::erase_if(posted_, mine);
    std::lock_guard<std::mutex> hold(foreignLock_);
    std::erase_if(foreign_, mine);
}

void EventLoop::Quit(int code) {
    quit_ = true;
    code_ = code;
}

// Wraps to 0 after 2^32 ms, about 49.7 days, so two counts are compared by their unsigned
// difference.
std::uint32_t EventLoop::TickCount() const {
    return static_cast<std::uint32_t>(timers_.Now() / TimerQueue::PerMs);
}

int EventLoop::Run() {
    quit_ = false;
    while (!quit_) {
        if (terminated.exchange(false)) {
            if (OnTerminate)
                OnTerminate();
            else if (OnInterrupt)
                OnInterrupt();
            continue;
        }
        if (interrupted.exchange(false)) {
            if (OnInterrupt)
                OnInterrupt();
            continue;
        }
        {
            // The lock is released before a task runs, so that a task may itself call
            // QueueFromAnyThread without a deadlock.
            std::lock_guard<std::mutex> hold(foreignLock_);
            while (!foreign_.empty()) {
                posted_.push_back(std::move(foreign_.front()));
                foreign_.pop_front();
            }
        }
        if (!posted_.empty()) {
            Task task = std::move(posted_.front());
            posted_.pop_front();
            // A task that came from another thread after its owner was gone.
            if (Runs(task.owner))
                task.run();
            continue;
        }
        if (timers_.RunNext())
            continue;
        const std::optional<std::int64_t> next = timers_.NextDue();
        SleepUntilWoken(next ? std::chrono::microseconds(*next - timers_.Now()) : std::chrono::hours(1));
    }
    return code_;
}

void EventLoop::Interrupt() {
    interrupted = true;
    WakeSleeper();
}

void EventLoop::Terminate() {
    terminated = true;
    WakeSleeper();
}
