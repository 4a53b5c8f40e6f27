// A station's loop on a virtual clock: posted tasks run in order before any timer, and timers fire as the
// clock is moved on, as on the programs' loops but in no real time.
#pragma once

#include "TaskLoop.h"
#include "TimerQueue.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class VirtualLoop final : public TaskLoop {
public:
    std::int64_t Now = 0; // milliseconds

    TimerQueue &Timers() override { return timers; }
    std::uint32_t TickCount() const override { return static_cast<std::uint32_t>(Now); }

    // Runs what is posted, then every timer due by now + ms, in time order, each after the tasks its
    // predecessor posted.
    void Advance(std::int64_t ms) {
        const std::int64_t end = Now + ms;
        for (;;) {
            RunPosted();
            const auto next = timers.NextDue();
            if (!next || *next > end * TimerQueue::PerMs)
                break;
            Now = std::max(Now, *next / TimerQueue::PerMs);
            timers.RunNext();
        }
        Now = end;
        RunPosted();
    }
    // Advances in steps of stepMs until pred() holds or limitMs have passed; returns pred().
    bool RunUntil(const std::function<bool()> &pred, std::int64_t limitMs, std::int64_t stepMs = 10) {
        for (std::int64_t spent = 0; !pred() && spent < limitMs; spent += stepMs)
            Advance(stepMs);
        return pred();
    }

protected:
    void Queue(std::function<void()> task, std::uint64_t owner) override {
        std::lock_guard<std::mutex> hold(lock);
        tasks.push_back({std::move(task), owner});
    }
    void QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) override {
        Queue(std::move(task), owner);
    }

private:
    struct Task {
        std::function<void()> run;
        std::uint64_t owner;
    };
    void RunPosted() {
        for (;;) {
            Task task;
            {
                std::lock_guard<std::mutex> hold(lock);
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            if (Runs(task.owner))
                task.run();
        }
    }

    std::mutex lock;
    std::deque<Task> tasks;
    TimerQueue timers{[this] { return Now * TimerQueue::PerMs; }};
};
