// File work that the test lets through: each job waits, as a file call stuck on a share that stops
// answering would, until Release; its reply then comes back as a task of the loop.
#pragma once

#include "FileWork.h"
#include "TaskLoop.h"

#include <deque>
#include <functional>

class HeldFileWork final : public FileWork {
public:
    explicit HeldFileWork(TaskLoop &loop) : loop_(loop) {}

    bool held = true;
    std::size_t Waiting() const { return jobs_.size(); }

    void Run(std::function<Reply()> job) override {
        jobs_.push_back(std::move(job));
        if (!held)
            Release();
    }
    bool Threaded() const override { return true; }

    // Lets every waiting job through, and each later one at once.
    void Release() {
        held = false;
        while (!jobs_.empty()) {
            std::function<Reply()> job = std::move(jobs_.front());
            jobs_.pop_front();
            if (Reply reply = job())
                loop_.Post(std::move(reply));
        }
    }

private:
    TaskLoop &loop_;
    std::deque<std::function<Reply()>> jobs_;
};
