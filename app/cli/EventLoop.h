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

class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // The timers that run on this loop, on TickCount's clock.
    TimerQueue &Timers() { return timers_; }
    // Runs task on a later turn of the loop, after the tasks posted before it.
    void Post(std::function<void()> task);
    // The same from any thread (a port's waiting thread): the loop wakes for it.
    void PostFromAnyThread(std::function<void()> task);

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

    std::deque<std::function<void()>> posted_;
    std::mutex foreignLock_;
    std::deque<std::function<void()>> foreign_; // posted from other threads
    bool quit_ = false;
    int code_ = 0;
    Clock::time_point epoch_ = Clock::now();
    TimerQueue timers_{[this] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
    }};
};
