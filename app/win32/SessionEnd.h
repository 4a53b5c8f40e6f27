// Logoff and shutdown. Windows may end a program as soon as it has answered WM_ENDSESSION, and at a
// logoff it waits about 5 s for an answer: what the program still owes (the settings, a count) is written
// before it answers, on the thread's own messages, for a bounded time, with a reason the logoff screen
// shows meanwhile.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// How long a program owing something keeps Windows waiting at the end of a session: under its own
// patience, with room for what the program does before and after the wait.
constexpr DWORD SessionEndWaitMs = 3500;

// The reason the logoff screen shows while the window lives; none where Windows has no such screen.
class ShutdownBlock {
public:
    ShutdownBlock(HWND window, const std::wstring &reason);
    ~ShutdownBlock();
    ShutdownBlock(const ShutdownBlock &) = delete;
    ShutdownBlock &operator=(const ShutdownBlock &) = delete;

private:
    HWND window;
    bool made = false;
};

// Runs the thread's messages (and with them its timers) while owes() holds, for at most limitMs; whether
// nothing is owed at the end. A WM_QUIT met meanwhile ends the wait and is posted again for the loop
// outside.
bool RunMessagesWhile(const std::function<bool()> &owes, DWORD limitMs);
