// The console host's real time on every platform: one thread's loop of posted calls and the timer
// queue on the steady clock, the tick count, and an interrupt that may come from a signal handler
// (Linux) or the console's control handler (Windows).
#pragma once

#include "TaskLoop.h"
#include "TimerQueue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class EventLoop final : public TaskLoop {
public:
    EventLoop();
    ~EventLoop() override;

    TimerQueue &Timers() override { return timers_; }
    std::uint32_t TickCount() const override;

    // Runs until Quit; returns its code.
    int Run();
    void Quit(int code);

    // Asks the loop to run OnInterrupt on its next turn. Safe in a signal handler and from any thread.
    static void Interrupt();
    std::function<void()> OnInterrupt;
    // The same for an end that is not the operator's Ctrl-C (the terminal closed, SIGTERM, the console
    // window closed, logoff, shutdown): runs OnTerminate, or OnInterrupt when there is none.
    static void Terminate();
    std::function<void()> OnTerminate;
    // An Interrupt or Terminate came that no loop has run yet: for a wait after the loop's end.
    static bool StopPending();

private:
    using Clock = std::chrono::steady_clock;
    struct Task {
        std::function<void()> run;
        std::uint64_t owner = 0; // a Tasks' number; 0: the loop's own
    };

    void Queue(std::function<void()> task, std::uint64_t owner) override;
    void QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) override;
    void Dropped(std::uint64_t owner) override;

    std::deque<Task> posted_;
    std::mutex foreignLock_;
    std::deque<Task> foreign_; // posted from other threads
    bool quit_ = false;
    int code_ = 0;
    Clock::time_point epoch_ = Clock::now();
    TimerQueue timers_{[this] {
        return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - epoch_).count();
    }};
};
