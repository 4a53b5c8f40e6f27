// tarnwick-station's window: the firmware for the whole line, the way of running and "Старт" at the top,
// one tile per slot, the counts and what to do next at the bottom. What it shows and what its controls do
// is StationPanel's; the window draws the panel's tiles a few times a second and passes presses to it.
#pragma once

#include "FileWork.h"
#include "QtTaskLoop.h"
#include "StationPanel.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QButtonGroup;
class QGridLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QScrollArea;
class StationTileWidget;

class StationWindow : public QWidget {
public:
    // How often the tiles are drawn: often enough for a progress bar, never on every byte.
    static constexpr int DrawMs = 200;
    // The soonest a change is drawn after the last draw.
    static constexpr int DrawSoonMs = 100;
    // Tiles drawn in one turn of the loop; more are drawn on the turns that follow, so that a draw of many
    // tiles never holds a board's next page for long.
    static constexpr std::size_t TilesPerTurn = 16;

    StationWindow(StationSetup setup, StationPorts ports = StationPorts::System(),
                  std::string settingsPath = {}, QWidget *parent = nullptr);
    ~StationWindow() override;

    StationPanel &Panel() { return panel; }
    // Called once the window has been closed and the settings written (or given up), with the program's
    // exit code.
    std::function<void(int code)> OnClosed;
    // Draws everything from the panel now.
    void Draw();
    // Where the window may be: the screen's free area (none: its screen's, without the desktop's panels).
    std::function<QRect()> FreeArea;
    // Places the tiles four to a row, or more where the screen is wide and too low for their rows, and
    // sizes the window to show them all where the free area holds them; beyond, they scroll.
    void Arrange();
    // The session ends without the question (SIGTERM, the terminal or the desktop session gone): the
    // boards in flight are stopped as the close stops them. Again while the settings wait for their lock:
    // that wait is given up.
    void Stop();

protected:
    // A board ended: a beep for a failure; nothing for a success, as Qt has only the one sound.
    virtual void Sound(bool passed);
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void Build();
    void ChooseFirmware();
    void DrawSoon();
    // Shows drawnTiles from tile from on, TilesPerTurn of them now and the rest on later turns.
    void DrawTiles(std::size_t from);
    QElapsedTimer drawn; // since the last draw
    std::vector<StationTile> drawnTiles; // what the last draw shows, all of one moment
    std::uint64_t draws = 0;             // a later draw takes over the tiles an earlier one has not shown
    void CloseNow();

    QtTaskLoop loop; // made before the panel, whose boards run on it
    // The station's records and counts are written off the window's thread.
    ThreadFileWork files{[this](FileWork::Reply reply) { loop.PostFromAnyThread(std::move(reply)); }};
    StationPanel panel;
    QLabel *firmware = nullptr;
    QPushButton *choose = nullptr;
    QRadioButton *allAtOnce = nullptr, *continuous = nullptr;
    QButtonGroup *way = nullptr;
    QPushButton *start = nullptr;
    QLabel *locked = nullptr;
    QGridLayout *grid = nullptr;
    QScrollArea *scroll = nullptr;
    int columns = 4;
    bool arranged = false;  // laid out at least once
    QSize asked;            // the size the window last gave itself
    bool userSized = false; // resized (or maximised) since: the size is kept
    bool answerDue = false; // the next resize is the window system's answer to the size asked
    std::vector<StationTileWidget *> tiles;
    QLabel *counts = nullptr, *hint = nullptr, *trouble = nullptr;
    QTimer drawTimer;
    bool drawPending = false;
    bool startLostFocus = false;  // "Старт" had the keyboard when a round greyed it
    QPointer<QWidget> focusPutOn; // where the keyboard went then
    bool closed = false;
};
