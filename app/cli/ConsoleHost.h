// tarnwick-cli's single board: the window logic on a loop of its own, message boxes printed and taken
// as read, step marks and progress as lines of text, and the program's end at the update's end.
#pragma once

#include "BoardHost.h"
#include "EventLoop.h"

#include <string>

namespace console_detail {
// Made before the board host, which runs on it.
struct OwnLoop {
    EventLoop ownLoop;
};
} // namespace console_detail

class ConsoleHost : private console_detail::OwnLoop, public BoardHost {
public:
    ConsoleHost(std::string firmware, bool verbose);
    ~ConsoleHost() override;

    EventLoop &Loop() { return ownLoop; }
    // Creates the window and runs until the update ends one way or another; returns the exit code.
    int Run();

    [[noreturn]] void Terminate() override;
    // Ctrl-C while the end waits for the settings' lock: the wait is given up. False when not waiting.
    bool StopWaiting();
    // The end of the session: a wait for the settings' lock, now or to come, is given up after ms.
    void GiveUpSettingsAfter(unsigned ms);

protected:
    void OnMark(const std::string &caption) override;
    void OnProgress(int percent) override;
    void OnStatus(const std::string &text) override;
    void OnMessage(const std::string &text) override;
    void OnNote(const std::string &text) override;
    void OnEnd(int code) override;

private:
    void CloseProgressLine();
    void Quit(int code);

    bool verbose;
    bool progressOnTty;
    bool progressLineOpen = false;
    TimerQueue::Timer endGrace;
};
