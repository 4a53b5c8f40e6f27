#include "ConsoleHost.h"
#include "ConsoleOutput.h"
#include "Terminal.h"

#include <cstdlib>

namespace {
// How long the end waits for a reader of the output that stopped reading.
constexpr std::chrono::milliseconds OutputEndWait(10000);
} // namespace

ConsoleHost::ConsoleHost(std::string firmware, bool verbose_)
    : BoardHost(ownLoop, std::move(firmware), verbose_), verbose(verbose_),
      progressOnTty(StdoutIsTerminal()), waitNotice(ownLoop.Timers(), [this] { SayWait(); }),
      endGrace(ownLoop.Timers(), [this] {
          endGrace.Stop();
          Form().GiveUpSettings();
      }) {}

ConsoleHost::~ConsoleHost() = default;

void ConsoleHost::CloseProgressLine() {
    if (progressLineOpen) {
        console::Out("\n");
        progressLineOpen = false;
    }
}

void ConsoleHost::OnMark(const std::string &caption) {
    CloseProgressLine();
    console::Out(caption + "\n");
}

void ConsoleHost::OnProgress(int position) {
    if (progressOnTty) {
        const int filled = position / 5;
        console::Out("\r[" + std::string(filled, '#') + std::string(20 - filled, '.') + "] " +
                     std::to_string(position) + "%");
        progressLineOpen = true;
    } else if (verbose) {
        console::Out("progress: " + std::to_string(position) + "%\n");
    }
}

void ConsoleHost::OnStatus(const std::string &text) {
    console::Out("status: " + text + "\n");
}

void ConsoleHost::OnMessage(const std::string &text) {
    CloseProgressLine();
    console::Err(text + "\n");
}

void ConsoleHost::OnPrompt(const std::string &text) {
    // The console answers them itself: they would only tell the operator to press what is not there.
    if (verbose)
        OnMessage(text);
}

void ConsoleHost::OnNote(const std::string &text) {
    console::Err(text + "\n");
}

int ConsoleHost::Run() {
    Start();
    return ownLoop.Run();
}

void ConsoleHost::OnEnd(int code) {
    CloseProgressLine();
    // Interrupted: the settings are not written, the record is, and the program ends at once after it.
    if (code == ExitInterrupted) {
        Form().FlushRecords([this] {
            if (const std::size_t lost = Form().RecordLinesOwed())
                console::Err("tarnwick-cli: " + RecordLinesLostText(lost, Form().RecordFile) + "\n");
            ExitNow(ExitInterrupted);
        });
        return;
    }
    // As an operator closing the window: the settings are written. After a failed check the window ends
    // the program without a close: only its record is waited for.
    if (code == ExitFailedCheck)
        Form().FlushRecords([this, code] { Quit(code); });
    else
        Form().FormClose();
    if (!Form().SettingsWaiting()) {
        if (code != ExitFailedCheck)
            Quit(code);
        return;
    }
    // A write that goes through at once needs no word; one still waited for after a moment is said.
    waitNotice.Start(300);
    if (code != ExitFailedCheck)
        Form().OnSettingsDone = [this, code] { Quit(code); };
}

void ConsoleHost::SayWait() {
    waitNotice.Stop();
    if (!Form().SettingsWaiting())
        return;
    if (Form().RecordLinesOwed() > 0 && !Form().SettingsLockHeld())
        console::Err("tarnwick-cli: waiting up to " + std::to_string(RecordWriter::EndWaitMs / 1000) +
                     " s to append the update record to " + Form().RecordFile + " (Ctrl-C gives up)\n");
    else
        console::Err("tarnwick-cli: waiting up to " + std::to_string(SettingsWriter::EndWaitMs / 1000) +
                     " s for " + Form().SettingsLockPath() +
                     ", held by another program, to write the settings file (Ctrl-C gives up)\n");
}

void ConsoleHost::Quit(int code) {
    waitNotice.Stop();
    const bool normal = code == ExitDone || code == ExitStuck;
    const bool uncounted = Form().UncountedImages() > 0 && normal;
    if (uncounted)
        console::Err("tarnwick-cli: " + UncountedText(Form().UncountedImages(), Form().IniPath) + "\n");
    const std::size_t lost = Form().RecordLinesOwed();
    if (lost > 0)
        console::Err("tarnwick-cli: " + RecordLinesLostText(lost, Form().RecordFile) + "\n");
    if (lost > 0 && (normal || uncounted))
        code = ExitRecordLost;
    else if (uncounted)
        code = ExitUncounted;
    ownLoop.Quit(code);
}

void ConsoleHost::GiveUpSettingsAfter(unsigned ms) {
    if (!endGrace.Active())
        endGrace.Start(ms);
}

bool ConsoleHost::StopWaiting() {
    if (!Form().SettingsWaiting())
        return false;
    Form().GiveUpSettings();
    return true;
}

void ConsoleHost::Terminate() {
    // The window's timers stay still from here; its record is written before the program ends.
    End(ExitFailedCheck);
}

void ConsoleHost::Interrupt() {
    if (StopWaiting() || Ended())
        return;
    // Stopped once the application was started: the update is done, and ends so (settings written).
    if (Form().FinishStartedApplication())
        return;
    const int stage = Form().Stage;
    Form().RecordInterrupted();
    CloseProgressLine();
    console::Err("tarnwick-cli: interrupted while " + std::string(StageName(stage)) + "\n");
    End(ExitInterrupted);
}

void ConsoleHost::ExitNow(int code) {
    console::Flush(OutputEndWait);
    std::_Exit(code);
}
