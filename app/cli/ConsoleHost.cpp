#include "ConsoleHost.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <unistd.h>

namespace {
const char *const Stage2Question =
    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";
}

ConsoleHost::ConsoleHost(std::string firmware_, bool verbose_)
    : firmware(std::move(firmware_)), verbose(verbose_), progressOnTty(::isatty(STDOUT_FILENO) == 1),
      form(std::make_unique<TForm1>(*this)) {
    clock.start();
    Bind();
    // The update has no end of its own when a transfer stops on an error: look for that state.
    idleCheck.setInterval(200);
    QObject::connect(&idleCheck, &QTimer::timeout, this, [this] { CheckIdle(); });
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
                QMetaObject::invokeMethod(this, [this] { Finish(ExitDone); }, Qt::QueuedConnection);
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
    idleCheck.start();
    return QCoreApplication::exec();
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
    QCoreApplication::exit(code);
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
        QMetaObject::invokeMethod(
            this,
            [this] {
                startPending = false;
                form->btStart.Click();
            },
            Qt::QueuedConnection);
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

std::uint32_t ConsoleHost::GetTickCount() { return static_cast<std::uint32_t>(clock.elapsed()); }

std::string ConsoleHost::CurrentDir() { return QDir::currentPath().toStdString(); }

void ConsoleHost::TimerChanged(TTimer &timer) {
    auto &qt = timers[&timer];
    if (!qt) {
        qt = std::make_unique<QTimer>();
        qt->setTimerType(Qt::PreciseTimer);
        QObject::connect(qt.get(), &QTimer::timeout, this, [&timer] { timer.Fire(); });
    }
    if (timer.Enabled)
        qt->start(static_cast<int>(timer.Interval));
    else
        qt->stop();
}
