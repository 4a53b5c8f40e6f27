#include "ConsoleHost.h"
#include "Utf8Path.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {
const char *const Stage2Question =
    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";

bool StdoutIsTerminal() {
#ifdef _WIN32
    return ::_isatty(::_fileno(stdout)) != 0;
#else
    return ::isatty(STDOUT_FILENO) == 1;
#endif
}
} // namespace

ConsoleHost::ConsoleHost(std::string firmware_, bool verbose_)
    : firmware(std::move(firmware_)), verbose(verbose_), progressOnTty(StdoutIsTerminal()),
      form(std::make_unique<TForm1>(*this)) {
    Bind();
}

ConsoleHost::~ConsoleHost() = default;

void ConsoleHost::Bind() {
    for (TLabel *mark : {&form->lb1, &form->lb2, &form->lb3, &form->lb4, &form->lb5}) {
        mark->OnChange = [this, mark] {
            if (!mark->Visible)
                return;
            if (progressLineOpen) {
                std::cout << '\n';
                progressLineOpen = false;
            }
            std::cout << mark->Caption << std::endl;
            if (mark == &form->lb5)
                loop.Post([this] { Finish(ExitDone); });
        };
    }
    form->PBar.OnChange = [this] { ShowProgress(); };
    form->StatusBar.OnChange = [this] {
        if (verbose)
            std::cout << "status: " << form->StatusBar.Text << std::endl;
    };
}

void ConsoleHost::ShowProgress() {
    const int position = form->PBar.Position;
    if (progressOnTty) {
        const int filled = position / 5;
        std::cout << "\r[" << std::string(filled, '#') << std::string(20 - filled, '.') << "] " << position << "%"
                  << std::flush;
        progressLineOpen = true;
    } else if (verbose) {
        std::cout << "progress: " << position << "%" << std::endl;
    }
}

int ConsoleHost::Run() {
    form->FormCreate();
    // The update has no end of its own when a transfer stops on an error: look for that state.
    loop.StartTimer(&idleCheck, 200, [this] { CheckIdle(); });
    return loop.Run();
}

void ConsoleHost::Finish(int code) {
    if (finished)
        return;
    finished = true;
    if (progressLineOpen)
        std::cout << '\n';
    // As an operator closing the window: the settings are written.
    form->FormClose();
    std::cout.flush();
    loop.Quit(code);
}

void ConsoleHost::CheckIdle() {
    if (finished || startPending || form->Tim.Enabled || form->TimRx.Enabled)
        return;
    if (form->Stage == 7 && form->lb5.Visible)
        return;  // the end is already on its way
    std::cerr << "tarnwick-cli: the update stopped at stage " << int(form->Stage)
              << " with nothing left to wait for" << std::endl;
    Finish(ExitStuck);
}

void ConsoleHost::ShowMessage(const std::string &text) {
    if (progressLineOpen) {
        std::cout << '\n';
        progressLineOpen = false;
    }
    std::cout.flush();
    std::cerr << text << std::endl;
    // The operator's answer to "connect the board, then press START" is the press itself.
    if (text == Stage2Question && form->btStart.Enabled && !startPending) {
        startPending = true;
        loop.Post([this] {
            startPending = false;
            form->btStart.Click();
        });
    }
}

std::optional<std::string> ConsoleHost::ExecuteOpenDialog(const TOpenDialog &) { return firmware; }

void ConsoleHost::Terminate() {
    if (progressLineOpen)
        std::cout << '\n';
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(ExitFailedCheck);
}

std::uint32_t ConsoleHost::GetTickCount() { return loop.TickCount(); }

std::string ConsoleHost::CurrentDir() { return WorkingFolder(); }

std::string ConsoleHost::WorkingFolder() {
#ifdef _WIN32
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring wide(n, L'\0');
    wide.resize(GetCurrentDirectoryW(n, wide.data()));
    return Utf8String(std::filesystem::path(wide));
#else
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
#endif
}

void ConsoleHost::TimerChanged(TTimer &timer) {
    // A window timer with no interval never ticks; any change restarts the count.
    if (timer.Enabled && timer.Interval > 0)
        loop.StartTimer(&timer, timer.Interval, [&timer] { timer.Fire(); });
    else
        loop.StopTimer(&timer);
}
