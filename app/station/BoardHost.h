// One board's update without its window: the window logic on a host's loop, the operator's part played
// (the firmware file chosen, "Старт" pressed when asked), and the update's end found: the last mark, a
// failed check, or nothing left to wait for. What it shows goes to the derived host: tarnwick-cli's single
// board (ConsoleHost) or one board of a station (StationModel), whichever view shows the station.
#pragma once

#include "FormHost.h"
#include "TaskLoop.h"
#include "UTarnwick.h"

#include <functional>
#include <memory>
#include <string>

class BoardHost : public FormHost {
public:
    // Exit codes of tarnwick-cli, for one board.
    static constexpr int ExitDone = 0;        // "Процесс завершен" reached
    static constexpr int ExitFailedCheck = 1; // the sequence ended the program on a failed check
    static constexpr int ExitStuck = 2;       // nothing left to wait for, and the end not reached
    // Instead of 0 or 2: a whole image that could not be counted in the settings file.
    static constexpr int ExitUncounted = 3;
    // Instead of 0, 2 or 3: a line of the update record that could not be appended by the end.
    static constexpr int ExitRecordLost = 4;
    static constexpr int ExitUsage = 64;
    static constexpr int ExitNoInput = 66;
    static constexpr int ExitInterrupted = 130;

    // bridge: the board's own, or nullptr for the process-wide one.
    BoardHost(TaskLoop &loop, std::string firmware, bool verbose, BridgeBackend *bridge = nullptr);
    ~BoardHost() override;
    BoardHost(const BoardHost &) = delete;
    BoardHost &operator=(const BoardHost &) = delete;

    TForm1 &Form() { return *form; }
    // What the board said last, for the end of a step that waits for its answers: "the board did not
    // answer while testing the link: was it unplugged?", or its last answer in hexadecimal (with the
    // link test's verdict); empty for the other steps. sayStep: with " while " and the step's name.
    std::string AnswerCause(bool sayStep) const;
    TaskLoop &Loop() { return loop; }
    // Creates the window; the update then runs on the loop.
    void Start();
    bool Ended() const { return ended; }
    // The share of the image's pages answered, in percent; 0 before the transfer.
    int Progress() const { return progress; }
    int Code() const { return code; }

    void ShowMessage(const std::string &text) override;
    // The console answers these itself: the firmware file is the one it was given, and "Старт" is pressed
    // when the window waits for it.
    void Prompt(FormPrompt prompt, const std::string &text) override;
    std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) override;
    std::uint32_t GetTickCount() override;
    std::string CurrentDir() override;
    TimerQueue &Timers() override { return loop.Timers(); }
    void Hold(unsigned ms, const std::function<void()> &then) override;

    // What the sequence does at a stage, for the operator.
    static const char *StageName(int stage);

protected:
    // What the board shows, as it happens.
    virtual void OnMark(const std::string &caption) = 0;
    virtual void OnProgress(int percent) = 0;            // the pages answered, as a share of the image's
    virtual void OnStatus(const std::string &text) = 0;  // with verbose only
    virtual void OnMessage(const std::string &text) = 0; // a message box
    // A message box the console answers itself; shown as any other by default.
    virtual void OnPrompt(const std::string &text) { OnMessage(text); }
    virtual void OnNote(const std::string &text) = 0; // the host's own word, for standard error
    // The update has ended with code; called once, and nothing more happens on the board after it.
    virtual void OnEnd(int code) = 0;

    void End(int code);

    // Several boards share the loop: the hold after the start of the application waits on it instead
    // of in a busy loop.
    bool holdOnLoop = false;
    // Nobody reads the prompts before "Старт": the window is led through them at once, not a second each.
    bool promptsAtOnce = false;

private:
    void Bind();
    void CheckIdle();

    TaskLoop &loop;
    TaskLoop::Tasks tasks{loop}; // what the board posts to the loop: none of it outlives the board
    std::string firmware;
    bool verbose;
    bool startPending = false;
    bool holding = false;
    bool ended = false;
    int code = -1;
    int progress = 0;
    std::unique_ptr<TForm1> form;
    TimerQueue::Timer idleCheck; // the update has no end of its own when a transfer stops on an error
    TimerQueue::Timer holdTimer; // the hold after the start of the application, on a shared loop
};
