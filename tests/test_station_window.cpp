// tarnwick-station's window (Qt, offscreen) against emulated boards in a tarnwick-board process: what
// each tile says, the counts, the records and the flashes, with no dialog in the way; the continuous way
// through a board unplugged and plugged again; and a close while boards are in flight.
#include "Sha256.h"
#include "StationCommandLine.h"
#include "StationWindow.h"

#include "support/CliRun.h"
#include "support/Json.h"

#include <QApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <set>

using namespace e2e;

namespace {

constexpr std::size_t Flash = 8 * 1024;

void EnsureApp() {
    static QApplication *app = nullptr;
    if (app)
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "station_window_test";
    static char *argv[] = {name, nullptr};
    app = new QApplication(argc, argv);
}

// tarnwick-board serving n boards; their terminals, in order.
class Boards {
public:
    Boards(const fs::path &dir, int n, std::vector<std::string> flags) : dir_(dir) {
        flags.insert(flags.begin(), {"--boards", std::to_string(n)});
        board_ = std::make_unique<Board>(dir, flags);
        if (WaitForText(dir / "board.out", "\n", 10s, static_cast<std::size_t>(n))) {
            ports_ = Lines(ReadText(dir / "board.out"));
            ports_.resize(static_cast<std::size_t>(n));
        }
    }
    bool Started() const { return !ports_.empty(); }
    const std::vector<std::string> &Ports() const { return ports_; }
    void Stop() { board_->Stop(); }
    Bytes Dump(int k) const { return ReadBytes(dir_ / ("flash-" + std::to_string(k) + ".bin")); }

private:
    fs::path dir_;
    std::unique_ptr<Board> board_;
    std::vector<std::string> ports_;
};

std::vector<json::Value> Records(const fs::path &file) {
    std::vector<json::Value> records;
    for (const std::string &line : Lines(ReadText(file)))
        if (const auto value = json::Parse(line))
            records.push_back(*value);
    return records;
}

// The window, its sounds counted, and every modal window that showed while it ran.
class Window : public StationWindow {
public:
    using StationWindow::StationWindow;
    int failBeeps = 0, passSounds = 0;

protected:
    void Sound(bool passed) override { ++(passed ? passSounds : failBeeps); }
};

// A tile as the operator reads it.
struct Tile {
    std::string name, port, serial, symbol, words, time;
    int progress = 0, marks = 0;
    std::string help, detail, portTip, tip;
    QSize size;
};

class StationWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { EnsureApp(); }

    void Make(const StationSetup &setup) {
        window = std::make_unique<Window>(setup, StationPorts::System(), (dir / "Tarnwick.ini").string());
        window->OnClosed = [this](int code) { exitCode = code; };
        window->show();
        // Any modal window while the station runs is a fault; the one close question is answered here.
        watcher = std::make_unique<QTimer>();
        QObject::connect(watcher.get(), &QTimer::timeout, [this] {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                modals.push_back(box->text().toStdString());
                if (answerClose)
                    box->button(QMessageBox::Yes)->click();
            } else if (QApplication::activeModalWidget()) {
                modals.push_back("a modal window");
            }
        });
        watcher->start(10);
    }

    // Runs the event loop until done() holds; the bound only turns a hang into a failure.
    bool WaitFor(const std::function<bool()> &done, Clock::duration bound = 60s) {
        const auto end = Clock::now() + bound;
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, [&] {
            if (done() || Clock::now() > end)
                loop.quit();
        });
        check.start(5);
        if (!done())
            loop.exec();
        return done();
    }

    std::vector<Tile> Tiles() {
        std::vector<Tile> tiles;
        for (QFrame *frame : window->findChildren<QFrame *>(QStringLiteral("tile"))) {
            const auto text = [frame](const char *name) {
                return frame->findChild<QLabel *>(QString::fromUtf8(name))->text().toStdString();
            };
            Tile t{text("tileName"),   text("tilePort"),  text("tileSerial"),
                   text("tileSymbol"), text("tileWords"), text("tileTime")};
            t.progress = frame->findChild<QProgressBar *>(QStringLiteral("tileProgress"))->value();
            t.help = text("tileHelp");
            t.detail = text("tileDetail");
            t.portTip = frame->findChild<QLabel *>(QStringLiteral("tilePort"))->toolTip().toStdString();
            t.tip = frame->toolTip().toStdString();
            t.size = frame->size();
            for (int i = 1; i <= 5; ++i)
                if (frame->findChild<QLabel *>(QStringLiteral("tileMark%1").arg(i))
                        ->styleSheet()
                        .contains(QLatin1String("color: white")))
                    ++t.marks;
            tiles.push_back(t);
        }
        return tiles;
    }
    std::string Text(const char *name) {
        return window->findChild<QLabel *>(QString::fromUtf8(name))->text().toStdString();
    }
    QPushButton *Start() { return window->findChild<QPushButton *>(QStringLiteral("start")); }
    void PressEnter() {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &press);
    }

    ScratchDir dir{"station-window"};
    std::unique_ptr<Window> window;
    std::unique_ptr<QTimer> watcher;
    std::vector<std::string> modals;
    bool answerClose = false;
    std::optional<int> exitCode;
};

} // namespace

// Three boards at once: one good, one whose link test goes unanswered, one that answers a page with E2.
// Each tile ends its own way, in words and shape; the others' flashes are untouched by a board's fault;
// the counts, the records with the slots' names, and the exit code at the close say the same.
TEST_F(StationWindowTest, ThreeBoardsAtOnceEachEndOnItsTile) {
    const Bytes image = Firmware(3000, 5);
    WriteBytes(dir / "fw.blc", image);
    Boards boards(dir.Path(), 3,
                  {"--board", "1", "--test-answer", "none", "--board", "2", "--page-answer", "3=E2"});
    ASSERT_TRUE(boards.Started());
    const std::vector<std::string> &ports = boards.Ports();
    WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n[Station]\nSlot1=" + ports[0] +
                                        "\nName1=Гнездо 1\nSlot2=" + ports[1] +
                                        "\nName2=Гнездо 2\nSlot3=" + ports[2] + "\nName3=Гнездо 3\n");
    StationCommand command;
    command.firmware = (dir / "fw.blc").string();
    command.record = (dir / "updates.jsonl").string();
    std::string error;
    Make(MakeStationSetup(command, LoadSettings((dir / "Tarnwick.ini").string()), &error));
    ASSERT_EQ(error, "");

    EXPECT_EQ(Text("firmware").rfind("fw.blc, 3000 байт, ", 0), 0u) << Text("firmware");
    // Every board is seen before "Старт", which Enter presses.
    ASSERT_TRUE(WaitFor([&] {
        const auto tiles = Tiles();
        return tiles.size() == 3 &&
               std::all_of(tiles.begin(), tiles.end(), [](const Tile &t) { return t.symbol == "●"; });
    }));
    EXPECT_EQ(Tiles()[0].words, "Плата подключена, ждёт «Старт»");
    EXPECT_EQ(Text("hint"), "Подключите платы и нажмите «Старт»");
    ASSERT_TRUE(Start()->isEnabled());
    window->activateWindow();
    QApplication::setActiveWindow(window.get());
    Start()->setFocus();
    PressEnter();
    EXPECT_FALSE(Start()->isEnabled());
    EXPECT_EQ(Text("hint"), "Идёт запись: 3 платы");
    ASSERT_TRUE(WaitFor([&] { return window->Panel().Model().Results().size() == 3; }));
    // Drawn on the window's timer, within its period.
    ASSERT_TRUE(WaitFor([&] { return Tiles()[0].symbol == "✔"; }, 2s));
    boards.Stop();

    const std::vector<Tile> tiles = Tiles();
    ASSERT_EQ(tiles.size(), 3u);
    struct Expect {
        const char *name, *symbol, *words;
        int marks;
        bool progressFull;
    };
    const Expect expected[] = {
        {"Гнездо 1", "✔", "УСПЕШНО", 5, true},
        {"Гнездо 2", "✖", "ОШИБКА: загрузчик не отвечает", 1, false},
        {"Гнездо 3", "✖", "ОШИБКА: плата отвергла страницу 4", 2, false},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(tiles[i].name, expected[i].name);
        EXPECT_EQ(tiles[i].port, ports[i]);
        EXPECT_EQ(tiles[i].symbol, expected[i].symbol);
        EXPECT_EQ(tiles[i].words, expected[i].words);
        EXPECT_EQ(tiles[i].marks, expected[i].marks);
        EXPECT_EQ(tiles[i].progress == 100, expected[i].progressFull) << tiles[i].progress;
        EXPECT_NE(tiles[i].time.find(" с"), std::string::npos) << tiles[i].time;
        // Every tile the same size, whatever it says (a pixel left over in a row goes to one of them).
        EXPECT_LE(std::abs(tiles[i].size.width() - tiles[0].size.width()), 1);
        EXPECT_EQ(tiles[i].size.height(), tiles[0].size.height());
    }
    // Why, and the program's own words, small and whole in the tooltip.
    EXPECT_EQ(tiles[0].help, "");
    EXPECT_EQ(tiles[1].help, "Плата не ответила на проверку связи: переподключите её и запишите снова");
    EXPECT_EQ(tiles[1].detail, "the board did not answer while testing the link: was it unplugged?");
    EXPECT_EQ(tiles[2].help,
              "Ошибка контрольной суммы: данные искажены по пути — проверьте кабель, запишите плату снова");
    EXPECT_EQ(tiles[2].detail, "Control Sum Error on Data transmitting for Page #4");
    EXPECT_NE(tiles[2].tip.find(tiles[2].detail), std::string::npos) << tiles[2].tip;
    EXPECT_EQ(Text("counts"), "Успешно: 1    Ошибок: 2    Доля ошибок: 67 %    Всего записано: 6");
    // Ready for the next set once the last board is put away, a turn after its end, and drawn.
    EXPECT_TRUE(WaitFor([&] { return Start()->isEnabled(); }, 2s)) << "ready for the next set";
    // The keyboard went elsewhere while "Старт" was greyed, and is back with it: Enter starts the next set.
    EXPECT_EQ(QApplication::focusWidget(), Start());
    EXPECT_EQ(window->failBeeps, 2);
    EXPECT_EQ(window->passSounds, 1);

    EXPECT_EQ(boards.Dump(0), Flashed(image, Flash));
    EXPECT_EQ(boards.Dump(1), Bytes(Flash, 0xFF));
    EXPECT_NE(boards.Dump(2), Flashed(image, Flash));
    EXPECT_EQ(StrayPages(boards.Dump(2), image), std::vector<std::size_t>{});

    std::map<std::string, std::string> recorded;
    for (const json::Value &r : Records(dir / "updates.jsonl")) {
        recorded[r["slot"].text] = r["port"].text + " " + r["result"].text;
        // The time under a result is the record's.
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", r["duration_ms"].number / 1000.0);
        std::string time = seconds;
        std::replace(time.begin(), time.end(), '.', ',');
        for (std::size_t i = 0; i < 3; ++i) {
            if (tiles[i].name == r["slot"].text) {
                EXPECT_EQ(tiles[i].time, time + " с") << r["slot"].text;
            }
        }
    }
    EXPECT_EQ(recorded, (std::map<std::string, std::string>{{"Гнездо 1", ports[0] + " success"},
                                                            {"Гнездо 2", ports[1] + " failed-check"},
                                                            {"Гнездо 3", ports[2] + " page-error"}}));

    // Nothing in flight: the window closes without a question, with the worst board's code.
    window->close();
    ASSERT_TRUE(WaitFor([&] { return exitCode.has_value(); }, 15s));
    EXPECT_EQ(*exitCode, 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(modals, std::vector<std::string>{});
    EXPECT_NE(ReadText(dir / "Tarnwick.ini").find("Cnt=6"), std::string::npos)
        << ReadText(dir / "Tarnwick.ini");
}

// Continuous: each board is updated once as it is plugged in; those already in their sockets when the
// way is chosen are not started by it. A board left plugged in is not updated again; one unplugged goes
// back to waiting on its tile, and is updated again when plugged in.
TEST_F(StationWindowTest, ContinuousUpdatesEachPluggingOnce) {
    const Bytes image = Firmware(2000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Boards boards(dir.Path(), 2, {"--links", links.string(), "--control", control.string()});
    ASSERT_TRUE(boards.Started());
    const std::string port0 = (links / "board0").string(), port1 = (links / "board1").string();
    const auto send = [&](const std::string &line) { std::ofstream(control) << line << "\n"; };
    StationSetup setup;
    setup.firmware = (dir / "fw.blc").string();
    setup.slots = {{port0, "A"}, {port1, "B"}};
    setup.record = (dir / "updates.jsonl").string();
    Make(setup);
    EXPECT_TRUE(window->findChild<QRadioButton *>(QStringLiteral("allAtOnce"))->isChecked());
    // The operator picks the continuous way with the keyboard: Space on its button.
    auto *continuous = window->findChild<QRadioButton *>(QStringLiteral("continuous"));
    continuous->setFocus();
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier),
        up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier);
    QApplication::sendEvent(continuous, &space);
    QApplication::sendEvent(continuous, &up);
    ASSERT_TRUE(window->Panel().Continuous());
    EXPECT_FALSE(Start()->isEnabled());

    const auto resultsOf = [&](const std::string &port) {
        std::size_t n = 0;
        for (const StationResult &r : window->Panel().Model().Results())
            n += r.port == port && r.Passed();
        return n;
    };
    // Choosing the way starts no board: the two in their sockets wait, over many looks at the ports,
    // until each is plugged in anew.
    WaitFor([] { return false; }, 1s);
    EXPECT_TRUE(window->Panel().Model().Boards().empty());
    EXPECT_TRUE(window->Panel().Model().Results().empty());
    for (int board : {0, 1}) {
        send("unplug " + std::to_string(board));
        ASSERT_TRUE(WaitFor([&] { return Tiles()[static_cast<std::size_t>(board)].symbol == "○"; }, 10s));
        send("plug " + std::to_string(board));
        ASSERT_TRUE(WaitFor([&] { return resultsOf(board == 0 ? port0 : port1) == 1; }));
    }
    ASSERT_TRUE(WaitFor([&] { return Tiles()[0].symbol == "✔" && Tiles()[1].symbol == "✔"; }, 2s));
    EXPECT_EQ(Tiles()[0].words, "УСПЕШНО — снимите плату");

    send("unplug 0");
    ASSERT_TRUE(WaitFor([&] { return Tiles()[0].symbol == "○"; }, 10s));
    EXPECT_EQ(Tiles()[0].words, "Ожидание платы");
    EXPECT_EQ(Tiles()[1].symbol, "✔");
    send("plug 0");
    ASSERT_TRUE(WaitFor([&] { return resultsOf(port0) == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Tiles()[0].symbol == "✔"; }, 2s));
    // Longer than a few looks at the ports: the board left plugged in stays done.
    WaitFor([] { return false; }, 1s);
    EXPECT_EQ(resultsOf(port1), 1u);
    EXPECT_EQ(window->Panel().Model().Results().size(), 3u);
    EXPECT_EQ(Text("counts"), "Успешно: 3    Ошибок: 0    Доля ошибок: 0 %    Всего записано: 3");

    window->close();
    ASSERT_TRUE(WaitFor([&] { return exitCode.has_value(); }, 15s));
    boards.Stop();
    EXPECT_EQ(*exitCode, 0);
    EXPECT_EQ(modals, std::vector<std::string>{});
    EXPECT_EQ(boards.Dump(0), Flashed(image, Flash));
    EXPECT_EQ(boards.Dump(1), Flashed(image, Flash));
    std::multiset<std::string> recorded;
    for (const json::Value &r : Records(dir / "updates.jsonl"))
        recorded.insert(r["slot"].text + " " + r["result"].text);
    EXPECT_EQ(recorded, (std::multiset<std::string>{"A success", "A success", "B success"}));
    EXPECT_NE(ReadText(dir / "Tarnwick.ini").find("Cnt=3"), std::string::npos);
}

// Continuous: a board pulled out and another, never written, put in at once under the same link (mostly on
// the same terminal number), three times in a row: each is updated, and the tile never keeps the result of
// the board pulled out.
TEST_F(StationWindowTest, ContinuousUpdatesABoardSwappedAtOnce) {
    const Bytes image = Firmware(2000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Boards boards(dir.Path(), 1, {"--links", links.string(), "--control", control.string()});
    ASSERT_TRUE(boards.Started());
    const std::string port = (links / "board0").string();
    StationSetup setup;
    setup.firmware = (dir / "fw.blc").string();
    setup.slots = {{port, "A"}};
    setup.record = (dir / "updates.jsonl").string();
    setup.continuous = true;
    Make(setup);
    const auto passed = [&] { return window->Panel().Model().Passed(); };
    for (int swaps = 0;; ++swaps) {
        SCOPED_TRACE("after " + std::to_string(swaps) + " swaps");
        ASSERT_TRUE(WaitFor([&] { return passed() == swaps + 1; }));
        ASSERT_TRUE(WaitFor(
            [&] { return Tiles()[0].symbol == "✔" && window->Panel().Model().Boards().empty(); }, 2s));
        if (swaps == 3)
            break;
        std::ofstream(control) << "unplug 0\nplug 0 new\n";
        // The board put in is seen within a few looks: the result of the one pulled out goes from its tile.
        ASSERT_TRUE(WaitFor([&] { return Tiles()[0].symbol != "✔"; }, 5s)) << Tiles()[0].words;
    }
    WaitFor([] { return false; }, 1s); // left plugged in
    EXPECT_EQ(window->Panel().Model().Results().size(), 4u);

    window->close();
    ASSERT_TRUE(WaitFor([&] { return exitCode.has_value(); }, 15s));
    boards.Stop();
    EXPECT_EQ(*exitCode, 0);
    EXPECT_EQ(modals, std::vector<std::string>{});
    EXPECT_EQ(ReadBytes(dir / "flash.bin"), Flashed(image, Flash)) << "the last board put in holds the image";
    EXPECT_EQ(Records(dir / "updates.jsonl").size(), 4u);
    EXPECT_NE(ReadText(dir / "Tarnwick.ini").find("Cnt=4"), std::string::npos);
}

// Closed while a board is in flight: asked once, then the board is stopped (recorded as interrupted) and the
// code is 130; as after the console's Ctrl-C, the settings file is left as it was, nothing being owed to
// its count. Locked, the window offers no control that changes the set-up.
TEST_F(StationWindowTest, ClosingInFlightAsksOnceAndStopsTheBoards) {
    WriteBytes(dir / "fw.blc", Firmware(8000, 3));
    const std::string ini = "; the line's\n[Counter]\nCnt=5\n";
    WriteText(dir / "Tarnwick.ini", ini);
    Boards boards(dir.Path(), 1, {});
    ASSERT_TRUE(boards.Started());
    StationSetup setup;
    setup.firmware = (dir / "fw.blc").string();
    setup.slots = {{boards.Ports()[0], ""}};
    setup.record = (dir / "updates.jsonl").string();
    setup.locked = true;
    Make(setup);
    EXPECT_TRUE(window->findChild<QPushButton *>(QStringLiteral("choose"))->isHidden());
    EXPECT_FALSE(window->findChild<QRadioButton *>(QStringLiteral("continuous"))->isEnabled());
    EXPECT_FALSE(window->findChild<QLabel *>(QStringLiteral("locked"))->isHidden());
    EXPECT_EQ(Tiles().at(0).name, boards.Ports()[0]);

    // "Старт" takes the boards the tiles show as there.
    ASSERT_TRUE(WaitFor([&] { return Start()->isEnabled() && Tiles()[0].symbol == "●"; }, 10s));
    Start()->click();
    ASSERT_TRUE(WaitFor([&] { return Tiles()[0].progress > 0; }));
    answerClose = true;
    window->close();
    ASSERT_TRUE(WaitFor([&] { return exitCode.has_value(); }, 15s));
    boards.Stop();
    EXPECT_EQ(*exitCode, 130);
    EXPECT_EQ(modals, std::vector<std::string>{"Идёт запись: 1 плата. Прервать и закрыть?"});
    const std::vector<json::Value> records = Records(dir / "updates.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"].text, "interrupted");
    EXPECT_EQ(ReadText(dir / "Tarnwick.ini"), ini);
}

// The window inside the screen's free area with 3, 8 and 16 slots at 1366x768 and 1920x1080: every tile
// whole in view where they fit (8 at 1366, all at 1920, in more columns there), else a scroll bar; each
// tile's name and words whole, every tile of one size.
TEST_F(StationWindowTest, TilesFitTheScreenOrScroll) {
    struct Case {
        int slots, width, height;
        bool allInView;
    };
    for (const Case c : {Case{3, 1366, 768, true}, Case{8, 1366, 768, true}, Case{16, 1366, 768, false},
                         Case{3, 1920, 1080, true}, Case{8, 1920, 1080, true}, Case{16, 1920, 1080, true}}) {
        SCOPED_TRACE(std::to_string(c.slots) + " at " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        StationSetup setup;
        for (int i = 1; i <= c.slots; ++i)
            setup.slots.push_back(
                {(dir / "serial" / "by-path" / ("pci-0000:00:14.0-usb-0:" + std::to_string(i) + ":1.0-port0"))
                     .string(),
                 "Гнездо " + std::to_string(i)});
        Make(setup);
        // A panel of the desktop takes 40 pixels.
        window->FreeArea = [c] { return QRect(0, 0, c.width, c.height - 40); };
        window->Arrange();
        window->Draw();
        QApplication::processEvents();
        EXPECT_LE(window->frameGeometry().width(), c.width);
        EXPECT_LE(window->frameGeometry().height(), c.height - 40);
        const QList<QFrame *> frames = window->findChildren<QFrame *>(QStringLiteral("tile"));
        ASSERT_EQ(frames.size(), c.slots);
        const auto *area = window->findChild<QScrollArea *>(QStringLiteral("tiles"));
        const QWidget *viewport = area->viewport();
        int inView = 0;
        for (QFrame *frame : frames) {
            const QRect at(frame->mapTo(viewport, QPoint(0, 0)), frame->size());
            inView += viewport->rect().contains(at);
            // Of one size: the row's pixels left over go one each to some of them.
            EXPECT_LE(std::abs(frame->width() - frames[0]->width()), 1);
            EXPECT_EQ(frame->height(), frames[0]->height());
            EXPECT_GE(frame->width(), 300);
            for (const char *name : {"tileName", "tileWords"}) {
                const QLabel *label = frame->findChild<QLabel *>(QString::fromUtf8(name));
                EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width()) << name;
            }
            // A port's name too long for its line is shortened from its start: its end tells the slots
            // apart; the whole name in the tooltip.
            const auto *port = frame->findChild<QLabel *>(QStringLiteral("tilePort"));
            EXPECT_LE(port->fontMetrics().horizontalAdvance(port->text()), port->width());
            const std::string shown = port->text().toStdString();
            EXPECT_EQ(shown.substr(shown.size() - 5), "port0") << shown;
            EXPECT_EQ(shown.rfind("…", 0), 0u) << shown;
            EXPECT_NE(port->toolTip().toStdString().find("by-path/pci-0000"), std::string::npos);
        }
        if (c.allInView)
            EXPECT_EQ(inView, c.slots);
        else
            EXPECT_TRUE(area->verticalScrollBar()->isVisible());
        window.reset();
    }
    StationSetup setup;
    setup.slots.push_back({(dir / "nothing").string(), "Гнездо 1"});
    Make(setup);
    EXPECT_EQ(Tiles()[0].words, "Ожидание платы");
    EXPECT_EQ(Text("firmware"), "✖ Файл прошивки не выбран");
    EXPECT_FALSE(Start()->isEnabled());
    EXPECT_EQ(Text("hint"), "Выберите файл прошивки");
}

// [Station] Sha256 of another build: the firmware line says so with both digests, and "Старт" stays
// greyed with a board there; the approved one, in upper case, starts it.
TEST_F(StationWindowTest, OnlyTheApprovedFirmwareCanBeStarted) {
    const Bytes image = Firmware(1000, 3);
    WriteBytes(dir / "fw.blc", image);
    const std::string digest = Sha256::Hex(image), other = Sha256::Hex(Firmware(1000, 4));
    std::string upper = digest;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Boards boards(dir.Path(), 1, {});
    ASSERT_TRUE(boards.Started());
    for (const std::string &approved : {other, upper}) {
        SCOPED_TRACE(approved);
        WriteText(dir / "Tarnwick.ini",
                  "[Station]\nFirmware=fw.blc\nSha256=" + approved + "\nSlot1=" + boards.Ports()[0] + "\n");
        StationCommand command;
        std::string error;
        Make(MakeStationSetup(command, LoadSettings((dir / "Tarnwick.ini").string()), &error));
        ASSERT_EQ(error, "");
        ASSERT_TRUE(WaitFor([&] { return Tiles().size() == 1 && Tiles()[0].symbol == "●"; }));
        if (approved == other) {
            EXPECT_EQ(Text("firmware"), "✖ fw.blc: прошивка не утверждена — SHA-256 файла " + digest +
                                            ", утверждена " + other + " ([Station] Sha256 в Tarnwick.ini)");
            EXPECT_FALSE(Start()->isEnabled());
        } else {
            EXPECT_EQ(Text("firmware").rfind("fw.blc, 1000 байт, ", 0), 0u) << Text("firmware");
            EXPECT_TRUE(Start()->isEnabled());
        }
        window.reset();
    }
    boards.Stop();
}

// A size the operator gives the window is kept: by the draws that follow (also with no tile yet: every
// bridge is looked for, and none is there), and when the tiles are laid out again.
TEST_F(StationWindowTest, TheOperatorsSizeIsKept) {
    Make(StationSetup{});
    QApplication::processEvents();
    window->resize(900, 900);
    QApplication::processEvents();
    for (int i = 0; i < 5; ++i) {
        window->Draw();
        QApplication::processEvents();
    }
    EXPECT_EQ(window->size(), QSize(900, 900));
    window->Arrange();
    EXPECT_EQ(window->size(), QSize(900, 900));
}
