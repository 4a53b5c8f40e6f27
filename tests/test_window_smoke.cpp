// The real Qt window on the offscreen platform: places, texts and colours of what the operator sees,
// the binding both ways, timers, message boxes, drops, creation and close. Saves two screenshots into
// the build folder for a look by eye.
#include "QtHost.h"

#include "Bridge.h"
#include "IniFile.h"

#include <QApplication>
#include <QButtonGroup>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>

namespace fs = std::filesystem;

// Readable failures: gtest finds this by argument-dependent lookup.
void PrintTo(const QString &s, std::ostream *os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

void EnsureApp() {
    static QApplication *app = nullptr;
    if (app)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "window_smoke_test";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
}

// The window with its working directory in a fresh temporary folder, so that creation and close read
// and write a settings file of their own.
class TempDirHost : public QtHost {
public:
    explicit TempDirHost(std::string dir) : dir(std::move(dir)) {}
    std::string CurrentDir() override { return dir; }

private:
    std::string dir;
};

// Runs the event loop until done() holds; the limit is only there so a fault fails instead of hanging.
bool WaitFor(const std::function<bool()> &done) {
    QElapsedTimer waited;
    waited.start();
    while (!done() && waited.elapsed() < 10000) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return done();
}

QColor TextColor(const QWidget *w) {
    return w->palette().color(QPalette::Active, QPalette::WindowText);
}

class WindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApp(); }
    void SetUp() override { SetBridgeBackend(&bridge); }
    void TearDown() override { SetBridgeBackend(nullptr); }

    template <class W = QWidget> W *Find(const char *name) {
        W *w = window->findChild<W *>(QString::fromUtf8(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    std::string TempDir() {
        // The same folder in a death test's child, which runs the test again in a new process.
        fs::path dir =
            fs::temp_directory_path() / (std::string("tarnwick-window-") +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        return dir.string();
    }

    NoBridge bridge;
    std::unique_ptr<QtHost> window = std::make_unique<QtHost>();
    TForm1 &form = window->Form();
};

TEST_F(WindowTest, ShowsItsControlsAtTheirPlaces) {
    window->show();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("BootLoader ATmega128"));
    EXPECT_EQ(window->size(), QSize(351, 300));
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_FALSE(window->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));
    EXPECT_EQ(QFontInfo(window->font()).pixelSize(), 11);
    // Opened in the middle of the screen, whatever position was saved.
    const QPoint off = window->frameGeometry().center() - window->screen()->geometry().center();
    EXPECT_LE(off.manhattanLength(), 2) << off.x() << "," << off.y();

    struct Place {
        const char *name;
        QRect inParent;
        const char *text;
    };
    const Place places[] = {
        {"Label1", {12, 2, 329, 51}, "Файл не выбран"},
        {"lbConnect", {64, 62, 206, 13}, "АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН"},
        {"Panel2", {40, 80, 281, 193}, nullptr},
        {"btStart", {104, 8, 75, 25}, "Старт"},
        {"StatusBar", {0, 281, 351, 19}, nullptr},
    };
    for (const Place &p : places) {
        QWidget *w = Find(p.name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), p.inParent) << p.name;
        EXPECT_TRUE(w->isVisible()) << p.name;
        if (p.text) {
            QString text = qobject_cast<QLabel *>(w) ? qobject_cast<QLabel *>(w)->text()
                                                     : qobject_cast<QPushButton *>(w)->text();
            EXPECT_EQ(text, QString::fromUtf8(p.text)) << p.name;
            // The text fits its box: nothing clipped.
            EXPECT_LE(w->fontMetrics().horizontalAdvance(text), w->width()) << p.name;
        }
    }
    EXPECT_EQ(Find("btStart")->parentWidget(), Find("Panel2"));
    EXPECT_EQ(Find("btStart")->mapTo(window.get(), QPoint(0, 0)), QPoint(144, 88));
    EXPECT_EQ(Find("StatusBar")->geometry().bottom(), window->height() - 1);
    // The status panel reaches the right edge.
    EXPECT_EQ(Find("StatusPanel0")->mapTo(window.get(), QPoint(0, 0)).x(), 0);
    EXPECT_EQ(Find("StatusPanel0")->geometry().right(), window->width() - 1);

    auto *label1 = Find<QLabel>("Label1");
    EXPECT_TRUE(label1->wordWrap());
    EXPECT_TRUE(label1->alignment() & Qt::AlignHCenter);
    auto *connect = Find<QLabel>("lbConnect");
    EXPECT_TRUE(connect->font().bold());
    EXPECT_TRUE(connect->alignment() & Qt::AlignHCenter);
    EXPECT_EQ(TextColor(label1), QColor(Qt::red));
    EXPECT_EQ(TextColor(connect), QColor(Qt::red));

    // The step marks: hidden, at their places in the panel, sized to their texts and inside the panel.
    const QPoint marks[] = {{48, 48}, {24, 72}, {8, 96}, {24, 120}, {96, 152}};
    const char *names[] = {"lb1", "lb2", "lb3", "lb4", "lb5"};
    for (int i = 0; i < 5; ++i) {
        auto *mark = Find<QLabel>(names[i]);
        ASSERT_NE(mark, nullptr);
        EXPECT_EQ(mark->parentWidget(), Find("Panel2"));
        EXPECT_FALSE(mark->isVisibleTo(window.get())) << names[i];
        EXPECT_EQ(mark->pos(), marks[i]) << names[i];
        EXPECT_GE(mark->width(), mark->fontMetrics().horizontalAdvance(mark->text())) << names[i];
        EXPECT_LE(mark->geometry().right(), Find("Panel2")->width() - 2) << names[i];
    }

    // What the operator never sees exists, bound, but out of view.
    for (const char *name :
         {"lbFile",     "BtReload",     "btTstRS",  "BtPrgFlash",   "btGoMCApp", "Shape1", "SECnt", "rgMC",
          "rgBaudRate", "rgParity",     "rgStopBt", "rgWordLength", "GroupBox2", "rbBIN",  "rbHEX", "PBar",
          "lbPrgCnt",   "btRdAllFlash", "btCmp",    "Panel4",       "Label2",    "Memo1"}) {
        QWidget *w = Find(name);
        ASSERT_NE(w, nullptr);
        EXPECT_FALSE(w->isVisibleTo(window.get())) << name;
    }
    EXPECT_EQ(Find<QGroupBox>("rgBaudRate")->title(), QStringLiteral("Скорость"));
    EXPECT_EQ(Find<QButtonGroup>("rgBaudRateButtons")->checkedId(), 6);
    EXPECT_EQ(Find<QButtonGroup>("rgParityButtons")->checkedId(), 2);
    EXPECT_EQ(Find<QGroupBox>("GroupBox2")->title(), QStringLiteral("ПАМЯТЬ МК:"));
    EXPECT_EQ(Find<QProgressBar>("PBar")->maximum(), 100);
}

TEST_F(WindowTest, ControlChangesReachTheWidgets) {
    window->show();
    form.Label1.SetCaption("Файл: /tmp/fw.blc от 01.02.2024 10:00:00");
    form.Label1.SetFontColor(clBlack);
    form.lbConnect.SetCaption("АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН");
    form.lb1.SetVisible(true);
    form.btStart.SetEnabled(false);
    form.StatusBar.SetText("Connection OK");
    form.BtPrgFlash.SetCaption("Прогр.FLASH");
    form.rgWordLength.SetItemIndex(0);
    form.rgParity.SetItemIndex(-1);
    form.rbBIN.SetChecked(false);
    form.SECnt.SetValue(42);
    form.PBar.SetPosition(30);

    EXPECT_EQ(Find<QLabel>("Label1")->text(), QStringLiteral("Файл: /tmp/fw.blc от 01.02.2024 10:00:00"));
    EXPECT_EQ(TextColor(Find("Label1")),
              QApplication::palette().color(QPalette::Active, QPalette::WindowText));
    EXPECT_NE(TextColor(Find("Label1")), QColor(Qt::red));
    EXPECT_EQ(Find<QLabel>("lbConnect")->text(), QStringLiteral("АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН"));
    EXPECT_TRUE(Find("lb1")->isVisible());
    EXPECT_FALSE(Find("lb2")->isVisibleTo(window.get()));
    EXPECT_FALSE(Find("btStart")->isEnabled());
    EXPECT_EQ(Find<QLabel>("StatusPanel0")->text(), QStringLiteral("Connection OK"));
    EXPECT_EQ(Find<QPushButton>("BtPrgFlash")->text(), QStringLiteral("Прогр.FLASH"));
    EXPECT_EQ(Find<QButtonGroup>("rgWordLengthButtons")->checkedId(), 0);
    EXPECT_EQ(Find<QButtonGroup>("rgParityButtons")->checkedId(), -1);
    EXPECT_FALSE(Find<QAbstractButton>("rbBIN")->isChecked());
    EXPECT_EQ(Find<QSpinBox>("SECnt")->value(), 42);
    EXPECT_EQ(Find<QProgressBar>("PBar")->value(), 30);

    form.lb1.SetVisible(false);
    EXPECT_FALSE(Find("lb1")->isVisibleTo(window.get()));
}

TEST_F(WindowTest, WidgetInputReachesTheForm) {
    // A pick in a choice group raises the group's own click: the baud handler sets the speed.
    Find<QButtonGroup>("rgBaudRateButtons")->button(0)->click();
    EXPECT_EQ(form.BaudRate, 460800u); // its handler always comes back to 460800
    Find<QButtonGroup>("rgParityButtons")->button(0)->click();
    EXPECT_EQ(form.rgParity.ItemIndex, 0);
    Find<QSpinBox>("SECnt")->setValue(7);
    EXPECT_EQ(form.SECnt.Value, 7);

    // The start button runs the sequence's start: it disables itself and arms the stage timer.
    form.FileName.clear();
    window->show();
    Find<QPushButton>("btStart")->click();
    EXPECT_EQ(form.Stage, 3);
    EXPECT_FALSE(form.btStart.Enabled);
    EXPECT_FALSE(Find("btStart")->isEnabled());
    EXPECT_TRUE(form.Tim.Count.Active());
    EXPECT_TRUE(form.TimRx.Count.Active());
    EXPECT_TRUE(Find<QTimer>("TimerWake")->isActive());
}

// The window's timers run on the host's timer queue, which the window's one Qt timer wakes.
TEST_F(WindowTest, TimersFollowTheFormTimersAndTick) {
    auto *wake = Find<QTimer>("TimerWake");
    ASSERT_NE(wake, nullptr);
    EXPECT_FALSE(form.TimRx.Count.Active());
    EXPECT_FALSE(wake->isActive());
    form.TimRx.SetInterval(500);
    form.TimRx.SetEnabled(true);
    EXPECT_TRUE(form.TimRx.Count.Active());
    EXPECT_EQ(form.TimRx.Count.Interval(), 500u);
    EXPECT_TRUE(wake->isActive());
    EXPECT_GT(wake->interval(), 400);
    form.TimRx.SetEnabled(false);
    EXPECT_FALSE(form.TimRx.Count.Active());
    EXPECT_FALSE(wake->isActive());

    // A tick runs the form's handler; at stage 0 the sequence timer only stops itself.
    form.Stage = 0;
    form.Tim.SetInterval(5);
    form.Tim.SetEnabled(true);
    EXPECT_TRUE(form.Tim.Count.Active());
    EXPECT_TRUE(WaitFor([&] { return !form.Tim.Enabled; }));
    EXPECT_FALSE(form.Tim.Count.Active());
    EXPECT_FALSE(wake->isActive());
}

TEST_F(WindowTest, MessageBoxShowsTheTextWhileTimersGoOn) {
    QString shownText, shownTitle;
    form.Stage = 0;
    form.Tim.SetInterval(5);
    form.Tim.SetEnabled(true);
    // Close the box once the sequence timer has ticked underneath it.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || form.Tim.Enabled)
            return;
        shownText = box->text();
        shownTitle = box->windowTitle();
        box->accept();
    });
    closer.start(5);
    window->ShowMessage("Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
    EXPECT_EQ(shownText,
              QStringLiteral("Откройте файл *.blc (обновленная прошивка для платы акселерометра)"));
    EXPECT_EQ(shownTitle, QStringLiteral("BootLoader ATmega128"));
    EXPECT_FALSE(form.Tim.Enabled);
}

TEST(WindowFileFilter, BecomesQtFilterText) {
    const std::pair<const char *, const char *> cases[] = {
        {"*.hex|*.hex|*.blc|*.blc|Any File|*.*", "*.hex (*.hex);;*.blc (*.blc);;Any File (*)"},
        {"Прошивка|*.blc;*.hex", "Прошивка (*.blc *.hex)"},
        {"Firmware|*.blc|orphan", "Firmware (*.blc)"},
        {"", ""},
    };
    for (const auto &[given, expected] : cases)
        EXPECT_EQ(QtFileFilter(given), QString::fromUtf8(expected)) << given;
}

TEST_F(WindowTest, DropGivesTheFormTheFirstLocalFile) {
    const std::string dir = TempDir();
    const std::string first = dir + "/FW.BLC", second = dir + "/other.hex"; // neither exists: no load
    window->DragAcceptFiles(true);
    EXPECT_TRUE(window->acceptDrops());

    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.org/fw.blc"))});
    QDragEnterEvent webEnter(QPoint(10, 10), Qt::CopyAction, &web, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &webEnter);
    EXPECT_FALSE(webEnter.isAccepted());

    QMimeData files;
    files.setUrls({QUrl(QStringLiteral("https://example.org/x.blc")),
                   QUrl::fromLocalFile(QString::fromStdString(first)),
                   QUrl::fromLocalFile(QString::fromStdString(second))});
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &files, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &drop);
    EXPECT_TRUE(WaitFor([&] { return !form.FileName.empty(); }));
    EXPECT_EQ(form.FileName, first);

    window->DragAcceptFiles(false);
    EXPECT_FALSE(window->acceptDrops());
    fs::remove_all(dir);
}

TEST_F(WindowTest, CreationWithoutBridgeThenCloseWritesTheSettings) {
    const std::string dir = TempDir();
    window = std::make_unique<TempDirHost>(dir);
    TForm1 &f = window->Form();
    f.FormCreate();
    EXPECT_EQ(Find<QLabel>("lbConnect")->text(), QStringLiteral("АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН"));
    EXPECT_TRUE(window->acceptDrops());
    EXPECT_TRUE(f.Tim.Count.Active());
    EXPECT_EQ(f.Tim.Count.Interval(), 1000u);
    EXPECT_TRUE(Find<QTimer>("TimerWake")->isActive());

    window->show();
    window->move(123, 45);
    window->close();
    EXPECT_EQ(f.Left, window->x());
    EXPECT_EQ(f.Top, window->y());
    EXPECT_FALSE(window->acceptDrops());
    // Written off the window's thread, once the close has come back.
    EXPECT_TRUE(WaitFor([&] { return fs::exists(fs::path(dir) / "Tarnwick.ini"); }));
    fs::remove_all(dir);
}

// Closed while another program holds the settings' lock: the window goes at once, and the program stays
// (its loop running) until its timers have written the settings, then quits.
TEST_F(WindowTest, CloseWhileTheSettingsAreLockedGoesAtOnceAndWritesThemOnItsTimers) {
    const std::string dir = TempDir();
    const fs::path ini = fs::path(dir) / "Tarnwick.ini";
    window = std::make_unique<TempDirHost>(dir);
    TForm1 &f = window->Form();
    f.FormCreate();
    window->show();
    std::optional<IniFileLock> held;
    held.emplace(ini.string());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(f.SettingsWaiting());
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    EXPECT_FALSE(fs::exists(ini));
    held.reset();
    EXPECT_TRUE(WaitFor([&] { return !f.SettingsWaiting(); }));
    EXPECT_TRUE(fs::exists(ini));
    QApplication::setQuitOnLastWindowClosed(true);
    fs::remove_all(dir);
}

TEST_F(WindowTest, TerminateEndsAtOnceWithoutClosing) {
    const std::string dir = TempDir();
    window = std::make_unique<TempDirHost>(dir);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            window->show();
            window->Terminate();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "Tarnwick.ini")); // the window was not closed normally
    fs::remove_all(dir);
}

TEST_F(WindowTest, Screenshots) {
    window->show();
    QApplication::processEvents();
    const QImage start = window->grab().toImage();
    EXPECT_EQ(start.size() / start.devicePixelRatio(), QSize(351, 300));
    EXPECT_TRUE(start.save(QStringLiteral(BUILD_DIR "/tarnwick-window.png")));

    // The end of a good update: every step mark shown, with a long file name on the file line.
    form.Label1.SetCaption(
        "Файл: /home/operator/Загрузки/прошивки_платы/adxl345_field_update_2024_rev_b.blc от "
        "01.02.2024 10:00:00");
    form.Label1.SetFontColor(clBlack);
    form.lbConnect.SetCaption("АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН");
    form.lbConnect.SetFontColor(clBlack);
    form.btStart.SetEnabled(false);
    for (TLabel *mark : {&form.lb1, &form.lb2, &form.lb3, &form.lb4, &form.lb5})
        mark->SetVisible(true);
    form.StatusBar.SetText("BOOT Loader had been started");
    QApplication::processEvents();
    EXPECT_TRUE(window->grab().toImage().save(QStringLiteral(BUILD_DIR "/tarnwick-window-done.png")));
}

} // namespace
