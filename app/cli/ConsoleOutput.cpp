#include "ConsoleOutput.h"

#include "Terminal.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace console {

namespace {

struct Piece {
    bool error;
    std::string text;
};

struct Writer {
    std::mutex lock;
    std::condition_variable wake, drained;
    std::deque<Piece> pieces;
    std::size_t bytes = 0;          // in pieces
    std::size_t dropped = 0;        // lines dropped, ever
    std::size_t unsaid = 0;         // of those, lines not yet said
    bool writing = false;           // the thread holds a piece it took
    bool started = false;
    std::function<bool(bool, const std::string &)> sink = WriteStandard;

    static std::size_t Lines(const std::string &text) {
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    }

    static std::string DroppedText(std::size_t lines) {
        return "tarnwick-cli: " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
               " of output dropped while nobody read it\n";
    }

    // On the writer thread.
    void Run() {
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return !pieces.empty() || unsaid > 0; });
            Piece piece;
            if (!pieces.empty()) {
                piece = std::move(pieces.front());
                pieces.pop_front();
                bytes -= piece.text.size();
            } else {
                // Everything kept was written: the output flows again, and what was dropped is said.
                piece = {true, DroppedText(unsaid)};
                unsaid = 0;
            }
            writing = true;
            const auto write = sink;
            hold.unlock();
            write(piece.error, piece.text);
            hold.lock();
            writing = false;
            if (pieces.empty() && unsaid == 0)
                drained.notify_all();
        }
    }
};

Writer &TheWriter() {
    // Never destroyed: the thread may still be blocked in a write when the program ends.
    static Writer *writer = new Writer;
    return *writer;
}

} // namespace

void Write(bool error, std::string text) {
    if (text.empty())
        return;
    Writer &w = TheWriter();
    std::lock_guard<std::mutex> hold(w.lock);
    if (w.bytes + text.size() > BufferBytes) {
        const std::size_t lines = Writer::Lines(text);
        w.dropped += lines;
        w.unsaid += lines;
        return;
    }
    w.bytes += text.size();
    w.pieces.push_back({error, std::move(text)});
    if (!w.started) {
        w.started = true;
        std::thread([&w] { w.Run(); }).detach();
    }
    w.wake.notify_one();
}

bool Flush(std::chrono::milliseconds wait, const std::function<bool()> &stop) {
    Writer &w = TheWriter();
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock<std::mutex> hold(w.lock);
    if (w.unsaid > 0 && !w.started) {
        w.started = true;
        std::thread([&w] { w.Run(); }).detach();
    }
    w.wake.notify_one();
    const auto done = [&] { return w.pieces.empty() && w.unsaid == 0 && !w.writing; };
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until || (stop && stop())) {
            // Said past the stuck writer, in case standard error is read where standard output is not;
            // given half a second, since it may be stuck the same way.
            std::size_t lines = w.unsaid;
            for (const Piece &piece : w.pieces)
                lines += Writer::Lines(piece.text);
            auto said = std::make_shared<std::promise<void>>();
            std::future<void> saying = said->get_future();
            std::thread([said, text = "\n" + Writer::DroppedText(lines)] {
                WriteStandard(true, text);
                said->set_value();
            }).detach();
            hold.unlock();
            saying.wait_for(std::chrono::milliseconds(500));
            return false;
        }
        w.drained.wait_for(hold, std::chrono::milliseconds(50));
    }
    return true;
}

std::size_t Dropped() {
    Writer &w = TheWriter();
    std::lock_guard<std::mutex> hold(w.lock);
    return w.dropped;
}

void SetSink(std::function<bool(bool error, const std::string &text)> sink) {
    Writer &w = TheWriter();
    std::lock_guard<std::mutex> hold(w.lock);
    w.sink = std::move(sink);
}

} // namespace console
