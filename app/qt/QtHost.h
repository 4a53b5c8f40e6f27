// The window an operator uses: real Qt widgets at the places TForm1 gives them, bound to its control
// objects, and Qt behind everything the window logic asks of its host.
#pragma once

#include "FileWork.h"
#include "FormHost.h"
#include "TimerQueue.h"
#include "UTarnwick.h"

#include <QElapsedTimer>
#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QTimer;

// The open-file dialog's filter, "description|pattern|description|pattern", as Qt writes it:
// "description (pattern);;description (pattern)". A ';' between patterns becomes a blank, and "*.*"
// becomes "*" so that "any file" also matches names without a dot.
QString QtFileFilter(const std::string &filter);

// The window's font; see QtHost.cpp for the choice.
QFont WindowFont();

class QtHost : public QWidget, public FormHost {
public:
    explicit QtHost(QWidget *parent = nullptr);
    ~QtHost() override;

    TForm1 &Form() { return form; }

    void ShowMessage(const std::string &text) override;
    std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) override;
    void Terminate() override;
    std::uint32_t GetTickCount() override;
    std::string CurrentDir() override;
    TimerQueue &Timers() override { return timers; }
    FileWork &Files() override { return files; }
    void DragAcceptFiles(bool accept) override;

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;

private:
    static QElapsedTimer StartedClock();

    // Made before the form, whose timers run on the queue.
    QElapsedTimer clock = StartedClock();
    TimerQueue timers{[this] { return clock.nsecsElapsed() / 1000; }};
    TForm1 form{*this};
    // The record line and the settings are written off the window's thread; replies come back as queued
    // calls, dropped once the window is gone.
    ThreadFileWork files{[this](FileWork::Reply reply) {
        QMetaObject::invokeMethod(this, std::move(reply), Qt::QueuedConnection);
    }};
    QTimer *wake = nullptr; // set to the queue's next due time
    bool centred = false;

    void WakeAtNextDue();
    void BuildControls();
};
