// Host for tests: the programs' timer queue on a virtual clock, which fires the window's timers in
// order, and a scripted operator who answers dialogs and message boxes and remembers every text shown.
#pragma once

#include "FormHost.h"
#include "TimerQueue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TestHost : public FormHost {
public:
    struct Shown {
        std::int64_t At;
        std::string Text;
    };

    std::int64_t Now = 0;
    std::string Cwd;
    // Answers of the open-file dialog, one per showing; none left means the operator cancels.
    std::deque<std::optional<std::string>> DialogAnswers;
    std::vector<std::optional<std::string>> DialogsShown; // what was answered, in order
    std::vector<std::string> DialogFilters;               // the filter of each showing
    std::vector<Shown> Messages;
    // Runs while a message box is open (it may advance the clock); the box closes when it returns.
    std::function<void(const std::string &)> WhileMessageOpen;
    std::vector<std::string> Diagnostics;
    bool Terminated = false;
    bool AcceptsDrops = false;

    // Moves the clock forward by ms, firing every timer that falls due on the way, in time order.
    void Advance(std::int64_t ms);
    // Advances in steps of stepMs until pred() holds or limitMs have passed; returns pred().
    bool RunUntil(const std::function<bool()> &pred, std::int64_t limitMs, std::int64_t stepMs = 1);
    bool IsArmed(TTimer &timer) const { return timer.Count.Active(); }
    std::int64_t DueAt(TTimer &timer) const { return timer.Count.Due() / TimerQueue::PerMs; }
    std::vector<std::string> MessageTexts() const;

    void ShowMessage(const std::string &text) override;
    std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) override;
    void Terminate() override;
    std::uint32_t GetTickCount() override;
    void Hold(unsigned ms, const std::function<void()> &then) override;
    std::string CurrentDir() override { return Cwd; }
    TimerQueue &Timers() override { return *Queue.Own; }
    void DragAcceptFiles(bool accept) override { AcceptsDrops = accept; }
    void Diagnostic(const std::string &text) override { Diagnostics.push_back(text); }
    // The virtual clock as a time of day: 2026-12-15T10:00:00Z plus Now.
    std::chrono::system_clock::time_point WallClock() override {
        return std::chrono::system_clock::time_point(std::chrono::seconds(1797328800)) +
               std::chrono::milliseconds(Now);
    }

private:
    // A test may put a fresh host in place of a used one (host = TestHost{}): the queue then starts
    // empty, on this host's clock, and the timers of windows made before stay still.
    struct FreshQueue {
        TimerQueue::Clock Clock;
        std::unique_ptr<TimerQueue> Own = std::make_unique<TimerQueue>(Clock);
        FreshQueue &operator=(FreshQueue &&) {
            Own = std::make_unique<TimerQueue>(Clock);
            return *this;
        }
    };
    FreshQueue Queue{[this] { return Now * TimerQueue::PerMs; }};
};
