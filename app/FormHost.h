// What the window logic needs from the world around it. Four hosts implement it: the Qt window, the
// Win32 window, the console front end and the test host (virtual clock, scripted operator).
#pragma once

#include "Controls.h"
#include "FileWork.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// What the window waits for when it tells the operator what to do next.
enum class FormPrompt {
    ChooseFile, // the firmware file: the open-file dialog follows the message at once
    PressStart, // the board plugged in and "Старт" pressed
};

class FormHost {
public:
    virtual ~FormHost() = default;

    // Modal message box; returns when the operator has closed it. Timers may fire meanwhile.
    virtual void ShowMessage(const std::string &text) = 0;
    // A message box that tells the operator what the window waits for: by default shown as any other. A
    // host that plays the operator itself answers from prompt, never from the text.
    virtual void Prompt(FormPrompt prompt, const std::string &text) {
        (void)prompt;
        ShowMessage(text);
    }
    // Open-file dialog; the chosen path, or nothing when the operator cancels.
    virtual std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) = 0;
    // Ends the program at once, without closing the window normally.
    virtual void Terminate() = 0;
    // Milliseconds since some fixed moment; wraps like the system tick count.
    virtual std::uint32_t GetTickCount() = 0;
    // Holds the window deaf for ms, then runs then. By default a busy wait on GetTickCount, as the
    // window always did; a host running several boards waits on its loop instead, so that the others
    // go on meanwhile.
    virtual void Hold(unsigned ms, const std::function<void()> &then);
    // Working directory of the process.
    virtual std::string CurrentDir() = 0;
    // The timer queue the window's timers run on. The host runs it on its own thread and clock: it
    // sleeps until the queue's next due time (or until bytes arrive) and then lets it tick.
    virtual TimerQueue &Timers() = 0;
    // Whether the window takes files dropped from the desktop.
    virtual void DragAcceptFiles(bool accept) { (void)accept; }
    // Device diagnostics that help a person at the machine (standard error by default).
    virtual void Diagnostic(const std::string &text);
    // After each update with a record file: why its line could not be appended, or empty when it was.
    // Said as a diagnostic by default.
    virtual void RecordOutcome(const std::string &trouble) {
        if (!trouble.empty())
            Diagnostic(trouble);
    }
    // When the file was last written: the date in the system's short date format, a blank, the time
    // in its long time format; empty when it cannot be read.
    virtual std::string FileTimeText(const std::string &path);
    virtual std::string FileTimeText(std::filesystem::file_time_type written);
    // Where the window's file work is done (its record lines, its settings at the close): by default at
    // once, on the window's thread; a host with a loop to keep moving gives a worker.
    virtual FileWork &Files() { return FileWork::Inline(); }
    // The time of day, for the update record.
    virtual std::chrono::system_clock::time_point WallClock() { return std::chrono::system_clock::now(); }
};
