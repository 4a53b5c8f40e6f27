#include "FileWork.h"

#include <thread>

FileWork &FileWork::Inline() {
    static InlineFileWork work;
    return work;
}

void InlineFileWork::Run(std::function<Reply()> job) {
    if (Reply reply = job())
        reply();
}

ThreadFileWork::ThreadFileWork(std::function<void(Reply)> post) : shared_(std::make_shared<Shared>()) {
    shared_->post = std::move(post);
}

ThreadFileWork::~ThreadFileWork() {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->gone = true;
    shared_->jobs.clear();
    shared_->wake.notify_all();
}

void ThreadFileWork::Run(std::function<Reply()> job) {
    std::lock_guard<std::mutex> hold(shared_->lock);
    shared_->jobs.push_back(std::move(job));
    if (!shared_->started) {
        shared_->started = true;
        // Detached: the thread keeps what it shares with the worker alive, and the end of the program
        // never waits for a job stuck in a file call.
        std::thread(Work, shared_).detach();
    }
    shared_->wake.notify_one();
}

void ThreadFileWork::Work(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> hold(shared->lock);
    for (;;) {
        shared->wake.wait(hold, [&] { return shared->gone || !shared->jobs.empty(); });
        if (shared->gone)
            return;
        std::function<Reply()> job = std::move(shared->jobs.front());
        shared->jobs.pop_front();
        hold.unlock();
        Reply reply = job();
        hold.lock();
        if (reply && !shared->gone)
            shared->post(std::move(reply));
    }
}
