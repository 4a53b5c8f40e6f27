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

const char *const Usage =
    "usage: tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE] [FIRMWARE]\n";

const char *const Help =
    "\n"
    "The window of a production line: the boards on every CP210x bridge (or on the ports named) are\n"
    "updated with one firmware file, each on a tile of its own, and counted.\n"
    "\n"
    "  --port PORT    a slot of the station: the board on this port (named more than once: one slot\n"
    "                 each); a port not there yet is waited for. Without it every CP210x bridge found\n"
    "                 gets a tile, unless [Station] of Tarnwick.ini names the slots\n"
    "  --all          all at once: \"Старт\" updates every board present (the default)\n"
    "  --watch        continuous: each board is updated once as it is plugged in\n"
    "  --fast         fast mode, as [Port] Fast=1\n"
    "  --record FILE  append the record of each update to FILE, as [Record] File\n"
    "  --help, -h     show this text\n"
    "  --version      print the program's name and version\n"
    "\n"
    "FIRMWARE (a .blc or Intel HEX file) is for the whole line; without it the window takes\n"
    "[Station] Firmware of Tarnwick.ini, or the file chosen with \"Выбрать прошивку…\".\n"
    "[Station] Mode=watch starts continuous; Locked=1 keeps the firmware, the way of running and the\n"
    "slots as the file says (a command line naming any of them is refused); SlotN and NameN name the\n"
    "slots (N from 1).\n"
    "\n"
    "Exit codes (once the window is closed)\n"
    "  0    every board updated succeeded, or none was updated\n"
    "  1    a board failed a check of the sequence, or no display could be opened\n"
    "  2    a board's update stopped with nothing left to wait for (a page error)\n"
    "  3    as 0 or 2, but a board with a whole image could not be counted in Tarnwick.ini\n"
    "  4    as 0, 2 or 3, but a line of the update record could not be appended by the end\n"
    "  64   wrong command line\n"
    "  130  closed while boards were being updated, or ended by SIGTERM, SIGHUP or SIGINT;\n"
    "       the boards in flight were stopped\n"
    "With several boards the code is the worst of theirs, in the order 130, 1, 3, 2.\n";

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
        std::fputs(Usage, stdout);
        std::fputs(Help, stdout);
        return 0;
    case StationCommand::Version:
        std::fputs("tarnwick-station " TARNWICK_VERSION "\n", stdout);
        return 0;
    case StationCommand::UsageError:
        std::fprintf(stderr, "%s\n%s", command.error.c_str(), Usage);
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
