// The loop a host runs the boards of a station on: its timers, its tick count, and calls posted to a later
// turn, from the loop's own thread or from any other (a port's waiting thread). The console has a loop of
// its own; a window posts through its toolkit's; tests run one on the virtual clock.
#pragma once

#include "TimerQueue.h"

#include <cstdint>
#include <functional>
#include <set>

class TaskLoop {
public:
    TaskLoop() = default;
    virtual ~TaskLoop() = default;
    TaskLoop(const TaskLoop &) = delete;
    TaskLoop &operator=(const TaskLoop &) = delete;

    // The timers that run on this loop, on TickCount's clock.
    virtual TimerQueue &Timers() = 0;
    // Milliseconds since the loop was made, wrapping like the system tick count.
    virtual std::uint32_t TickCount() const = 0;

    // Runs task on a later turn of the loop, after the tasks posted before it.
    void Post(std::function<void()> task) { Queue(std::move(task), 0); }
    // The same from any thread: the loop wakes for it.
    void PostFromAnyThread(std::function<void()> task) { QueueFromAnyThread(std::move(task), 0); }

    // The tasks of one owner (a board), which must never run once the owner is gone: those still queued
    // then are dropped with it, and one that reaches the loop later, from whichever thread, is dropped
    // too. Made and destroyed on the loop's thread; the owner keeps other threads from posting through it
    // once it is going.
    class Tasks {
    public:
        explicit Tasks(TaskLoop &loop);
        ~Tasks();
        Tasks(const Tasks &) = delete;
        Tasks &operator=(const Tasks &) = delete;

        void Post(std::function<void()> task) { loop_.Queue(std::move(task), owner_); }
        void PostFromAnyThread(std::function<void()> task) {
            loop_.QueueFromAnyThread(std::move(task), owner_);
        }

    private:
        TaskLoop &loop_;
        const std::uint64_t owner_;
    };

protected:
    // A loop queues each task with its owner's number (0: the loop's own) and, when its turn comes, runs
    // it only if Runs(owner) still holds.
    virtual void Queue(std::function<void()> task, std::uint64_t owner) = 0;
    virtual void QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) = 0;
    // The owner is gone; a loop that can may drop its queued tasks at once.
    virtual void Dropped(std::uint64_t owner) { (void)owner; }
    // On the loop's thread.
    bool Runs(std::uint64_t owner) const { return owner == 0 || owners_.count(owner) > 0; }

private:
    std::set<std::uint64_t> owners_; // the numbers of the Tasks alive; a number is never given twice
    std::uint64_t lastOwner_ = 0;
};
