// Plays the operator of tarnwick.exe from outside, in the same Wine prefix: finds the window by its
// caption, checks its frame and the places of its controls, answers its message boxes, types the firmware
// path into the open-file dialog, presses "Старт", and waits for "Процесс завершен". Takes a screenshot
// of the window at the first message box and at the end, then closes the window as the operator would.
//
// usage: window-driver update FIRMWARE START.png DONE.png   a whole update
//        window-driver layout SHOT.png                      the window only; the file dialog cancelled
//        window-driver logoff FIRMWARE done|pages           an update, and the user logs off once it is
//                                                           done, or once pages are being written; the
//                                                           program is ended as soon as it has answered
// Exit code 0 when everything went as an operator expects; the reasons on standard output otherwise.
#include "Driver.h"
#include "Utf16.h"

#include <windows.h>

#include <commctrl.h>
#include <shellapi.h>
#include <wincodec.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

// The window's DPI as Windows 10 and Wine tell it; looked up, as everything here is built for Windows 7.
UINT WindowDpi(HWND window) {
    static const auto getDpiForWindow = reinterpret_cast<UINT(WINAPI *)(HWND)>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    return getDpiForWindow(window);
}

const wchar_t Caption[] = L"BootLoader ATmega128";
const wchar_t AskFile[] = L"Откройте файл *.blc (обновленная прошивка для платы акселерометра)";
const wchar_t AskBoard[] =
    L"Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";
const wchar_t Done[] = L"Процесс завершен";
constexpr DWORD TimeLimitMs = 120000;

int failures = 0;

using namespace driver;

void Check(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        Log("FAILED: " + what);
    }
}

[[noreturn]] void Fail(const std::string &why) {
    Log("FAILED: " + why);
    std::exit(1);
}

HWND ChildWith(HWND parent, const wchar_t *cls, const std::wstring &text) {
    for (HWND child : Children(parent))
        if (_wcsicmp(ClassOf(child).c_str(), cls) == 0 && Text(child) == text)
            return child;
    return nullptr;
}

// The file dialog is the one with a file-name field.
HWND FileNameField(HWND dialog) {
    for (int id : {0x47C /* cmb13 */, 0x480 /* edt1 */}) {
        HWND field = GetDlgItem(dialog, id);
        if (!field)
            continue;
        if (_wcsicmp(ClassOf(field).c_str(), L"Edit") == 0)
            return field;
        if (HWND edit = FindWindowExW(field, nullptr, L"Edit", nullptr))
            return edit;
        return field;
    }
    return nullptr;
}

void Press(HWND button) {
    PostMessageW(button, BM_CLICK, 0, 0);
}

void PressOk(HWND dialog) {
    HWND ok = GetDlgItem(dialog, IDOK);
    if (!ok)
        ok = GetDlgItem(dialog, IDCANCEL); // a box with one button may give it either id
    if (ok)
        Press(ok);
    else
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

// The window's client area as it is on the screen: what the operator sees of it.
void Screenshot(HWND window, const std::wstring &path) {
    Check(SaveClientArea(window, path, 500), "screenshot saved as " + Utf8(path));
    Log("screenshot " + Utf8(path));
}

// Where a control is, in 96-dpi pixels of the window's client area.
RECT PlaceIn(HWND window, HWND control, UINT dpi) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&r), 2);
    return RECT{MulDiv(r.left, 96, dpi), MulDiv(r.top, 96, dpi), MulDiv(r.right - r.left, 96, dpi),
                MulDiv(r.bottom - r.top, 96, dpi)};
}

std::string Show(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "x" +
           std::to_string(r.bottom);
}

void CheckPlace(HWND window, HWND control, UINT dpi, RECT expected, const std::string &what) {
    const RECT got = control ? PlaceIn(window, control, dpi) : RECT{};
    // One pixel either way for the rounding of a scaled place.
    const bool ok = control && std::abs(got.left - expected.left) <= 1 &&
                    std::abs(got.top - expected.top) <= 1 && std::abs(got.right - expected.right) <= 1 &&
                    std::abs(got.bottom - expected.bottom) <= 1;
    Check(ok, what + " at " + Show(expected) + ", found " + (control ? Show(got) : "nothing"));
}

// The frame, the size, the place on the screen and the places of the controls the operator sees.
void CheckWindow(HWND window) {
    const UINT dpi = WindowDpi(window);
    Log("window found; " + std::to_string(dpi) + " dpi");
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    Check((style & WS_SYSMENU) && (style & WS_CAPTION) == WS_CAPTION, "a caption with a close box");
    Check(!(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)),
          "no minimise, maximise or sizing border");
    RECT client{};
    GetClientRect(window, &client);
    Check(MulDiv(client.right, 96, dpi) == 351 && MulDiv(client.bottom, 96, dpi) == 300,
          "client area 351x300, found " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
    RECT outer{};
    GetWindowRect(window, &outer);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const int dx = (outer.left + outer.right) - (mi.rcMonitor.left + mi.rcMonitor.right);
    const int dy = (outer.top + outer.bottom) - (mi.rcMonitor.top + mi.rcMonitor.bottom);
    Check(std::abs(dx) <= 2 && std::abs(dy) <= 2, "the window in the middle of the screen");

    CheckPlace(window, ChildWith(window, L"Button", L"Старт"), dpi, RECT{144, 88, 75, 25}, "button Старт");
    CheckPlace(window, ChildWith(window, L"Static", L"АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН"), dpi, RECT{64, 62, 206, 13},
               "device line, connected");
    CheckPlace(window, ChildWith(window, L"Static", L"Файл не выбран"), dpi, RECT{12, 2, 329, 51},
               "file line");
    HWND status = FindWindowExW(window, nullptr, L"msctls_statusbar32", nullptr);
    Check(status && IsWindowVisible(status), "a status bar");
    if (status) {
        const RECT r = PlaceIn(window, status, dpi);
        Check(r.left == 0 && r.right == 351 && std::abs(r.top + r.bottom - 300) <= 1,
              "status bar along the bottom, found " + Show(r));
    }
    bool progressBar = false;
    for (HWND child : Children(window))
        progressBar = progressBar || _wcsicmp(ClassOf(child).c_str(), L"msctls_progress32") == 0;
    Check(progressBar, "a progress bar");
    // Present but out of view: the buttons the sequence clicks itself.
    for (const wchar_t *hidden : {L"Тест связи", L"МК->к программе", L"Загрузить снова"}) {
        HWND b = ChildWith(window, L"Button", hidden);
        Check(b && !IsWindowVisible(b), "hidden button " + Utf8(hidden));
    }
    for (int i = 0; i < 5; ++i) {
        const wchar_t *marks[] = {
            L"Плата акселерометра подключена", L"Связь  с  микроконтроллером установлена",
            L"Программа записана в память микроконтроллера", L"Связь с микроконтроллером подтверждена", Done};
        HWND mark = ChildWith(window, L"Static", marks[i]);
        Check(mark && !IsWindowVisible(mark), "step mark " + std::to_string(i + 1) + " hidden at start");
    }
}

struct Program {
    HWND window;
    DWORD pid;
    HANDLE process;
};

Program FindProgram() {
    HWND window = nullptr;
    while (!(window = FindWindowW(L"TarnwickForm1", Caption)) || !IsWindowVisible(window)) {
        if (GetTickCount() - started > 60000)
            Fail("no window \"BootLoader ATmega128\" within 60 s");
        // Creation shows a message only when something is wrong, such as a port that will not open.
        HWND box = FindWindowW(L"#32770", Caption);
        if (box && IsWindowVisible(box)) {
            Sleep(200);
            Fail("a message before the window showed: " + Utf8(MessageText(box)));
        }
        Sleep(50);
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    return {window, pid,
            OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, pid)};
}

// The next dialog the program shows, once it has had a moment to draw, as a person would see it.
HWND NextDialog(const Program &program, const char *waitingFor) {
    for (;;) {
        if (GetTickCount() - started > TimeLimitMs)
            Fail(std::string("nothing more within the time limit, waiting for ") + waitingFor);
        if (WaitForSingleObject(program.process, 0) == WAIT_OBJECT_0)
            Fail(std::string("the program ended, waiting for ") + waitingFor);
        const std::vector<HWND> dialogs = Dialogs(program.pid);
        if (!dialogs.empty()) {
            Sleep(200);
            return dialogs.front();
        }
        Sleep(50);
    }
}

void WaitGone(HWND dialog) {
    for (int i = 0; i < 100 && IsWindow(dialog) && IsWindowVisible(dialog); ++i)
        Sleep(50);
}

// A message box with this text, answered with OK; anything else fails.
void Answer(const Program &program, const wchar_t *expected, const std::wstring &shot = {}) {
    HWND box = NextDialog(program, Utf8(expected).c_str());
    const std::wstring text = MessageText(box);
    Log("message box \"" + Utf8(Text(box)) + "\": " + Utf8(text));
    Check(!FileNameField(box) && text == expected, std::string("the message \"") + Utf8(expected) + "\"");
    Check(Text(box) == Caption, "message box caption is the window's");
    if (!shot.empty()) {
        // Out of the window's way for the picture of the window as it opens.
        RECT r{};
        GetWindowRect(box, &r);
        SetWindowPos(box, nullptr, 0, GetSystemMetrics(SM_CYSCREEN) - (r.bottom - r.top), 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        Screenshot(program.window, shot);
    }
    PressOk(box);
    WaitGone(box);
}

// The open-file dialog: the file typed in and opened, or the dialog cancelled when there is none.
void ChooseFile(const Program &program, const std::wstring &path) {
    HWND dialog = NextDialog(program, "the file dialog");
    HWND field = FileNameField(dialog);
    if (!field)
        Fail("a message instead of the file dialog: " + Utf8(MessageText(dialog)));
    if (path.empty()) {
        Log("file dialog \"" + Utf8(Text(dialog)) + "\": cancel");
        Press(GetDlgItem(dialog, IDCANCEL));
    } else {
        Log("file dialog \"" + Utf8(Text(dialog)) + "\": " + Utf8(path));
        SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()), SMTO_ABORTIFHUNG,
                            5000, nullptr);
        PressOk(dialog);
    }
    WaitGone(dialog);
}

// The operator closes the window; the program then writes its settings and ends.
void CloseWindow(const Program &program) {
    PostMessageW(program.window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(program.process, 20000) != WAIT_OBJECT_0)
        Fail("the program did not end within 20 s of closing its window");
    DWORD code = 1;
    GetExitCodeProcess(program.process, &code);
    Check(code == 0, "exit code 0 after closing the window, got " + std::to_string(code));
}

// The user logs off: the program is asked, then told, and ended as soon as it has answered, as Windows
// may end it.
void LogOff(const Program &program) {
    Check(SessionMayEnd(program.window), "the end of the session allowed");
    if (!EndSession(program.window, program.process))
        Fail("no answer to WM_ENDSESSION within 30 s");
}

// Up to "Старт" pressed, as the operator goes through it.
HWND StartUpdate(const Program &program, const std::wstring &firmware) {
    Answer(program, AskFile);
    ChooseFile(program, firmware);
    Answer(program, AskBoard);
    HWND start = ChildWith(program.window, L"Button", L"Старт");
    if (!start)
        Fail("no button Старт");
    Log("press Старт");
    Press(start);
    return start;
}

// An update, and a logoff once it is done or while its pages are being written.
void UpdateThenLogOff(const std::wstring &firmware, const std::wstring &when) {
    const Program program = FindProgram();
    StartUpdate(program, firmware);
    HWND progress = nullptr;
    for (HWND child : Children(program.window))
        if (_wcsicmp(ClassOf(child).c_str(), L"msctls_progress32") == 0)
            progress = child;
    const auto reached = [&] {
        if (when == L"pages") {
            DWORD_PTR position = 0;
            return progress &&
                   SendMessageTimeoutW(progress, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 5000, &position) &&
                   position > 0;
        }
        HWND lastMark = ChildWith(program.window, L"Static", Done);
        return lastMark && IsWindowVisible(lastMark);
    };
    while (!reached()) {
        if (!Dialogs(program.pid).empty())
            Fail("a message during the update: " + Utf8(MessageText(Dialogs(program.pid).front())));
        if (GetTickCount() - started > TimeLimitMs)
            Fail("the update did not get there within the time limit");
        if (WaitForSingleObject(program.process, 0) == WAIT_OBJECT_0)
            Fail("the program ended during the update");
        Sleep(20);
    }
    Log(when == L"pages" ? "pages being written" : "\"Процесс завершен\" shown");
    LogOff(program);
}

// A whole good update, as the operator goes through it.
void Update(const std::wstring &firmware, const std::wstring &startShot, const std::wstring &doneShot) {
    const Program program = FindProgram();
    CheckWindow(program.window);
    Answer(program, AskFile, startShot);
    ChooseFile(program, firmware);
    Answer(program, AskBoard);
    HWND start = ChildWith(program.window, L"Button", L"Старт");
    if (!start)
        Fail("no button Старт");
    Log("press Старт");
    Press(start);

    HWND lastMark = ChildWith(program.window, L"Static", Done);
    while (!(lastMark && IsWindowVisible(lastMark))) {
        if (!Dialogs(program.pid).empty())
            Fail("a message during the update: " + Utf8(MessageText(Dialogs(program.pid).front())));
        if (GetTickCount() - started > TimeLimitMs)
            Fail("no \"Процесс завершен\" within the time limit");
        if (WaitForSingleObject(program.process, 0) == WAIT_OBJECT_0)
            Fail("the program ended before the update was done");
        Sleep(50);
    }
    Log("\"Процесс завершен\" shown");
    Check(!IsWindowEnabled(start), "Старт disabled after the update");
    for (const wchar_t *mark :
         {L"Плата акселерометра подключена", L"Связь  с  микроконтроллером установлена",
          L"Программа записана в память микроконтроллера", L"Связь с микроконтроллером подтверждена"}) {
        HWND m = ChildWith(program.window, L"Static", mark);
        Check(m && IsWindowVisible(m), "step mark shown: " + Utf8(mark));
    }
    HWND status = FindWindowExW(program.window, nullptr, L"msctls_statusbar32", nullptr);
    Log("status bar: \"" + Utf8(status ? Text(status) : L"") + "\"");
    Screenshot(program.window, doneShot);
    CloseWindow(program);
}

// The window as it opens, at whatever DPI the display has; the file dialog cancelled, the window closed.
void Layout(const std::wstring &shot) {
    const Program program = FindProgram();
    CheckWindow(program.window);
    Answer(program, AskFile, shot);
    ChooseFile(program, {});
    HWND fileLine = ChildWith(program.window, L"Static", L"Файл не выбран");
    Check(fileLine && IsWindowVisible(fileLine), "no file after a cancelled dialog");
    CloseWindow(program);
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"update" && argc == 5) {
        Update(argv[2], argv[3], argv[4]);
    } else if (mode == L"logoff" && argc == 4 &&
               (std::wstring(argv[3]) == L"done" || std::wstring(argv[3]) == L"pages")) {
        UpdateThenLogOff(argv[2], argv[3]);
    } else if (mode == L"layout" && argc == 3) {
        Layout(argv[2]);
    } else {
        std::printf("usage: window-driver update FIRMWARE START.png DONE.png\n"
                    "       window-driver layout SHOT.png\n"
                    "       window-driver logoff FIRMWARE done|pages\n");
        return 2;
    }
    Log(failures ? std::to_string(failures) + " check(s) failed" : "all checks passed");
    return failures ? 1 : 0;
}
