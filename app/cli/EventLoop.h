// The console host's real time on every platform: one thread's loop of posted calls and the timer
// queue on the steady clock, the tick count, and an interrupt that may come from a signal handler
// (Linux) or the console's control handler (Windows).
#pragma once

#include "TimerQueue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // The timers that run on this loop, on TickCount's clock.
    TimerQueue &Timers() { return timers_; }
    // Runs task on a later turn of the loop, after the tasks posted before it.
    void Post(std::function<void()> task) { Post(std::move(task), 0); }
    // The same from any thread (a port's waiting thread): the loop wakes for it.
    void PostFromAnyThread(std::function<void()> task) { PostFromAnyThread(std::move(task), 0); }

    // The tasks of one owner (a board), which must never run once the owner is gone: those still queued
    // then are dropped with it, and one that reaches the loop later, from whichever thread, is dropped
    // too. Made and destroyed on the loop's thread; the owner keeps other threads from posting through it
    // once it is going.
    class Tasks {
    public:
        explicit Tasks(EventLoop &loop);
        ~Tasks();
        Tasks(const Tasks &) = delete;
        Tasks &operator=(const Tasks &) = delete;

        void Post(std::function<void()> task) { loop_.Post(std::move(task), owner_); }
        void PostFromAnyThread(std::function<void()> task) {
            loop_.PostFromAnyThread(std::move(task), owner_);
        }

    private:
        EventLoop &loop_;
        const std::uint64_t owner_;
    };

    // Runs until Quit; returns its code.
    int Run();
    void Quit(int code);

    // Milliseconds since the loop was made, wrapping like the system tick count.
    std::uint32_t TickCount() const;

    // Asks the loop to run OnInterrupt on its next turn. Safe in a signal handler and from any thread.
    static void Interrupt();
    std::function<void()> OnInterrupt;
    // The same for an end that is not the operator's Ctrl-C (the terminal closed, SIGTERM, the console
    // window closed, logoff, shutdown): runs OnTerminate, or OnInterrupt when there is none.
    static void Terminate();
    std::function<void()> OnTerminate;

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        std::function<void()> run;
        std::uint64_t owner = 0; // a Tasks' number; 0: the loop's own
    };

    void Post(std::function<void()> task, std::uint64_t owner);
    void PostFromAnyThread(std::function<void()> task, std::uint64_t owner);
    void DropTasksOf(std::uint64_t owner);

    std::deque<Task> posted_;
    std::mutex foreignLock_;
    std::deque<Task> foreign_;       // posted from other threads
    std::set<std::uint64_t> owners_; // the numbers of the Tasks alive; a number is never given twice
    std::uint64_t lastOwner_ = 0;
    bool quit_ = false;
    int code_ = 0;
    Clock::time_point epoch_ = Clock::now();
    TimerQueue timers_{[this] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
    }};
};
