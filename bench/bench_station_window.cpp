// bench_station_window [tarnwick-station's options] --port PORT... FIRMWARE: the station window (Qt,
// offscreen unless a platform is set) updates the boards on the ports named, all at once, as an operator
// would: "Старт" is pressed once every board is seen, and the window is closed once every board has ended.
// Prints the time and the peak resident memory; the exit code is the window's (0: every board succeeded),
// 3 when the boards are not all seen or have not all ended in time.
#include "StationCommandLine.h"
#include "StationWindow.h"
#include "Utf8Path.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include "BenchRun.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char *argv[]) {
    const StationCommand command =
        ParseStationCommandLine(std::vector<std::string>(argv, argv + argc), false);
    if (command.action != StationCommand::Run || command.ports.empty() || command.firmware.empty()) {
        std::fputs("usage: bench_station_window [--fast] [--record FILE] --port PORT... FIRMWARE\n", stderr);
        return 64;
    }
    const std::string settingsPath = Utf8String(Utf8Path(WorkingFolder()) / "Tarnwick.ini");
    std::string error;
    const StationSetup setup = MakeStationSetup(command, LoadSettings(settingsPath), &error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QElapsedTimer clock;
    clock.start();
    StationWindow window(setup, StationPorts::System(), settingsPath);
    int result = 3;
    window.OnClosed = [&](int code) {
        result = code;
        QApplication::quit();
    };
    window.show();
    const std::size_t boards = command.ports.size();
    StationPanel &panel = window.Panel();
    bool started = false;
    qint64 startMs = 0;
    QTimer operatorHand;
    operatorHand.setInterval(20);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        StationModel &model = panel.Model();
        if (!started) {
            std::size_t seen = 0;
            for (std::size_t i = 0; i < model.Slots().size(); ++i)
                seen += model.SlotPresent(i);
            if (seen == boards && panel.CanStart()) {
                started = true;
                startMs = clock.elapsed();
                window.findChild<QPushButton *>(QStringLiteral("start"))->click();
            }
        } else if (model.Results().size() == boards && model.InFlight() == 0) {
            operatorHand.stop();
            window.close();
            return;
        }
        if (clock.elapsed() > 180000) {
            std::fprintf(stderr, "bench_station_window: %zu of %zu boards ended in time\n",
                         model.Results().size(), boards);
            operatorHand.stop();
            QApplication::exit(3);
        }
    });
    operatorHand.start();
    const int code = QApplication::exec();
    std::printf("boards=%zu\nrun_ms=%lld\npeak_rss_kb=%ld\n", boards,
                static_cast<long long>(clock.elapsed() - startMs), bench::PeakRssKb());
    return code == 0 ? result : code;
}
