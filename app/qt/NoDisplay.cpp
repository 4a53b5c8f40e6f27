/*
 * Replaces Qt's fatal platform plugin message with the caller's text and exit code; other messages
 * go on to the previous handler.
 */
#include "NoDisplay.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

bool Set(const char *name) {
    const char *value = std::getenv(name);
    // A variable set to nothing counts as unset.
    return value && *value;
}

const char *noDisplayText = "";
int noDisplayExit = 1;
QtMessageHandler defaultHandler = nullptr;

void OnQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type == QtFatalMsg && text.contains(QLatin1String("platform plugin"))) {
        std::fputs(noDisplayText, stderr);
        std::fflush(stderr);
        // Ends here because Qt aborts once a fatal message's handler returns.
        std::_Exit(noDisplayExit);
    }
    defaultHandler(type, context, text);
}

} // namespace

bool DisplayNamed() {
    return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

void SayWhenNoDisplay(const char *text, int exitCode) {
    // Only the pointer is kept, so the text must outlive this call.
    noDisplayText = text;
    noDisplayExit = exitCode;
    defaultHandler = qInstallMessageHandler(OnQtMessage);
}
