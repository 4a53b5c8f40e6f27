// The window logic on a terminal: real time through a plain event loop (no widgets, no toolkit),
// message boxes printed and taken as read, step marks and progress as lines of text.
#pragma once

#include "EventLoop.h"
#include "FormHost.h"
#include "UTarnwick.h"

#include <memory>
#include <string>

class ConsoleHost : public FormHost {
public:
    // Exit codes of tarnwick-cli.
    static constexpr int ExitDone = 0;         // "Процесс завершен" reached
    static constexpr int ExitFailedCheck = 1;  // the sequence ended the program on a failed check
    static constexpr int ExitStuck = 2;        // nothing left to wait for, and the end not reached
    static constexpr int ExitUsage = 64;
    static constexpr int ExitNoInput = 66;
    static constexpr int ExitInterrupted = 130;

    ConsoleHost(std::string firmware, bool verbose);
    ~ConsoleHost() override;

    TForm1 &Form() { return *form; }
    EventLoop &Loop() { return loop; }
    // Creates the window and runs until the update ends one way or another; returns the exit code.
    int Run();

    void ShowMessage(const std::string &text) override;
    std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) override;
    [[noreturn]] void Terminate() override;
    std::uint32_t GetTickCount() override;
    std::string CurrentDir() override;
    void TimerChanged(TTimer &timer) override;

    // The working folder as UTF-8 (through the wide API on Windows).
    static std::string WorkingFolder();

private:
    void Bind();
    void CheckIdle();
    void Finish(int code);
    void ShowProgress();

    std::string firmware;
    bool verbose;
    bool progressOnTty;
    bool progressLineOpen = false;
    bool startPending = false;
    bool finished = false;
    EventLoop loop;
    std::unique_ptr<TForm1> form;
    int idleCheck = 0; // its address names the idle check's timer
};
