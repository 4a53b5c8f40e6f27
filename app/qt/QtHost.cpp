#include "QtHost.h"
#include "Utf8Path.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShowEvent>
#include <QSpinBox>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

QString Q(const std::string &s) {
    return QString::fromStdString(s);
}

QColor ToQColor(TColor color) {
    return QColor::fromRgb(color);
}

// Black is the theme's own text colour (black in a light theme), so that a dark theme stays readable;
// any other colour is drawn as given. Disabled controls keep the theme's grey.
void SetTextColor(QWidget *w, QPalette::ColorRole role, TColor color) {
    QPalette p = w->palette();
    const QPalette theme = QApplication::palette(w);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, role, color == clBlack ? theme.color(group, role) : ToQColor(color));
    w->setPalette(p);
}

void Place(QWidget *w, const TControl &control) {
    w->setObjectName(Q(control.Name));
    if (control.Width > 0 && control.Height > 0)
        w->setGeometry(control.Left, control.Top, control.Width, control.Height);
    else
        w->move(control.Left, control.Top);
}

// A label with a fixed box, or one that sizes itself to its text like the step marks.
QLabel *BindLabel(TLabel &label, QWidget *parent, Qt::Alignment alignment, bool autoSize) {
    auto *w = new QLabel(parent);
    Place(w, label);
    w->setTextFormat(Qt::PlainText);
    w->setAlignment(alignment);
    auto apply = [w, &label, autoSize] {
        w->setText(Q(label.Caption));
        SetTextColor(w, QPalette::WindowText, label.FontColor);
        w->setEnabled(label.Enabled);
        if (autoSize)
            w->adjustSize();
        w->setVisible(label.Visible);
    };
    label.OnChange = apply;
    return w;
}

QPushButton *BindButton(TButton &button, QWidget *parent) {
    auto *w = new QPushButton(parent);
    Place(w, button);
    QObject::connect(w, &QPushButton::clicked, w, [&button] { button.Click(); });
    auto apply = [w, &button] {
        w->setText(Q(button.Caption));
        SetTextColor(w, QPalette::ButtonText, button.FontColor);
        w->setEnabled(button.Enabled);
        if (button.Width <= 0)
            w->adjustSize();
        w->setVisible(button.Visible);
    };
    button.OnChange = apply;
    return w;
}

// A choice group: a titled box of radio buttons, entry i having id i.
QGroupBox *BindRadioGroup(TRadioGroup &group, QWidget *parent) {
    auto *box = new QGroupBox(Q(group.Caption), parent);
    Place(box, group);
    auto *buttons = new QButtonGroup(box);
    buttons->setObjectName(Q(group.Name + "Buttons"));
    for (std::size_t i = 0; i < group.Items.size(); ++i) {
        auto *radio = new QRadioButton(Q(group.Items[i]), box);
        radio->setGeometry(TRadioGroup::ItemLeft, TRadioGroup::ItemTop(i), TRadioGroup::ItemWidth,
                           TRadioGroup::ItemHeight);
        buttons->addButton(radio, static_cast<int>(i));
    }
    // An entry the operator picks goes to the object, which then raises its own click.
    QObject::connect(buttons, &QButtonGroup::idToggled, box, [&group](int id, bool checked) {
        if (checked)
            group.SetItemIndex(id);
    });
    auto apply = [box, buttons, &group] {
        if (group.ItemIndex >= 0) {
            if (QAbstractButton *b = buttons->button(group.ItemIndex))
                b->setChecked(true);
        } else if (QAbstractButton *b = buttons->checkedButton()) {
            buttons->setExclusive(false); // an exclusive group cannot uncheck its last button
            b->setChecked(false);
            buttons->setExclusive(true);
        }
        box->setVisible(group.Visible);
    };
    group.OnChange = apply;
    return box;
}

QRadioButton *BindRadioButton(TRadioButton &radio, QWidget *parent) {
    auto *w = new QRadioButton(Q(radio.Caption), parent);
    Place(w, radio);
    w->setAutoExclusive(false); // the settings set both buttons themselves
    QObject::connect(w, &QRadioButton::toggled, w, [&radio](bool checked) { radio.SetChecked(checked); });
    auto apply = [w, &radio] {
        w->setChecked(radio.Checked);
        w->setVisible(radio.Visible);
    };
    radio.OnChange = apply;
    return w;
}

// The link indicator: a small filled circle.
class ShapeWidget : public QWidget {
public:
    ShapeWidget(const TShape &shape, QWidget *parent) : QWidget(parent), shape(shape) {}

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::black);
        p.setBrush(ToQColor(shape.BrushColor));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    }

private:
    const TShape &shape;
};

} // namespace

QString QtFileFilter(const std::string &filter) {
    QStringList parts = Q(filter).split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*"))
                pattern = QStringLiteral("*");
        }
        out << parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out.join(QStringLiteral(";;"));
}

// The window was drawn for "MS Sans Serif" at 8 points, a Windows bitmap font. Liberation Sans
// (fonts-liberation2) has the metrics of Arial, the nearest sans serif Debian ships; DejaVu Sans,
// a little wider, stands in when it is missing. 11 pixels is 8 points at 96 dpi; the size is in pixels
// because every place on the window is.
QFont WindowFont() {
    QFont font;
    font.setFamilies(
        {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"), QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    return font;
}

QtHost::QtHost(QWidget *parent) : QWidget(parent) {
    // A dialog border: a close box, no minimise or maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setFixedSize(TForm1::ClientWidth, TForm1::ClientHeight);
    setWindowTitle(Q(form.Caption));
    setFont(WindowFont());
    QPalette p = palette();
    p.setColor(QPalette::Window, p.color(QPalette::Button));
    setPalette(p);
    setAutoFillBackground(true);

    BuildControls();
    // The timer queue's one wake-up: it ticks inside message boxes and dialogs too, as Qt runs it there.
    wake = new QTimer(this);
    wake->setObjectName(QStringLiteral("TimerWake"));
    wake->setSingleShot(true);
    wake->setTimerType(Qt::PreciseTimer);
    QObject::connect(wake, &QTimer::timeout, this, [this] {
        timers.RunNext();
        WakeAtNextDue();
    });
    timers.OnNextDueChanged = [this] { WakeAtNextDue(); };
    WakeAtNextDue();
    // Fast waits wake when bytes arrive; the call may come from inside the bridge's own read, so it
    // is queued to the window's loop.
    form.ArrivalsWake = form.Bridge().NotifyArrivals([this] {
        QMetaObject::invokeMethod(
            this, [this] { form.BytesArrived(); }, Qt::QueuedConnection);
    });
}

QtHost::~QtHost() {
    form.Bridge().NotifyArrivals(nullptr);
    timers.OnNextDueChanged = nullptr;
    // The widgets go first, while the form they talk to still exists.
    const QObjectList kids = children();
    for (QObject *kid : kids)
        delete kid;
}

void QtHost::BuildControls() {
    TForm1 &f = form;

    BindLabel(f.Label1, this, Qt::AlignHCenter | Qt::AlignTop, false)->setWordWrap(true);
    QLabel *device = BindLabel(f.lbConnect, this, Qt::AlignHCenter | Qt::AlignTop, false);
    QFont bold = device->font();
    bold.setBold(true);
    device->setFont(bold);

    auto *panel2 = new QFrame(this);
    Place(panel2, f.Panel2);
    panel2->setFrameStyle(QFrame::Panel | QFrame::Raised);
    panel2->setLineWidth(1);
    f.Panel2.OnChange = [panel2, &f] { panel2->setVisible(f.Panel2.Visible); };
    BindButton(f.btStart, panel2);
    for (TLabel *mark : f.Marks())
        BindLabel(*mark, panel2, Qt::AlignLeft | Qt::AlignTop, true);

    // The status bar's one panel reaches the right edge, so that a long answer can be read.
    auto *status = new QWidget(this);
    Place(status, f.StatusBar);
    auto *panel0 = new QLabel(status);
    panel0->setObjectName(QStringLiteral("StatusPanel0"));
    panel0->setTextFormat(Qt::PlainText);
    panel0->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel0->setIndent(2);
    panel0->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    panel0->setGeometry(0, 2, f.StatusBar.Width, f.StatusBar.Height - 2);
    panel0->setMinimumWidth(f.StatusBar.PanelWidth);
    f.StatusBar.OnChange = [status, panel0, &f] {
        panel0->setText(Q(f.StatusBar.Text));
        status->setVisible(f.StatusBar.Visible);
    };

    // Controls the operator never sees. They live in a container that is never shown, each bound to its
    // object like the others, so their state is real but out of view.
    auto *offstage = new QWidget(this);
    Place(offstage, f.Offstage);
    f.Offstage.OnChange = [offstage, &f] { offstage->setVisible(f.Offstage.Visible); };

    auto *panel3 = new QFrame(offstage);
    Place(panel3, f.Panel3);
    BindLabel(f.lbFile, panel3, Qt::AlignLeft | Qt::AlignTop, true);
    for (TButton *b : f.HiddenButtons())
        BindButton(*b, offstage);
    BindLabel(f.lbPrgCnt, offstage, Qt::AlignLeft | Qt::AlignTop, true);

    auto *shape = new ShapeWidget(f.Shape1, offstage);
    Place(shape, f.Shape1);
    f.Shape1.OnChange = [shape, &f] {
        shape->update();
        shape->setVisible(f.Shape1.Visible);
    };

    auto *spin = new QSpinBox(offstage);
    Place(spin, f.SECnt);
    spin->setRange(f.SECnt.MinValue, f.SECnt.MaxValue);
    QObject::connect(spin, &QSpinBox::valueChanged, spin, [&f](int value) { f.SECnt.SetValue(value); });
    f.SECnt.OnChange = [spin, &f] {
        spin->setValue(f.SECnt.Value);
        spin->setVisible(f.SECnt.Visible);
    };

    auto *pbar = new QProgressBar(offstage);
    Place(pbar, f.PBar);
    pbar->setRange(f.PBar.Min, f.PBar.Max);
    f.PBar.OnChange = [pbar, &f] {
        pbar->setValue(f.PBar.Position);
        pbar->setVisible(f.PBar.Visible);
    };

    for (TRadioGroup *g : f.RadioGroups())
        BindRadioGroup(*g, offstage);

    auto *groupBox2 = new QGroupBox(Q(f.GroupBox2.Caption), offstage);
    Place(groupBox2, f.GroupBox2);
    for (TRadioButton *radio : f.RadioButtons())
        BindRadioButton(*radio, groupBox2);

    auto *panel4 = new QFrame(offstage);
    Place(panel4, f.Panel4);
    BindLabel(f.Label2, panel4, Qt::AlignLeft | Qt::AlignTop, true);
    auto *memo = new QPlainTextEdit(panel4);
    Place(memo, f.Memo1);
    memo->setReadOnly(true);
    for (const std::string &line : f.Memo1.Lines)
        memo->appendPlainText(Q(line));

    // Everything shows its object's state from the start.
    for (TControl *c : f.Controls())
        if (c->OnChange)
            c->OnChange();
}

QElapsedTimer QtHost::StartedClock() {
    QElapsedTimer started;
    started.start();
    return started;
}

void QtHost::WakeAtNextDue() {
    const std::optional<std::int64_t> waitMs = timers.MsUntilNextDue();
    if (!waitMs) {
        wake->stop();
        return;
    }
    wake->start(static_cast<int>(std::min<std::int64_t>(*waitMs, 24 * 3600 * 1000)));
}

void QtHost::ShowMessage(const std::string &text) {
    QMessageBox box(QMessageBox::Information, Q(form.Caption), Q(text), QMessageBox::Ok, this);
    box.setTextFormat(Qt::PlainText);
    box.exec(); // timers keep ticking in here, as the sequence expects
}

std::optional<std::string> QtHost::ExecuteOpenDialog(const TOpenDialog &dialog) {
    QFileDialog dlg(this, QString(), Q(dialog.InitialDir), QtFileFilter(dialog.Filter));
    dlg.setAcceptMode(QFileDialog::AcceptOpen);
    // A typed name that does not exist is returned as it is; the load then ignores it.
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setDefaultSuffix(Q(dialog.DefaultExt));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return std::nullopt;
    return dlg.selectedFiles().constFirst().toStdString();
}

void QtHost::Terminate() {
    // The window stays still from here; its record line, written off this thread, is waited for (within
    // the writer's bound) before the program ends.
    form.HaltTimers();
    if (form.RecordLinesOwed() > 0) {
        QEventLoop wait;
        form.FlushRecords([&wait] { wait.quit(); });
        if (form.SettingsWaiting())
            wait.exec();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(1);
}

std::uint32_t QtHost::GetTickCount() {
    return static_cast<std::uint32_t>(clock.elapsed());
}

std::string QtHost::CurrentDir() {
    return WorkingFolder();
}

void QtHost::DragAcceptFiles(bool accept) {
    setAcceptDrops(accept);
}

void QtHost::showEvent(QShowEvent *event) {
    // The saved position is read but the window always opens in the middle of the screen.
    if (!centred) {
        centred = true;
        if (QScreen *s = screen()) {
            // The frame counts, as it does for the operator's eye; it is known once the window exists.
            const QRect area = s->geometry();
            const QSize outer = frameGeometry().size();
            move(area.x() + (area.width() - outer.width()) / 2,
                 area.y() + (area.height() - outer.height()) / 2);
        }
    }
    QWidget::showEvent(event);
}

void QtHost::closeEvent(QCloseEvent *event) {
    form.Close(x(), y());
    // Another program holds the settings' lock: the window goes as ever, and the program ends once the
    // settings are written or given up, its loop (and the timer that tries again) running meanwhile.
    if (form.SettingsWaiting()) {
        QApplication::setQuitOnLastWindowClosed(false);
        form.OnSettingsDone = [] { QApplication::quit(); };
    }
    event->accept();
}

namespace {
std::vector<std::string> LocalFiles(const QMimeData *mime) {
    std::vector<std::string> paths;
    if (mime && mime->hasUrls())
        for (const QUrl &url : mime->urls())
            if (url.isLocalFile())
                paths.push_back(url.toLocalFile().toStdString());
    return paths;
}
} // namespace

void QtHost::dragEnterEvent(QDragEnterEvent *event) {
    if (!LocalFiles(event->mimeData()).empty())
        event->acceptProposedAction();
}

void QtHost::dropEvent(QDropEvent *event) {
    std::vector<std::string> paths = LocalFiles(event->mimeData());
    if (paths.empty())
        return;
    event->acceptProposedAction();
    // Taken in after the drop has finished, so that a message box of the load does not hold up the
    // program the file came from.
    QTimer::singleShot(0, this, [this, paths] { form.WMDropFiles(paths); });
}
