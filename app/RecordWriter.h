// The update records a run owes its record file. A line is appended away from the loop; one that cannot
// be appended (another program holds the file's lock, the share is gone, the disk is full) is kept, in
// order, and tried again on a timer, never dropped while the program runs. At the end the run waits a
// bounded time for what it still owes, and then says how many lines are lost.
#pragma once

#include "FileWork.h"
#include "TimerQueue.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

// "3 lines of the update record could not be appended to PATH and are lost".
std::string RecordLinesLostText(std::size_t lines, const std::string &path);

class RecordWriter {
public:
    // How often lines still owed are tried again: each try may itself wait a little for the lock.
    static constexpr unsigned RetryMs = 1000;
    // How long the end of a run waits for them: as long as it waits for the counts.
    static constexpr unsigned EndWaitMs = 10000;

    RecordWriter(TimerQueue &timers, FileWork &work);
    ~RecordWriter();
    RecordWriter(const RecordWriter &) = delete;
    RecordWriter &operator=(const RecordWriter &) = delete;

    // The line (without its end) is owed to the file at path, after every line owed before it.
    void Append(const std::string &path, std::string line);
    // The run's end: done(written) once nothing is owed (at once when that is so already), or with false
    // when lines are still owed after EndWaitMs or GiveUp, or at once when the file's name was found to
    // be no regular file. Lines given meanwhile are waited for too.
    void Finish(std::function<void(bool written)> done);
    // Ends the wait of Finish, or keeps the next Finish from waiting at all.
    void GiveUp();
    bool Finishing() const { return static_cast<bool>(done_); }

    // Lines given and not yet in their file.
    std::size_t Owed() const { return owed_.size(); }
    // Why the last try failed, "Could not append the update record to PATH: why"; empty once a line
    // got there and while nothing is owed.
    const std::string &Trouble() const { return trouble_; }
    // After every try that changed what is owed or why: the same to its watcher.
    std::function<void()> OnChanged;

private:
    struct Line {
        std::string path, text;
    };
    void Try();
    void Tried(bool written, const std::string &error);
    void Settle(bool written);

    FileWork &work_;
    std::deque<Line> owed_; // not yet in their file, in order
    bool inFlight_ = false; // owed_.front() is with the worker
    bool givenUp_ = false;
    bool noFile_ = false; // the last try found a name that is no regular file
    std::string trouble_;
    std::function<void(bool)> done_;
    TimerQueue::Timer retry_, deadline_;
    std::shared_ptr<RecordWriter *> self_; // what a reply from the worker finds: null once this is gone
};
