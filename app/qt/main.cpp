// tarnwick [--port PATH]: the firmware update window.
#include "NoDisplay.h"
#include "QtHost.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
void Usage(std::FILE *to) {
    std::fputs("usage: tarnwick [--port PATH]\n"
               "  --port PATH  use this serial port instead of searching for a USB bridge\n"
               "  --help       show this text\n"
               "  --version    print the program's name and version\n",
               to);
}

const char *const NeedsDisplay =
    "tarnwick: the window needs a display, and none could be opened here (no X11 or Wayland session).\n"
    "In a terminal, the same update runs with: tarnwick-cli [--port PATH] FIRMWARE\n";

} // namespace

int main(int argc, char *argv[]) {
    // Help and version need no display, so they come before the application connects to one.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            Usage(stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::fputs("tarnwick " TARNWICK_VERSION "\n", stdout);
            return 0;
        }
    }
    if (!DisplayNamed()) {
        std::fputs(NeedsDisplay, stderr);
        return 1;
    }
    SayWhenNoDisplay(NeedsDisplay);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));

    std::string port;
    const QStringList args = QApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString &arg = args[i];
        if (arg == QLatin1String("--port") && i + 1 < args.size()) {
            port = args[++i].toStdString();
        } else if (arg.startsWith(QLatin1String("--port="))) {
            port = arg.mid(7).toStdString();
        } else {
            Usage(stderr);
            return 2;
        }
    }

    QtHost window;
    window.Form().PortOverride = port;
    // Creation may already show message boxes (a bridge that will not open); the window comes after.
    window.Form().FormCreate();
    window.show();
    return QApplication::exec();
}
