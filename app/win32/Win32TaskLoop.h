// The station's loop on Windows: the message loop of the thread, which waits for the next message or the
// timer queue's next due time (to the millisecond: a board's page window is 50 ms), and posted calls
// carried by messages to a hidden window. Inside a loop that is not this one (a message box, the file
// dialog, a window being moved) a thread of the loop's own wakes the queue at its due time instead: a
// window timer would come at the system's timer tick at best, late enough to halve a board's pace. In a
// loop nobody said it runs (a control's own), a window timer at the system's shortest period keeps them going.
#pragma once

#include "TaskLoop.h"
#include "TimerQueue.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

class Win32TaskLoop final : public TaskLoop {
public:
    explicit Win32TaskLoop(HINSTANCE instance);
    ~Win32TaskLoop() override;

    TimerQueue &Timers() override { return timers; }
    std::uint32_t TickCount() const override;

    // The thread's messages until WM_QUIT, Tab and Enter going to dialog's controls as in a dialog; the
    // exit code WM_QUIT carries.
    int Run(HWND dialog);
    // One turn of Run: the timers due now, the messages waiting, then a wait of up to waitMs for the next
    // timer or message. False once WM_QUIT has come (and is taken).
    bool RunOnce(HWND dialog, DWORD waitMs, int *exitCode = nullptr);
    // Another message loop runs from now until Modal(false): the waker keeps the queue going.
    void Modal(bool on);
    // A window of the loop's shows it each message first: the loops Windows runs for a window's move
    // and its system menu are announced by messages, and Modal follows them.
    void Sees(UINT msg);

private:
    struct Task {
        std::function<void()> run;
        std::uint64_t owner = 0;
    };

    void Queue(std::function<void()> task, std::uint64_t owner) override;
    void QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) override;
    void Dropped(std::uint64_t owner) override;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void RunTasks();
    // A timer of the queue is due now.
    bool TimerDue() const;
    void RunTimers();
    void WakeAtNextDue();
    void AskForTasks();
    // The waker thread: posts WM_APP_WAKE once the time it was given (the queue's clock) has come.
    void Wake();
    void WakeAt(std::optional<std::int64_t> due);

    HWND window = nullptr; // message-only
    std::int64_t epoch;    // performance counter at the start
    std::int64_t frequency;
    TimerQueue timers;
    bool timersPosted = false;
    int modal = 0; // loops of others running now
    bool runningTimers = false; // in RunTimers: it asks for the next wake-up itself
    std::deque<Task> posted;
    std::mutex foreignLock;
    std::deque<Task> foreign;             // posted from other threads
    std::atomic<bool> tasksPosted{false}; // a message for the tasks is on its way
    std::mutex wakeLock;
    std::condition_variable wakeChanged;
    std::optional<std::int64_t> wakeDue; // when the waker posts next; none: it sleeps
    bool wakerGone = false;
    std::thread waker;
};
