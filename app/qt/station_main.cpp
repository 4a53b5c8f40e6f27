// tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE] [FIRMWARE]: the window of a
// production line, every board in one window.
#include "BoardHost.h"
#include "NoDisplay.h"
#include "StationCommandLine.h"
#include "StationWindow.h"
#include "Terminal.h"
#include "Utf8Path.h"

#include <QApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *const NeedsDisplay =
    "tarnwick-station: the window needs a display, and none could be opened here (no X11 or Wayland\n"
    "session). In a terminal, a station runs with: tarnwick-cli --port PORT... FIRMWARE\n";

// A signal that ends the session (SIGTERM, SIGHUP, Ctrl-C in the terminal that started the window) is
// written to a socket whose other end the window's loop reads: a handler may do no more.
int stopSockets[2] = {-1, -1};
void OnStopSignal() {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopSockets[0], &byte, 1);
}

} // namespace

int main(int argc, char *argv[]) {
    // The command line and the settings come before the display, so that --help needs none.
    const StationCommand command =
        ParseStationCommandLine(std::vector<std::string>(argv, argv + argc), false);
    switch (command.action) {
    case StationCommand::Help:
        std::fputs((StationUsage(false) + StationHelp(false)).c_str(), stdout);
        return 0;
    case StationCommand::Version:
        std::fputs("tarnwick-station " TARNWICK_VERSION "\n", stdout);
        return 0;
    case StationCommand::UsageError:
        std::fprintf(stderr, "%s\n%s", command.error.c_str(), StationUsage(false).c_str());
        return BoardHost::ExitUsage;
    case StationCommand::Run:
        break;
    }
    const std::string settingsPath = Utf8String(Utf8Path(WorkingFolder()) / "Tarnwick.ini");
    std::string error;
    const StationSetup setup = MakeStationSetup(command, LoadSettings(settingsPath), &error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        // Started from a menu nobody reads stderr: the window that does not come says why.
        if (DisplayNamed()) {
            // A display named but not there: the refusal is on stderr already, and the exit code stays.
            SayWhenNoDisplay("", BoardHost::ExitUsage);
            QApplication app(argc, argv);
            // A platform nobody sees would wait for a click forever.
            const QString platform = QGuiApplication::platformName();
            if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
                QMessageBox::critical(nullptr, QStringLiteral("Tarnwick Station"),
                                      QString::fromStdString(StationRefusalText(error)));
        }
        return BoardHost::ExitUsage;
    }
    if (!DisplayNamed()) {
        std::fputs(NeedsDisplay, stderr);
        return 1;
    }
    SayWhenNoDisplay(NeedsDisplay);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick Station"));
    // The program ends once the window has written the settings, not when it is first asked to close.
    QApplication::setQuitOnLastWindowClosed(false);
    StationWindow window(setup, StationPorts::System(), settingsPath);
    window.OnClosed = [](int code) { QApplication::exit(code); };
    // Stopped from outside, the boards in flight are stopped and recorded, as a close stops them.
    std::unique_ptr<QSocketNotifier> stops;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, stopSockets) == 0) {
        stops = std::make_unique<QSocketNotifier>(stopSockets[1], QSocketNotifier::Read);
        QObject::connect(stops.get(), &QSocketNotifier::activated, &window, [&window] {
            char bytes[16];
            while (::read(stopSockets[1], bytes, sizeof bytes) > 0) {
            }
            window.Stop();
        });
        CatchStops(OnStopSignal, OnStopSignal);
    }
    window.show();
    return QApplication::exec();
}
