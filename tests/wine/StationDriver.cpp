// Plays the operator of tarnwick-station.exe from outside, in the same Wine prefix, one step after another
// as the command line gives them; the test around it plugs and unplugs the boards between its runs.
//
//   find              wait for the station window (each run starts with it)
//   wait:TEXT         wait until a control of the window (a tile, the counts, the hint) says TEXT
//   press:CAPTION     click the button with this caption, as the mouse does
//   key:RETURN|SPACE|TAB  a key pressed where the keyboard is in the window
//   dump:FILE         every control of the window, a line each: class, shown, enabled, its text with
//                     its line ends as " | " (a tile says name | port | serial | sign words | share |
//                     marks | time | why and what to do | the program's own words)
//   inside            the window is inside the work area of its monitor, and so is every control; each
//                     tile is in view in its area, or the area has a scroll bar that reaches it
//   shot:FILE.png     the window's client area
//   nodialog          no message box is open now (none may be, during a run)
//   close             the operator closes the window
//   answer:yes|no     the question the window asks: its text to the log, then the button
//   exit:CODE         the program ends with CODE
//   lock:FILE         hold the lock of the settings file FILE, as another program writing it does
//   unlock-after:MS   let that lock go MS milliseconds from now, whatever the next steps wait for
//   sleep:MS          nothing for MS milliseconds, whatever is open (a question left open while boards run)
//   endsession        the user logs off: WM_QUERYENDSESSION, then WM_ENDSESSION, after which the program
//                     is ended at once, as Windows may; the time the program took to answer to the log
//
// Waiting on anything fails after 120 s, and a message box that shows up while waiting fails at once.
// Exit code 0 when every step went as expected; the reasons on standard output otherwise.
#include "Driver.h"
#include "Files.h"
#include "Utf16.h"

#include <windows.h>

#include <shellapi.h>
#include <wincodec.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD TimeLimitMs = 120000;
HWND window = nullptr;
DWORD pid = 0;
HANDLE process = nullptr;

using namespace driver;

std::wstring OneLine(const std::wstring &text);

// What the window says, to the log: the reason a wait failed is mostly there.
[[noreturn]] void Fail(const std::string &why) {
    Log("FAILED: " + why);
    if (window && IsWindow(window))
        for (HWND child : Children(window))
            Log("  " + Utf8(OneLine(Text(child))));
    std::exit(1);
}

std::vector<HWND> Dialogs() {
    return driver::Dialogs(pid);
}

void Tick(const std::string &waitingFor, bool dialogsFail = true) {
    if (GetTickCount() - started > TimeLimitMs)
        Fail("nothing within the time limit, waiting for " + waitingFor);
    if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
        Fail("the program ended, waiting for " + waitingFor);
    if (dialogsFail && process) {
        const std::vector<HWND> dialogs = Dialogs();
        if (!dialogs.empty())
            Fail("a message box while waiting for " + waitingFor + ": " + Utf8(MessageText(dialogs.front())));
    }
    Sleep(50);
}

void Find() {
    while (!(window = FindWindowW(L"TarnwickStation", nullptr)) || !IsWindowVisible(window)) {
        if (GetTickCount() - started > 60000)
            Fail("no station window within 60 s");
        Sleep(50);
    }
    GetWindowThreadProcessId(window, &pid);
    process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid);
    Log("station window found");
}

HWND Need() {
    if (!window)
        Fail("no window: the first step is find");
    return window;
}

// A control's text with its line ends as " | ", on one line.
std::wstring OneLine(const std::wstring &text) {
    std::wstring line;
    for (wchar_t c : text)
        line += c == L'\n' ? std::wstring(L" | ") : std::wstring(1, c);
    return line;
}

bool Says(const std::wstring &text) {
    for (HWND child : Children(Need()))
        if (IsWindowVisible(child) && OneLine(Text(child)).find(text) != std::wstring::npos)
            return true;
    return false;
}

bool Contains(const RECT &outer, const RECT &inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

std::string RectText(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) +
           "x" + std::to_string(r.bottom - r.top);
}

void Inside() {
    HWND w = Need();
    RECT outer{};
    GetWindowRect(w, &outer);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
    if (!Contains(mi.rcWork, outer))
        Fail("the window at " + RectText(outer) + " is not inside the work area " + RectText(mi.rcWork));
    RECT client{};
    GetClientRect(w, &client);
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT *>(&client), 2);
    int inView = 0, scrolled = 0;
    for (HWND child : Children(w)) {
        if (!IsWindowVisible(child))
            continue;
        RECT r{};
        GetWindowRect(child, &r);
        if (ClassOf(child) != L"TarnwickTile") {
            if (!Contains(client, r))
                Fail(Utf8(ClassOf(child)) + " \"" + Utf8(OneLine(Text(child))) + "\" at " + RectText(r) +
                     " is outside the window's " + RectText(client));
            continue;
        }
        HWND area = GetParent(child);
        RECT view{};
        GetClientRect(area, &view);
        MapWindowPoints(area, nullptr, reinterpret_cast<POINT *>(&view), 2);
        if (Contains(view, r)) {
            ++inView;
            continue;
        }
        // A scroll bar shown takes its width from the area's client part (its range is the other
        // process's to read).
        RECT whole{};
        GetWindowRect(area, &whole);
        const bool bar =
            (GetWindowLongW(area, GWL_STYLE) & WS_VSCROLL) &&
            (whole.right - whole.left) - (view.right - view.left) >= GetSystemMetrics(SM_CXVSCROLL) &&
            r.left >= view.left && r.right <= view.right;
        if (!bar)
            Fail("the tile \"" + Utf8(OneLine(Text(child))) + "\" at " + RectText(r) +
                 " is out of view with no scroll bar to reach it");
        ++scrolled;
    }
    Log("inside: " + std::to_string(inView) + " tiles in view, " + std::to_string(scrolled) + " below");
}

void Dump(const std::wstring &path) {
    std::string all;
    for (HWND child : Children(Need())) {
        const std::string line = Utf8(OneLine(Text(child)));
        all += Utf8(ClassOf(child)) + "\t" + (IsWindowVisible(child) ? "1" : "0") + "\t" +
               (IsWindowEnabled(child) ? "1" : "0") + "\t" + line + "\n";
    }
    FILE *f = _wfopen(path.c_str(), L"wb");
    if (!f)
        Fail("cannot write " + Utf8(path));
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
    Log("dump " + Utf8(path));
}

void Shot(const std::wstring &path) {
    if (!SaveClientArea(Need(), path, 300))
        Fail("screenshot not saved as " + Utf8(path));
    Log("screenshot " + Utf8(path));
}

void Press(const std::wstring &caption) {
    for (HWND child : Children(Need()))
        if (_wcsicmp(ClassOf(child).c_str(), L"Button") == 0 && Text(child) == caption) {
            if (!IsWindowVisible(child) || !IsWindowEnabled(child))
                Fail("the button " + Utf8(caption) + " cannot be pressed now");
            PostMessageW(child, BM_CLICK, 0, 0);
            Log("press " + Utf8(caption));
            return;
        }
    Fail("no button " + Utf8(caption));
}

// The key goes into the program's own message queue, where its loop hands it to the dialog keys.
void Key(const std::wstring &name) {
    const UINT vk = name == L"RETURN" ? VK_RETURN : name == L"SPACE" ? VK_SPACE : name == L"TAB" ? VK_TAB : 0;
    if (!vk)
        Fail("unknown key " + Utf8(name));
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(Need(), nullptr), &info);
    HWND target = info.hwndFocus ? info.hwndFocus : window;
    PostMessageW(target, WM_KEYDOWN, vk, 1);
    PostMessageW(target, WM_CHAR, vk == VK_RETURN ? L'\r' : vk == VK_SPACE ? L' ' : L'\t', 1);
    PostMessageW(target, WM_KEYUP, vk, 0xC0000001);
    Log("key " + Utf8(name) + " on \"" + Utf8(Text(target)) + "\"");
    Sleep(300);
}

void Answer(const std::wstring &button) {
    for (;;) {
        Tick("the close question", false);
        const std::vector<HWND> dialogs = Dialogs();
        if (dialogs.empty())
            continue;
        Sleep(200);
        HWND box = dialogs.front();
        Log("question \"" + Utf8(Text(box)) + "\": " + Utf8(MessageText(box)));
        const int id = button == L"yes" ? IDYES : IDNO;
        if (HWND b = GetDlgItem(box, id))
            PostMessageW(b, BM_CLICK, 0, 0);
        else
            Fail("the question has no button " + Utf8(button));
        return;
    }
}

void Exit(int expected) {
    if (!process)
        Fail("no program");
    if (WaitForSingleObject(process, 30000) != WAIT_OBJECT_0)
        Fail("the program did not end within 30 s");
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    if (static_cast<int>(code) != expected)
        Fail("exit code " + std::to_string(code) + ", expected " + std::to_string(expected));
    Log("ended with " + std::to_string(code));
}

std::unique_ptr<FileLock> held;

void Lock(const std::wstring &ini) {
    held = std::make_unique<FileLock>(Utf8(ini) + ".lock", std::chrono::milliseconds(0));
    if (!held->Held())
        Fail("the lock of " + Utf8(ini) + " is not ours");
    Log("holding the lock of " + Utf8(ini));
}

void UnlockAfter(DWORD ms) {
    std::thread([ms] {
        Sleep(ms);
        held.reset();
        Log("lock let go");
    }).detach();
}

void EndSession() {
    if (!SessionMayEnd(Need()))
        Fail("no answer to WM_QUERYENDSESSION, or the program refused the end of the session");
    if (!driver::EndSession(window, process))
        Fail("no answer to WM_ENDSESSION within 30 s");
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
        const std::wstring step = argv[i];
        const std::size_t colon = step.find(L':');
        const std::wstring verb = step.substr(0, colon);
        const std::wstring arg = colon == std::wstring::npos ? L"" : step.substr(colon + 1);
        if (verb == L"find") {
            Find();
        } else if (verb == L"wait") {
            while (!Says(arg))
                Tick("\"" + Utf8(arg) + "\"");
            Log("says \"" + Utf8(arg) + "\"");
        } else if (verb == L"press") {
            Press(arg);
        } else if (verb == L"key") {
            Key(arg);
        } else if (verb == L"dump") {
            Dump(arg);
        } else if (verb == L"inside") {
            Inside();
        } else if (verb == L"shot") {
            Shot(arg);
        } else if (verb == L"nodialog") {
            const std::vector<HWND> dialogs = Dialogs();
            if (!dialogs.empty())
                Fail("a message box: " + Utf8(MessageText(dialogs.front())));
        } else if (verb == L"close") {
            PostMessageW(Need(), WM_CLOSE, 0, 0);
            Log("close");
        } else if (verb == L"answer") {
            Answer(arg);
        } else if (verb == L"lock") {
            Lock(arg);
        } else if (verb == L"unlock-after") {
            UnlockAfter(static_cast<DWORD>(_wtoi(arg.c_str())));
        } else if (verb == L"endsession") {
            EndSession();
        } else if (verb == L"sleep") {
            Sleep(static_cast<DWORD>(_wtoi(arg.c_str())));
            Log("slept " + Utf8(arg) + " ms");
        } else if (verb == L"exit") {
            Exit(_wtoi(arg.c_str()));
        } else {
            Fail("unknown step " + Utf8(step));
        }
    }
    return 0;
}
