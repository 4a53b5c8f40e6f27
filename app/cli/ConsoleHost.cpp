#include "ConsoleHost.h"
#include "Terminal.h"

#include <cstdlib>
#include <iostream>

ConsoleHost::ConsoleHost(std::string firmware, bool verbose_)
    : BoardHost(ownLoop, std::move(firmware), verbose_), verbose(verbose_), progressOnTty(StdoutIsTerminal()),
      endGrace(ownLoop.Timers(), [this] {
          endGrace.Stop();
          Form().GiveUpSettings();
      }) {}

ConsoleHost::~ConsoleHost() = default;

void ConsoleHost::CloseProgressLine() {
    if (progressLineOpen) {
        std::cout << '\n';
        progressLineOpen = false;
    }
}

void ConsoleHost::OnMark(const std::string &caption) {
    CloseProgressLine();
    std::cout << caption << std::endl;
}

void ConsoleHost::OnProgress(int position) {
    if (progressOnTty) {
        const int filled = position / 5;
        std::cout << "\r[" << std::string(filled, '#') << std::string(20 - filled, '.') << "] " << position
                  << "%" << std::flush;
        progressLineOpen = true;
    } else if (verbose) {
        std::cout << "progress: " << position << "%" << std::endl;
    }
}

void ConsoleHost::OnStatus(const std::string &text) {
    std::cout << "status: " << text << std::endl;
}

void ConsoleHost::OnMessage(const std::string &text) {
    CloseProgressLine();
    std::cout.flush();
    std::cerr << text << std::endl;
}

void ConsoleHost::OnNote(const std::string &text) {
    std::cerr << text << std::endl;
}

int ConsoleHost::Run() {
    Start();
    return ownLoop.Run();
}

void ConsoleHost::OnEnd(int code) {
    if (progressLineOpen)
        std::cout << '\n';
    // As an operator closing the window: the settings are written.
    Form().FormClose();
    std::cout.flush();
    if (!Form().SettingsWaiting()) {
        Quit(code);
        return;
    }
    std::cerr << "tarnwick-cli: waiting up to " << SettingsWriter::EndWaitMs / 1000 << " s for "
              << Form().SettingsLockPath()
              << ", held by another program, to write the settings file (Ctrl-C gives up)" << std::endl;
    Form().OnSettingsDone = [this, code] { Quit(code); };
}

void ConsoleHost::Quit(int code) {
    const bool uncounted = Form().UncountedImages() > 0 && (code == ExitDone || code == ExitStuck);
    if (uncounted)
        std::cerr << "tarnwick-cli: " << UncountedText(Form().UncountedImages(), Form().IniPath) << std::endl;
    ownLoop.Quit(uncounted ? ExitUncounted : code);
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
    if (progressLineOpen)
        std::cout << '\n';
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(ExitFailedCheck);
}
