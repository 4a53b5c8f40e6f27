#include "Terminal.h"
#include "Utf16.h"

// windows.h first: the others need its types.
#include <windows.h>

#include <io.h>
#include <mmsystem.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>

bool StdoutIsTerminal() {
    return ::_isatty(::_fileno(stdout)) != 0;
}

bool EnableLineRedraw() {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    return GetConsoleMode(out, &mode) && SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool WriteStandard(bool error, const std::string &text) {
    const HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    if (!out || out == INVALID_HANDLE_VALUE)
        return false;
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        const std::wstring wide = Wide(text);
        std::size_t done = 0;
        while (done < wide.size()) {
            DWORD put = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(wide.size() - done, 8192));
            if (!WriteConsoleW(out, wide.data() + done, chunk, &put, nullptr) || put == 0)
                return false;
            done += put;
        }
        return true;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 65536));
        if (!WriteFile(out, text.data() + done, chunk, &put, nullptr) || put == 0)
            return false;
        done += put;
    }
    return true;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 80;
}

// main's arguments are in the ANSI code page: the wide command line has every name as it is.
std::vector<std::string> CommandLine(int, char **) {
    std::vector<std::string> args;
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 0; argv && i < argc; ++i)
        args.push_back(Utf8(argv[i]));
    LocalFree(argv);
    return args;
}

void PrepareConsoleProgram() {
    SetConsoleOutputCP(CP_UTF8);
    timeBeginPeriod(1);
}

namespace {
void (*onInterrupt)() = nullptr;
void (*onEnd)() = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        onInterrupt();
    } else if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process a few seconds after these: the update in flight is stopped and
        // recorded (a station also prints its summary) well within that.
        onEnd();
    } else {
        return FALSE;
    }
    // The main thread ends the process; this thread waits for that instead of ending at the same
    // moment, which Wine can answer by killing the process without its exit code.
    Sleep(INFINITE);
    return TRUE;
}
} // namespace

// Windows has no SIGPIPE: a write to a pipe whose reader is gone fails (ERROR_NO_DATA or
// ERROR_BROKEN_PIPE, which the C library's write gives as EPIPE), and the stream only marks the error.
unsigned EndGraceMs() {
    // Under the 5 s Windows gives, with room for the stop of an update before and the exit after.
    return 3500;
}

void CatchStops(void (*interrupt)(), void (*end)()) {
    onInterrupt = interrupt;
    onEnd = end;
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}
