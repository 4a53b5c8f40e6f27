// tarnwick-cli's single board: the window logic on a loop of its own, message boxes printed and taken
// as read, step marks and progress as lines of text, and the program's end at the update's end.
#pragma once

#include "BoardHost.h"
#include "EventLoop.h"
#include "FileWork.h"

#include <string>

namespace console_detail {
// Made before the board host, which runs on it.
struct OwnLoop {
    EventLoop ownLoop;
    // The record line and the settings are written off the loop, so that a file call that hangs never
    // holds the board's page windows or Ctrl-C.
    ThreadFileWork ownFiles{[this](FileWork::Reply reply) { ownLoop.PostFromAnyThread(std::move(reply)); }};
};
} // namespace console_detail

class ConsoleHost : private console_detail::OwnLoop, public BoardHost {
public:
    ConsoleHost(std::string firmware, bool verbose);
    ~ConsoleHost() override;

    EventLoop &Loop() { return ownLoop; }
    // Creates the window and runs until the update ends one way or another; returns the exit code.
    int Run();

    // A failed check ends the program as the window does, once its record line is written.
    void Terminate() override;
    // Ctrl-C, or the system ending the program: the update is stopped and recorded where it is, and the
    // program ends with ExitInterrupted once the record is written (or its wait given up); an update
    // whose application was started ends as done.
    void Interrupt();
    FileWork &Files() override { return ownFiles; }
    // Ctrl-C while the end waits for the settings' lock: the wait is given up. False when not waiting.
    bool StopWaiting();
    // The end of the session: a wait for the settings' lock, now or to come, is given up after ms.
    void GiveUpSettingsAfter(unsigned ms);

protected:
    void OnMark(const std::string &caption) override;
    void OnProgress(int percent) override;
    void OnStatus(const std::string &text) override;
    void OnMessage(const std::string &text) override;
    void OnPrompt(const std::string &text) override;
    void OnNote(const std::string &text) override;
    void Diagnostic(const std::string &text) override { OnNote(text); }
    void OnEnd(int code) override;

private:
    void CloseProgressLine();
    // Output written and the process ended, without the loop's end.
    [[noreturn]] static void ExitNow(int code);
    void Quit(int code);
    // Said once the end has waited a moment: what it waits for.
    void SayWait();

    bool verbose;
    bool progressOnTty;
    bool progressLineOpen = false;
    TimerQueue::Timer waitNotice;
    TimerQueue::Timer endGrace;
};
