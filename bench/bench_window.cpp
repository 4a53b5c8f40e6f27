// bench_window --port PATH FIRMWARE: the real window (Qt, offscreen unless a platform is set) runs a
// whole update on its own, with an operator played from inside: every message box is answered with OK,
// the open-file dialog gets FIRMWARE typed in, "Старт" is pressed when the window asks for it, and the
// window is closed once "Процесс завершен" shows. Exit 0 then; 3 when the end is not reached in time.
// A failed check ends the program from within the window logic, as it does for an operator (exit 1).
#include "QtHost.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "BenchRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// The window asks for this before the operator may press "Старт".
const char *const ConnectRequest = "Подключите плату акселерометра";

} // namespace

int main(int argc, char *argv[]) {
    std::string port, firmware;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (firmware.empty() && argv[i][0] != '-')
            firmware = argv[i];
        else {
            std::fputs("usage: bench_window --port PATH FIRMWARE\n", stderr);
            return 64;
        }
    }
    if (port.empty() || firmware.empty()) {
        std::fputs("usage: bench_window --port PATH FIRMWARE\n", stderr);
        return 64;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));

    QElapsedTimer clock;
    clock.start();
    QtHost window;
    window.Form().PortOverride = port;
    window.Form().FormCreate();
    window.show();

    int result = 3;
    // Modal boxes and the dialog run their own event loops; a timer still ticks inside them.
    QTimer operatorHand;
    operatorHand.setInterval(10);
    QObject::connect(&operatorHand, &QTimer::timeout, [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *dialog = qobject_cast<QFileDialog *>(modal)) {
            dialog->selectFile(QString::fromStdString(firmware));
            QMetaObject::invokeMethod(dialog, "accept"); // as the Open button does
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            const QString text = box->text();
            std::fprintf(stderr, "message: %s\n", text.toUtf8().constData());
            box->button(QMessageBox::Ok)->click();
            if (text.startsWith(QString::fromUtf8(ConnectRequest)))
                QTimer::singleShot(0, &window, [&window] {
                    if (auto *start = window.findChild<QPushButton *>(QStringLiteral("btStart")))
                        start->click();
                });
        } else if (!modal && window.Form().lb5.Visible) {
            operatorHand.stop();
            result = 0;
            window.close();
            QApplication::quit();
        } else if (clock.elapsed() > 120000) {
            std::fprintf(stderr, "bench_window: the update did not end; stage %d\n",
                         int(window.Form().Stage));
            QApplication::quit();
        }
    });
    operatorHand.start();
    QApplication::exec();

    std::printf("update_ms=%lld\npeak_rss_kb=%ld\n", static_cast<long long>(clock.elapsed()),
                bench::PeakRssKb());
    return result;
}
