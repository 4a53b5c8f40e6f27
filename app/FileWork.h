// Work that can wait on the outside world (a file on a share that stops answering, a lock another program
// holds, Windows' retries on a file another program keeps open) is done away from the loop the boards run
// on: on one worker thread, one job after another. What a job found is handed back to the loop as a task,
// so that everything else stays on the loop's thread. Tests on the virtual clock use the inline form,
// which does the job at once and in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class FileWork {
public:
    // What a job leaves for the loop: run there once the job is done.
    using Reply = std::function<void()>;

    virtual ~FileWork() = default;
    // Does job away from the loop, then its reply on the loop. Jobs are done in the order given; a reply
    // never runs before the call returns when the work is on a thread, and may when it is inline.
    virtual void Run(std::function<Reply()> job) = 0;
    // Whether Run comes back before the job is done.
    virtual bool Threaded() const = 0;

    // The inline form, shared: the job and its reply at once, on the caller's thread.
    static FileWork &Inline();
};

class InlineFileWork final : public FileWork {
public:
    void Run(std::function<Reply()> job) override;
    bool Threaded() const override { return false; }
};

// One worker thread. post hands a reply to the loop and must be callable from any thread. The thread is
// made with the first job. When the worker goes, a job in hand is left to end on its own (a file call
// stuck on a share never holds the program's end) and jobs not begun are dropped, with their replies.
class ThreadFileWork final : public FileWork {
public:
    explicit ThreadFileWork(std::function<void(Reply)> post);
    ~ThreadFileWork() override;
    ThreadFileWork(const ThreadFileWork &) = delete;
    ThreadFileWork &operator=(const ThreadFileWork &) = delete;

    void Run(std::function<Reply()> job) override;
    bool Threaded() const override { return true; }

private:
    struct Shared {
        std::mutex lock;
        std::condition_variable wake;
        std::deque<std::function<Reply()>> jobs;
        std::function<void(Reply)> post;
        bool started = false;
        bool gone = false;
    };
    static void Work(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
};
