#include "StationWindow.h"
#include "UTarnwick.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include <array>

namespace {

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}

QLabel *Label(int pixels, bool bold, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// A state's colour, beside its shape and words: never the colour alone.
struct Look {
    const char *colour, *background;
};
Look LookOf(TileState state) {
    switch (state) {
    case TileState::Waiting:
        return {"#707070", "#f4f4f4"};
    case TileState::Present:
        return {"#1f5fbf", "#eef3fb"};
    case TileState::Running:
        return {"#8a5a00", "#fdf6e6"};
    case TileState::Passed:
        return {"#1a7a1a", "#e6f4e6"};
    case TileState::Failed:
        return {"#c00000", "#fbe6e6"};
    case TileState::Interrupted:
        return {"#5a4a80", "#efecf5"};
    case TileState::CannotOpen:
        return {"#9a3000", "#fcece0"};
    }
    return {"#000000", "#ffffff"};
}

} // namespace

// A line of text shortened to its width where it is too long: from its start for a port's name, whose
// end tells the sockets apart, or from its end; the whole text in a tooltip.
class ShortenedLabel : public QLabel {
public:
    ShortenedLabel(Qt::TextElideMode mode_, QWidget *parent) : QLabel(parent), mode(mode_) {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    void SetWhole(const QString &text) {
        whole = text;
        Fit();
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QLabel::resizeEvent(event);
        Fit();
    }

private:
    void Fit() {
        const QString shown = fontMetrics().elidedText(whole, mode, std::max(width(), 1));
        setText(shown);
        setToolTip(shown == whole ? QString() : whole);
    }
    Qt::TextElideMode mode;
    QString whole;
};

// Wrapped text in a place of lines of its own: the tiles keep equal sizes whatever they say. What does
// not fit ends in "…", and the whole text is in its tooltip.
class WrappedLabel : public QLabel {
public:
    WrappedLabel(int lines_, QWidget *parent) : QLabel(parent), lines(lines_) {
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setAlignment(Qt::AlignLeft | Qt::AlignTop);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void SetWhole(const QString &text, const QString &tip) {
        whole = text;
        extraTip = tip;
        Fit();
    }
    // After the font is set.
    void Reserve() {
        setFixedHeight(LinesHeight(QString(lines - 1, QLatin1Char('\n')) + QStringLiteral("Ag")) + 2);
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QLabel::resizeEvent(event);
        Fit();
    }

private:
    int LinesHeight(const QString &text, int wide = 100000) const {
        return fontMetrics().boundingRect(QRect(0, 0, wide, 100000), Qt::TextWordWrap, text).height();
    }
    bool Fits(const QString &text) const { return LinesHeight(text, std::max(width(), 1)) <= height(); }
    void Fit() {
        QString shown = whole;
        if (!Fits(shown)) {
            // Cut word by word until it fits with its mark.
            QStringList words = whole.split(QLatin1Char(' '));
            while (words.size() > 1) {
                words.removeLast();
                shown = words.join(QLatin1Char(' ')) + QStringLiteral(" …");
                if (Fits(shown))
                    break;
            }
        }
        setText(shown);
        const QString tip = shown == whole ? extraTip : (extraTip.isEmpty() ? whole : extraTip);
        setToolTip(tip);
    }
    int lines;
    QString whole, extraTip;
};

// One slot's tile: its name large, port and serial, the state's shape and words, why it failed and what
// to do, the program's own words small, the share of pages sent, the five step marks and the time. Each
// part is set only when its value changed.
class StationTileWidget : public QFrame {
public:
    explicit StationTileWidget(QWidget *parent) : QFrame(parent) {
        setObjectName(QStringLiteral("tile"));
        setMinimumSize(300, 0);
        // Every tile as wide as the others, whatever its texts: the grid shares the row out.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(12, 8, 12, 8);
        column->setSpacing(3);
        name = new ShortenedLabel(Qt::ElideRight, this);
        name->setObjectName(QStringLiteral("tileName"));
        SetPixels(name, 22, true);
        tally = Label(12, false, this);
        tally->setObjectName(QStringLiteral("tileTally"));
        tally->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto *head = new QHBoxLayout;
        head->addWidget(name, 1);
        head->addWidget(tally, 0);
        port = new ShortenedLabel(Qt::ElideLeft, this);
        port->setObjectName(QStringLiteral("tilePort"));
        SetPixels(port, 12, false);
        serial = Label(12, false, this);
        serial->setObjectName(QStringLiteral("tileSerial"));
        serial->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        auto *portRow = new QHBoxLayout;
        portRow->addWidget(port, 1);
        portRow->addWidget(serial, 0);
        auto *stateRow = new QHBoxLayout;
        symbol = Label(28, true, this);
        symbol->setObjectName(QStringLiteral("tileSymbol"));
        symbol->setFixedWidth(34);
        symbol->setAlignment(Qt::AlignCenter);
        words = new WrappedLabel(3, this);
        words->setObjectName(QStringLiteral("tileWords"));
        SetPixels(words, 17, true);
        words->Reserve();
        stateRow->addWidget(symbol, 0, Qt::AlignTop);
        stateRow->addWidget(words, 1);
        help = new WrappedLabel(3, this);
        help->setObjectName(QStringLiteral("tileHelp"));
        SetPixels(help, 13, false);
        help->Reserve();
        detail = new WrappedLabel(2, this);
        detail->setObjectName(QStringLiteral("tileDetail"));
        SetPixels(detail, 11, false);
        detail->setStyleSheet(QStringLiteral("color: #505050;"));
        detail->Reserve();
        progress = new QProgressBar(this);
        progress->setObjectName(QStringLiteral("tileProgress"));
        progress->setRange(0, 100);
        progress->setFormat(QStringLiteral("%p %"));
        progress->setFixedHeight(20);
        progress->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // The marks, the share of the pages and the time on one line.
        auto *bottom = new QHBoxLayout;
        bottom->setSpacing(4);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            QLabel *mark = Label(13, true, this);
            mark->setObjectName(QStringLiteral("tileMark%1").arg(i + 1));
            mark->setText(QString::number(i + 1));
            mark->setAlignment(Qt::AlignCenter);
            mark->setFixedSize(24, 24);
            mark->setToolTip(QString::fromUtf8(TForm1::MarkCaptions[i]));
            bottom->addWidget(mark);
            marks[i] = mark;
        }
        bottom->addSpacing(4);
        bottom->addWidget(progress, 1);
        time = Label(17, false, this);
        time->setObjectName(QStringLiteral("tileTime"));
        // Of a fixed size: its text changes at every draw while the board runs, and a label that may
        // change size would have the window lay every tile out anew each time.
        time->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        time->setFixedSize(QFontMetrics(time->font()).horizontalAdvance(QStringLiteral("8888,8 с")) + 4,
                           QFontMetrics(time->font()).height());
        bottom->addWidget(time);
        column->addLayout(head);
        column->addLayout(portRow);
        column->addLayout(stateRow);
        column->addWidget(help);
        column->addWidget(detail);
        column->addLayout(bottom);
        // Room for each line, whether it says something or not.
        for (QLabel *line : {static_cast<QLabel *>(name), static_cast<QLabel *>(port), serial, symbol})
            line->setMinimumHeight(line->fontMetrics().height() + 2);
        tally->setMinimumHeight(2 * tally->fontMetrics().lineSpacing() + 2); // its two lines
        setFixedHeight(column->sizeHint().height());
        Show(StationTile{}, true);
    }

    void Show(const StationTile &tile, bool all = false) {
        const auto set = [all](QLabel *label, const std::string &now, const std::string &was) {
            if (all || now != was)
                label->setText(Q(now));
        };
        if (all || tile.name != shown.name)
            name->SetWhole(Q(tile.name));
        if (all || tile.port != shown.port)
            port->SetWhole(Q(tile.port));
        if (all || tile.serial != shown.serial)
            serial->setText(tile.serial.empty() ? QString() : QStringLiteral("S/N ") + Q(tile.serial));
        set(symbol, tile.symbol, shown.symbol);
        // Two short lines beside the name, which keeps its room in a narrow tile.
        if (all || tile.tally != shown.tally)
            tally->setText(Q(tile.tally).replace(QStringLiteral("  "), QStringLiteral("\n")));
        if (all || tile.words != shown.words)
            words->SetWhole(Q(tile.words), QString());
        if (all || tile.help != shown.help || tile.advice != shown.advice || tile.detail != shown.detail) {
            // After failures in a row, what to look at comes first.
            const std::string text = tile.advice.empty() ? tile.help
                                     : tile.help.empty() ? tile.advice
                                                         : tile.advice + ". " + tile.help;
            help->SetWhole(Q(text), QString());
            detail->SetWhole(Q(tile.detail), Q(tile.detail));
            std::string tip = text;
            if (!tile.detail.empty())
                tip += (tip.empty() ? "" : "\n\n") + tile.detail;
            setToolTip(Q(tip));
        }
        set(time, tile.time, shown.time);
        if (all || tile.progress != shown.progress)
            progress->setValue(tile.progress);
        if (all || tile.state != shown.state) {
            const Look look = LookOf(tile.state);
            setStyleSheet(
                QStringLiteral("#tile { border: 3px solid %1; border-radius: 6px; background: %2; }")
                    .arg(QLatin1String(look.colour), QLatin1String(look.background)));
            const QString colour = QStringLiteral("color: %1;").arg(QLatin1String(look.colour));
            symbol->setStyleSheet(colour);
            words->setStyleSheet(colour);
        }
        if (all || tile.marks != shown.marks || tile.state != shown.state) {
            const Look look = LookOf(tile.state);
            for (std::size_t i = 0; i < marks.size(); ++i) {
                const bool reached = static_cast<int>(i) < tile.marks;
                const QString sheet =
                    reached ? QStringLiteral("border: 2px solid %1; background: %1; color: white;")
                                  .arg(QLatin1String(look.colour))
                            : QStringLiteral("border: 2px solid #a0a0a0; color: #a0a0a0;");
                // A style sheet set again costs a new polish of the label, for each of many tiles.
                if (marks[i]->styleSheet() != sheet)
                    marks[i]->setStyleSheet(sheet);
            }
        }
        shown = tile;
    }

private:
    static void SetPixels(QLabel *label, int pixels, bool bold) {
        QFont font = label->font();
        font.setPixelSize(pixels);
        font.setBold(bold);
        label->setFont(font);
    }

    StationTile shown;
    QLabel *tally, *serial, *symbol, *time;
    ShortenedLabel *name, *port;
    WrappedLabel *words, *help, *detail;
    QProgressBar *progress;
    std::array<QLabel *, 5> marks{};
};

namespace {
StationSetup WritingThrough(StationSetup setup, FileWork &files) {
    if (!setup.files)
        setup.files = &files;
    return setup;
}
} // namespace

StationWindow::StationWindow(StationSetup setup, StationPorts ports, std::string settingsPath,
                             QWidget *parent)
    : QWidget(parent), panel(loop, WritingThrough(std::move(setup), files), std::move(ports), std::move(settingsPath)) {
    setWindowTitle(QStringLiteral("Tarnwick Station"));
    Build();
    resize(1300, 690);
    panel.OnBoardEnded = [this](bool passed) { Sound(passed); };
    panel.OnChanged = [this] { DrawSoon(); };
    drawTimer.setInterval(DrawMs);
    QObject::connect(&drawTimer, &QTimer::timeout, this, [this] {
        panel.CheckFirmware();
        Draw();
    });
    drawTimer.start();
    Draw();
    start->setFocus();
}

StationWindow::~StationWindow() {
    panel.OnBoardEnded = nullptr;
    panel.OnChanged = nullptr;
}

void StationWindow::Build() {
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 10);
    column->setSpacing(8);

    auto *fileRow = new QHBoxLayout;
    QLabel *fileTitle = Label(16, true, this);
    fileTitle->setText(QStringLiteral("Прошивка:"));
    firmware = Label(16, false, this);
    firmware->setObjectName(QStringLiteral("firmware"));
    firmware->setWordWrap(true);
    firmware->setTextInteractionFlags(Qt::TextSelectableByMouse);
    choose = new QPushButton(QString::fromUtf8(StationPanel::ChooseText), this);
    choose->setObjectName(QStringLiteral("choose"));
    QObject::connect(choose, &QPushButton::clicked, this, [this] { ChooseFirmware(); });
    fileRow->addWidget(fileTitle, 0, Qt::AlignTop);
    fileRow->addWidget(firmware, 1);
    fileRow->addWidget(choose, 0, Qt::AlignTop);
    column->addLayout(fileRow);

    auto *wayRow = new QHBoxLayout;
    QLabel *wayTitle = Label(16, true, this);
    wayTitle->setText(QStringLiteral("Способ работы:"));
    allAtOnce = new QRadioButton(QString::fromUtf8(StationPanel::AllAtOnceText), this);
    allAtOnce->setObjectName(QStringLiteral("allAtOnce"));
    continuous = new QRadioButton(QString::fromUtf8(StationPanel::ContinuousText), this);
    continuous->setObjectName(QStringLiteral("continuous"));
    for (QRadioButton *radio : {allAtOnce, continuous}) {
        QFont font = radio->font();
        font.setPixelSize(16);
        radio->setFont(font);
    }
    way = new QButtonGroup(this);
    way->addButton(allAtOnce, 0);
    way->addButton(continuous, 1);
    QObject::connect(way, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked && (id == 1) != panel.Continuous())
            panel.SetContinuous(id == 1);
        Draw();
    });
    locked = Label(14, true, this);
    locked->setObjectName(QStringLiteral("locked"));
    locked->setText(QString::fromUtf8(StationPanel::LockedText));
    start = new QPushButton(QString::fromUtf8(StationPanel::StartText), this);
    start->setObjectName(QStringLiteral("start"));
    QFont big = start->font();
    big.setPixelSize(20);
    big.setBold(true);
    start->setFont(big);
    start->setMinimumSize(180, 44);
    QObject::connect(start, &QPushButton::clicked, this, [this] {
        panel.Start();
        Draw();
    });
    wayRow->addWidget(wayTitle);
    wayRow->addWidget(allAtOnce);
    wayRow->addWidget(continuous);
    wayRow->addSpacing(16);
    wayRow->addWidget(locked);
    wayRow->addStretch(1);
    wayRow->addWidget(start);
    column->addLayout(wayRow);

    // The tiles, four to a row; more rows than the window holds scroll.
    scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("tiles"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto *holder = new QWidget(scroll);
    auto *stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    grid = new QGridLayout;
    grid->setSpacing(8);

    stack->addLayout(grid);
    stack->addStretch(1); // the tiles keep their height, at the top
    scroll->setWidget(holder);
    column->addWidget(scroll, 1);

    counts = Label(20, true, this);
    counts->setObjectName(QStringLiteral("counts"));
    hint = Label(16, false, this);
    hint->setObjectName(QStringLiteral("hint"));
    trouble = Label(14, false, this);
    trouble->setObjectName(QStringLiteral("trouble"));
    trouble->setWordWrap(true);
    trouble->setStyleSheet(QStringLiteral("color: #c00000;"));
    column->addWidget(counts);
    column->addWidget(hint);
    column->addWidget(trouble);

    // Tab goes from the file to the way of running to "Старт".
    setTabOrder(choose, allAtOnce);
    setTabOrder(allAtOnce, continuous);
    setTabOrder(continuous, start);
}

void StationWindow::Arrange() {
    constexpr int Gap = 8, TileWidth = 300, Frame = 40; // Frame: the window's caption and borders
    const QRect free = FreeArea   ? FreeArea()
                       : screen() ? screen()->availableGeometry()
                                  : QRect(0, 0, 1366, 728);
    const int n = static_cast<int>(tiles.size());
    const int tileHeight = tiles.empty() ? 0 : tiles[0]->height();
    const int margins = layout()->contentsMargins().left() + layout()->contentsMargins().right();
    // What is not tiles, as laid out now.
    layout()->activate();
    const int other = height() - scroll->height();
    const int widest = std::max(1, (free.width() - Frame - margins + Gap) / (TileWidth + Gap));
    const int rowsFit = std::max(1, (free.height() - Frame - other) / std::max(1, tileHeight + Gap));
    // Four to a row, fewer on a narrow screen, more on a wide one too low for their rows.
    const int fewest = std::min(4, widest);
    int now = fewest;
    if ((n + fewest - 1) / fewest > rowsFit)
        now = std::clamp((n + rowsFit - 1) / rowsFit, fewest, std::max(fewest, widest));
    if (now != columns || grid->count() != n) {
        columns = now;
        for (int c = 0; c < 16; ++c)
            grid->setColumnStretch(c, c < columns ? 1 : 0);
        for (int i = 0; i < n; ++i) {
            grid->removeWidget(tiles[static_cast<std::size_t>(i)]);
            grid->addWidget(tiles[static_cast<std::size_t>(i)], i / columns, i % columns);
        }
    }
    const int rows = std::max(1, (n + columns - 1) / columns);
    const int width = std::max(1300, columns * (TileWidth + Gap) + margins);
    const int height = std::max(480, other + rows * (tileHeight + Gap) + Gap);
    // A size the operator gave the window (or maximised it to) is theirs.
    if (userSized)
        return;
    asked = QSize(std::min(width, free.width() - Frame / 2), std::min(height, free.height() - Frame));
    // What the window system makes of it (a screen's limit, a maximise of its own) is its answer, not
    // the operator's.
    answerDue = asked != size();
    resize(asked);
}

void StationWindow::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (answerDue) {
        answerDue = false;
        asked = event->size();
    } else if (isVisible() && asked.isValid() && event->size() != asked) {
        userSized = true;
    }
}

void StationWindow::Draw() {
    drawPending = false;
    drawn.start();
    const StationFirmware &file = panel.Firmware();
    const QString fileText = file.ok ? Q(file.Summary()) : QStringLiteral("✖ ") + Q(file.Summary());
    if (firmware->text() != fileText) {
        firmware->setText(fileText);
        firmware->setStyleSheet(file.ok ? QString() : QStringLiteral("color: #c00000;"));
    }

    const bool isLocked = panel.Setup().locked;
    choose->setVisible(!isLocked);
    choose->setEnabled(panel.CanChooseFirmware());
    locked->setVisible(isLocked);
    QRadioButton *checked = panel.Continuous() ? continuous : allAtOnce;
    if (!checked->isChecked()) {
        const QSignalBlocker quiet(way);
        checked->setChecked(true);
    }
    allAtOnce->setEnabled(panel.CanChangeWay());
    continuous->setEnabled(panel.CanChangeWay());
    // "Старт" greyed during a round gives the keyboard to the next control; it takes it back for the next
    // round, so that Enter after a round presses it again and not the file's button.
    const bool canStart = panel.CanStart();
    const bool lost = !canStart && start->isEnabled() && focusWidget() == start;
    start->setEnabled(canStart);
    if (lost) {
        startLostFocus = true;
        focusPutOn = focusWidget();
    }
    if (canStart && startLostFocus) {
        startLostFocus = false;
        // Unless the operator has moved it meanwhile.
        if (focusWidget() == focusPutOn)
            start->setFocus();
    }

    drawnTiles = panel.Tiles();
    // Laid out at the first draw and whenever the tiles change in number, with the trouble line as it is.
    trouble->setVisible(!panel.Trouble().empty());
    const std::size_t had = tiles.size();
    while (tiles.size() < drawnTiles.size())
        tiles.push_back(new StationTileWidget(grid->parentWidget()));
    if (tiles.size() != had || !arranged) {
        arranged = true;
        Arrange();
    }
    ++draws;
    DrawTiles(0);

    const auto set = [](QLabel *label, const std::string &text) {
        if (label->text() != Q(text))
            label->setText(Q(text));
    };
    set(counts, panel.CountsText());
    set(hint, panel.Hint());
    set(trouble, panel.Trouble());
}

void StationWindow::DrawTiles(std::size_t from) {
    const std::size_t to = std::min(from + TilesPerTurn, drawnTiles.size());
    for (std::size_t i = from; i < to; ++i)
        tiles[i]->Show(drawnTiles[i]);
    if (to < drawnTiles.size())
        QTimer::singleShot(0, this, [this, to, draw = draws] {
            if (draw == draws)
                DrawTiles(to);
        });
}

void StationWindow::DrawSoon() {
    if (drawPending)
        return;
    drawPending = true;
    // Many boards change together (their marks come within a few ms of each other): one draw for all
    // of them, at most every DrawSoonMs, keeps the boards' timers from waiting behind draw after draw.
    const qint64 since = drawn.isValid() ? drawn.elapsed() : DrawSoonMs;
    QTimer::singleShot(static_cast<int>(std::max<qint64>(0, DrawSoonMs - since)), this, [this] {
        if (drawPending)
            Draw();
    });
}

void StationWindow::ChooseFirmware() {
    if (!panel.CanChooseFirmware())
        return;
    const QString current = Q(panel.Firmware().path);
    panel.HoldStarts(true);
    const QString path =
        QFileDialog::getOpenFileName(this, QString::fromUtf8(StationPanel::ChooseText), current,
                                     QStringLiteral("Прошивка (*.blc *.hex);;Все файлы (*)"));
    panel.EndChoice(path.toStdString());
    Draw();
}

void StationWindow::Sound(bool passed) {
    if (!passed)
        QApplication::beep();
}

void StationWindow::keyPressEvent(QKeyEvent *event) {
    // Enter presses the button that has the focus, else "Старт": a window is no dialog, whose buttons do
    // that themselves.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        auto *button = qobject_cast<QPushButton *>(focusWidget());
        if (!button || !button->isEnabled())
            button = start;
        if (button->isEnabled() && button->isVisible())
            button->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void StationWindow::closeEvent(QCloseEvent *event) {
    if (closed) {
        event->accept();
        return;
    }
    // The window stays, saying what it does, until the settings are written.
    event->ignore();
    if (panel.Closing()) {
        panel.Close(nullptr); // closed again: the wait for the settings' lock is given up
        return;
    }
    if (panel.InFlight() > 0) {
        QMessageBox box(QMessageBox::Question, windowTitle(), Q(panel.CloseQuestion()),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.setTextFormat(Qt::PlainText);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("Прервать и закрыть"));
        box.button(QMessageBox::No)->setText(QStringLiteral("Продолжить"));
        box.setDefaultButton(QMessageBox::No);
        // No board begins while the question is open: it names the boards the answer stops.
        panel.HoldStarts(true);
        const int answer = box.exec();
        if (answer != QMessageBox::Yes || panel.Closing()) {
            if (!panel.Closing())
                panel.HoldStarts(false);
            return;
        }
    }
    CloseNow();
}

void StationWindow::Stop() {
    if (closed)
        return;
    if (panel.Closing()) {
        panel.Close(nullptr);
        return;
    }
    CloseNow();
}

void StationWindow::CloseNow() {
    panel.Close([this](int code) {
        // Not from inside the panel's own call.
        QMetaObject::invokeMethod(
            this,
            [this, code] {
                closed = true;
                drawTimer.stop();
                close();
                if (OnClosed)
                    OnClosed(code);
            },
            Qt::QueuedConnection);
    });
    Draw();
}
