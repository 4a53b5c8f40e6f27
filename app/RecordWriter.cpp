/*
 * Appends record lines to their files through a FileWork, keeping each line queued until its
 * append has succeeded. Append queues a line and Try hands the front one to a job, whose reply
 * calls Tried to drop it or start the retry timer. Finish asks for a callback once nothing is
 * owed, the deadline passes or the path proves to be no regular file. Only the replies touch the
 * queue and flags, so they must run on the thread of the other calls.
 */
#include "RecordWriter.h"

#include "AppendRules.h"
#include "Files.h"

std::string RecordLinesLostText(std::size_t lines, const std::string &path) {
    return std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of the update record could not be appended to " +
           path + " and " + (lines == 1 ? "is" : "are") + " lost";
}

RecordWriter::RecordWriter(TimerQueue &timers, FileWork &work)
    : work_(work), retry_(timers, [this] { Try(); }),
      deadline_(timers, [this] { GiveUp(); }), self_(std::make_shared<RecordWriter *>(this)) {}

// A reply that comes later finds this pointer null or expired and does nothing.
RecordWriter::~RecordWriter() {
    *self_ = nullptr;
}

void RecordWriter::Append(const std::string &path, std::string line) {
    owed_.push_back({path, std::move(line)});
    // A running retry timer means the front line has failed; the new one waits behind it.
    if (!retry_.Active())
        Try();
}

void RecordWriter::Finish(std::function<void(bool written)> done) {
    done_ = std::move(done);
    // A name that is no file (a folder, a pipe, a device) does not become one while the end waits.
    if (Owed() == 0 || givenUp_ || (!inFlight_ && noFile_)) {
        Settle(Owed() == 0);
        return;
    }
    deadline_.Start(EndWaitMs);
    if (!inFlight_)
        Try();
}

void RecordWriter::GiveUp() {
    givenUp_ = true;
    if (done_)
        Settle(Owed() == 0);
}

// One line at a time, so that the file gets them in the order the updates ended.
void RecordWriter::Try() {
    retry_.Stop();
    if (inFlight_ || owed_.empty())
        return;
    // Set before Run, because inline work calls Tried, which clears it, before Run returns.
    inFlight_ = true;
    const Line line = owed_.front();
    const std::weak_ptr<RecordWriter *> self = self_;
    work_.Run([line, self]() -> FileWork::Reply {
        std::string error;
        const bool written = AppendLine(line.path, line.text, error);
        return [self, written, error] {
            if (const auto writer = self.lock(); writer && *writer)
                (*writer)->Tried(written, error);
        };
    });
}

void RecordWriter::Tried(bool written, const std::string &error) {
    inFlight_ = false;
    const std::string path = owed_.front().path;
    noFile_ = !written && error == append::NotRegular;
    if (written) {
        owed_.pop_front();
        trouble_.clear();
    } else {
        trouble_ = "Could not append the update record to " + path + ": " + error;
    }
    if (OnChanged)
        OnChanged();
    if (written && !owed_.empty())
        Try();
    else if (!written)
        retry_.Start(RetryMs);
    if (done_ && (Owed() == 0 || noFile_))
        Settle(Owed() == 0);
}

void RecordWriter::Settle(bool written) {
    deadline_.Stop();
    // Taken out and cleared before the call, so it cannot run twice.
    const std::function<void(bool)> done = std::move(done_);
    done_ = nullptr;
    done(written);
}
