// The Win32 window in its own process under Wine: the font and frame, the binding of the native controls
// to the form's objects both ways, the timers' rules, message boxes, drops, creation and close, and the
// immediate end. The whole update, driven from outside, is window-update-test's.
#include "Win32Host.h"

#include "Bridge.h"
#include "IniFile.h"

#include <commctrl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>

namespace fs = std::filesystem;

namespace {

// The window's DPI as Windows 10 and Wine tell it; looked up, as everything here is built for Windows 7.
UINT WindowDpi(HWND window) {
    static const auto getDpiForWindow = reinterpret_cast<UINT(WINAPI *)(HWND)>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    return getDpiForWindow(window);
}

// Wine makes the desktop (its explorer.exe) at a process's first top-level window and waits only so long
// for it; on a machine that stalls, that first window is not made at all. The desktop is made and waited
// for once, before any test, so that every test's window is made as on Windows, where the desktop is there.
class Desktop : public ::testing::Environment {
public:
    void SetUp() override {
        const DWORD start = GetTickCount();
        for (;;) {
            HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                         GetModuleHandleW(nullptr), nullptr);
            if (probe) {
                DestroyWindow(probe);
                return;
            }
            const DWORD error = GetLastError();
            if (GetTickCount() - start > 60000) {
                std::fprintf(stderr, "no window could be made within 60 s (error %lu)\n",
                             static_cast<unsigned long>(error));
                return;
            }
            std::fprintf(stderr, "no window made yet (error %lu); the desktop is waited for\n",
                         static_cast<unsigned long>(error));
            Sleep(500);
        }
    }
};
const auto *const desktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// The window with its working folder in a fresh temporary folder, so that creation and close read and
// write a settings file of their own.
class TempDirHost : public Win32Host {
public:
    TempDirHost(std::string dir) : Win32Host(GetModuleHandleW(nullptr)), dir(std::move(dir)) {}
    std::string CurrentDir() override { return dir; }

private:
    std::string dir;
};

std::string TextOf(HWND hwnd) {
    wchar_t text[1024] = {};
    GetWindowTextW(hwnd, text, 1024);
    return Utf8(text);
}

bool Shown(HWND hwnd) {
    return (GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
}

// Where a control is in the window's client area, as left, top, width, height.
RECT PlaceIn(HWND window, HWND control) {
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&r), 2);
    return RECT{r.left, r.top, r.right - r.left, r.bottom - r.top};
}

std::vector<HWND> Radios(HWND holder) {
    std::vector<HWND> radios;
    for (HWND c = GetWindow(holder, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if ((GetWindowLongW(c, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            radios.push_back(c);
    return radios;
}

int CheckedRadio(HWND holder) {
    const std::vector<HWND> radios = Radios(holder);
    for (std::size_t i = 0; i < radios.size(); ++i)
        if (SendMessageW(radios[i], BM_GETCHECK, 0, 0) == BST_CHECKED)
            return static_cast<int>(i);
    return -1;
}

std::string TempDir() {
    const fs::path dir =
        fs::temp_directory_path() /
        (std::string("tarnwick-win32-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

class Win32WindowTest : public ::testing::Test {
protected:
    void SetUp() override { SetBridgeBackend(&bridge); }
    void TearDown() override {
        window.reset();
        SetBridgeBackend(nullptr);
        // The window's end asks the message loop to end too; no loop runs here, and the request must not
        // end the next test's message box.
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    HWND Of(const void *object) { return window->ControlOf(object); }
    // Runs the window's loop until done() holds; the limit is only there so that a fault fails instead of
    // hanging.
    bool WaitFor(const std::function<bool()> &done, DWORD limitMs = 10000) {
        const DWORD start = GetTickCount();
        while (!done() && GetTickCount() - start < limitMs)
            window->RunOnce(5);
        return done();
    }

    NoBridge bridge;
    std::unique_ptr<Win32Host> window = std::make_unique<Win32Host>(GetModuleHandleW(nullptr));
    TForm1 &form = window->Form();
};

TEST_F(Win32WindowTest, FrameFontAndTheControlsOutOfView) {
    window->Show();
    HWND w = window->Handle();
    ASSERT_TRUE(w && IsWindow(w)) << "the window was not made";
    EXPECT_EQ(TextOf(w), "BootLoader ATmega128");
    const LONG style = GetWindowLongW(w, GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_FALSE(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME));
    EXPECT_EQ(GetClassLongPtrW(w, GCLP_HBRBACKGROUND), static_cast<ULONG_PTR>(COLOR_BTNFACE + 1));
    EXPECT_EQ(GetFocus(), Of(&form.btStart)) << "Enter or Space presses Старт";

    // "MS Sans Serif" 8 pt, bold on the device line; 11 pixels at 96 dpi.
    const UINT dpi = WindowDpi(w);
    for (const TLabel *label : {&form.Label1, &form.lbConnect, &form.lb1}) {
        LOGFONTW lf{};
        GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Of(label), WM_GETFONT, 0, 0)), sizeof lf, &lf);
        EXPECT_STREQ(lf.lfFaceName, L"MS Sans Serif") << label->Name;
        EXPECT_EQ(lf.lfHeight, -MulDiv(8, static_cast<int>(dpi), 72)) << label->Name;
        EXPECT_EQ(lf.lfWeight, label == &form.lbConnect ? FW_BOLD : FW_NORMAL) << label->Name;
    }

    // Controls inside Panel2 are its children; the status bar's one part reaches the right edge.
    EXPECT_EQ(GetParent(Of(&form.btStart)), Of(&form.Panel2));
    EXPECT_EQ(GetParent(Of(&form.lb5)), Of(&form.Panel2));
    EXPECT_EQ(SendMessageW(Of(&form.StatusBar), SB_GETPARTS, 0, 0), 1);
    // Step marks sized to their texts and inside the panel.
    RECT panel{};
    GetClientRect(Of(&form.Panel2), &panel);
    for (const TLabel *mark : {&form.lb1, &form.lb2, &form.lb3, &form.lb4, &form.lb5}) {
        const RECT r = PlaceIn(Of(&form.Panel2), Of(mark));
        EXPECT_EQ(r.left, MulDiv(mark->Left, static_cast<int>(dpi), 96)) << mark->Name;
        EXPECT_LE(r.left + r.right, panel.right) << mark->Name;
        EXPECT_FALSE(Shown(Of(mark))) << mark->Name;
    }

    // What the operator never sees exists, bound, but out of view.
    for (const TControl *c : std::initializer_list<const TControl *>{
             &form.lbFile, &form.BtReload, &form.btTstRS, &form.BtPrgFlash, &form.btGoMCApp, &form.Shape1,
             &form.SECnt, &form.rgMC, &form.rgBaudRate, &form.rgParity, &form.rgStopBt, &form.rgWordLength,
             &form.rbBIN, &form.rbHEX, &form.PBar, &form.lbPrgCnt, &form.btRdAllFlash, &form.btCmp,
             &form.Label2}) {
        ASSERT_NE(Of(c), nullptr) << c->Name;
        EXPECT_FALSE(IsWindowVisible(Of(c))) << c->Name;
    }
    EXPECT_EQ(Radios(Of(&form.rgBaudRate)).size(), 8u);
    EXPECT_EQ(CheckedRadio(Of(&form.rgBaudRate)), 6);
    EXPECT_EQ(CheckedRadio(Of(&form.rgParity)), 2);
    EXPECT_EQ(SendMessageW(Of(&form.rbBIN), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(SendMessageW(Of(&form.PBar), PBM_GETRANGE, FALSE, 0), 100);
}

TEST_F(Win32WindowTest, ControlChangesReachTheNativeControls) {
    window->Show();
    form.Label1.SetCaption("Файл: C:\\Прошивки\\fw.blc от 01.02.2024 10:00:00");
    form.lbConnect.SetCaption("АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН");
    form.lb1.SetVisible(true);
    form.btStart.SetEnabled(false);
    form.StatusBar.SetText("Connection OK");
    form.BtPrgFlash.SetCaption("Прогр.FLASH");
    form.rgWordLength.SetItemIndex(0);
    form.rgParity.SetItemIndex(-1);
    form.rbBIN.SetChecked(false);
    form.rbHEX.SetChecked(true);
    form.SECnt.SetValue(42);
    form.PBar.SetPosition(30);

    EXPECT_EQ(TextOf(Of(&form.Label1)), "Файл: C:\\Прошивки\\fw.blc от 01.02.2024 10:00:00");
    EXPECT_EQ(TextOf(Of(&form.lbConnect)), "АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН");
    EXPECT_TRUE(IsWindowVisible(Of(&form.lb1)));
    EXPECT_FALSE(Shown(Of(&form.lb2)));
    EXPECT_FALSE(IsWindowEnabled(Of(&form.btStart)));
    EXPECT_EQ(TextOf(Of(&form.StatusBar)), "Connection OK");
    EXPECT_EQ(TextOf(Of(&form.BtPrgFlash)), "Прогр.FLASH");
    EXPECT_EQ(CheckedRadio(Of(&form.rgWordLength)), 0);
    EXPECT_EQ(CheckedRadio(Of(&form.rgParity)), -1);
    EXPECT_EQ(SendMessageW(Of(&form.rbBIN), BM_GETCHECK, 0, 0), BST_UNCHECKED);
    EXPECT_EQ(SendMessageW(Of(&form.rbHEX), BM_GETCHECK, 0, 0), BST_CHECKED);
    EXPECT_EQ(TextOf(Of(&form.SECnt)), "42");
    EXPECT_EQ(SendMessageW(Of(&form.PBar), PBM_GETPOS, 0, 0), 30);

    // A step mark takes the width of its text, whatever the text.
    const RECT before = PlaceIn(window->Handle(), Of(&form.lb5));
    form.lb5.SetCaption("Процесс завершен, плата готова к работе");
    EXPECT_GT(PlaceIn(window->Handle(), Of(&form.lb5)).right, before.right);
    form.lb1.SetVisible(false);
    EXPECT_FALSE(Shown(Of(&form.lb1)));
}

TEST_F(Win32WindowTest, OperatorInputReachesTheForm) {
    // A pick in a choice group raises the group's own click: the baud handler sets the speed.
    SendMessageW(Radios(Of(&form.rgBaudRate))[0], BM_CLICK, 0, 0);
    EXPECT_EQ(form.BaudRate, 460800u); // its handler always comes back to 460800
    SendMessageW(Radios(Of(&form.rgParity))[0], BM_CLICK, 0, 0);
    EXPECT_EQ(form.rgParity.ItemIndex, 0);
    SendMessageW(Of(&form.rbHEX), BM_CLICK, 0, 0);
    EXPECT_TRUE(form.rbHEX.Checked);
    EXPECT_FALSE(form.rbBIN.Checked);
    SetWindowTextW(Of(&form.SECnt), L"7");
    EXPECT_EQ(form.SECnt.Value, 7);
    SetWindowTextW(Of(&form.SECnt), L"12345");
    EXPECT_EQ(form.SECnt.Value, 9999);
    EXPECT_EQ(TextOf(Of(&form.SECnt)), "9999");

    // The start button runs the sequence's start: it disables itself and arms the stage timer.
    form.FileName.clear();
    window->Show();
    SendMessageW(Of(&form.btStart), BM_CLICK, 0, 0);
    EXPECT_EQ(form.Stage, 3);
    EXPECT_FALSE(form.btStart.Enabled);
    EXPECT_FALSE(IsWindowEnabled(Of(&form.btStart)));
    EXPECT_TRUE(form.Tim.Enabled);
    EXPECT_TRUE(form.TimRx.Enabled);
    form.Tim.SetEnabled(false);
    form.TimRx.SetEnabled(false);
}

// The timers follow the window timers' rules: a tick runs the handler, an interval of 0 never ticks, and
// any change restarts the count. No message is handled between a start and a change, so a slow machine
// can only make a tick later, never earlier.
TEST_F(Win32WindowTest, TimersTickAndRestartOnEveryChange) {
    int ticks = 0;
    DWORD tickedAt = 0;
    form.Tim.OnTimer = [&] {
        ++ticks;
        tickedAt = GetTickCount();
        form.Tim.SetEnabled(false);
    };

    form.Tim.SetInterval(0);
    form.Tim.SetEnabled(true);
    WaitFor([] { return false; }, 300);
    EXPECT_EQ(ticks, 0) << "an interval of 0 ticked";

    form.Tim.SetInterval(400);
    Sleep(250);
    form.Tim.SetInterval(401); // a change restarts the count
    DWORD changedAt = GetTickCount();
    ASSERT_TRUE(WaitFor([&] { return ticks > 0; }));
    EXPECT_GE(tickedAt - changedAt, 380u) << "ticked on the first count";

    ticks = 0;
    form.Tim.SetEnabled(true);
    Sleep(250);
    form.Tim.SetEnabled(false);
    form.Tim.SetEnabled(true); // off and on again restarts it too
    changedAt = GetTickCount();
    ASSERT_TRUE(WaitFor([&] { return ticks > 0; }));
    EXPECT_GE(tickedAt - changedAt, 380u) << "ticked on the first count";

    ticks = 0;
    form.Tim.SetEnabled(true);
    form.Tim.SetEnabled(false);
    WaitFor([] { return false; }, 600);
    EXPECT_EQ(ticks, 0) << "a stopped timer ticked";
}

// A loop of another's that nobody announced (a control's scroll bar dragged, its context menu, the close
// button held) dispatches the thread's messages but is not the window's: the timers go on in it.
TEST_F(Win32WindowTest, TimersGoOnInALoopThatIsNotTheWindows) {
    int ticks = 0;
    form.Tim.OnTimer = [&] { ++ticks; };
    form.Tim.SetInterval(50);
    form.Tim.SetEnabled(true);
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < 600) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    form.Tim.SetEnabled(false);
    EXPECT_GE(ticks, 4) << "a 50 ms timer in 600 ms of another's loop";
}

// The first message box of this thread, or nullptr.
HWND OpenBox() {
    HWND box = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM found) WINAPI -> BOOL {
            wchar_t cls[16] = {};
            GetClassNameW(hwnd, cls, 16);
            if (std::wstring(cls) == L"#32770")
                *reinterpret_cast<HWND *>(found) = hwnd;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&box));
    return box;
}

TEST_F(Win32WindowTest, MessageBoxShowsTheTextWhileTimersGoOn) {
    window->Show();
    std::string shownText, shownCaption;
    form.Stage = 0;
    form.Tim.SetInterval(5);
    form.Tim.SetEnabled(true);
    // Closes the box from inside its own message loop, once the sequence timer has ticked underneath it.
    static std::function<void()> closer;
    closer = [&] {
        if (form.Tim.Enabled)
            return;
        const HWND box = OpenBox();
        if (!box)
            return;
        shownCaption = TextOf(box);
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
            if (TextOf(c).size() > shownText.size())
                shownText = TextOf(c);
        PostMessageW(box, WM_COMMAND, IDOK, 0);
    };
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) CALLBACK { closer(); });
    window->ShowMessage("Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
    KillTimer(nullptr, timer);
    EXPECT_EQ(shownText, "Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
    EXPECT_EQ(shownCaption, "BootLoader ATmega128");
    EXPECT_FALSE(form.Tim.Enabled);
}

// A message box shown now is answered from inside its own loop, as the operator's Enter would.
void ShowAndAnswer(Win32Host &window, const std::string &text) {
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, [](HWND, UINT, UINT_PTR, DWORD) CALLBACK {
        if (HWND box = OpenBox())
            PostMessageW(box, WM_COMMAND, IDOK, 0);
    });
    window.ShowMessage(text);
    KillTimer(nullptr, timer);
}

// After a message box Enter and Space act: the focus is on "Старт" when it is enabled, else on a control
// that takes input, never left on the greyed button pressed before the box. "Старт" enabled later, with
// the focus on nothing that takes input, gets it.
TEST_F(Win32WindowTest, AfterAMessageBoxTheFocusIsWhereEnterAndSpaceAct) {
    window->Show();
    const HWND start = Of(&form.btStart);
    ASSERT_EQ(GetFocus(), start);
    form.btStart.SetEnabled(false); // pressed: the sequence runs
    ShowAndAnswer(*window, "Подключите плату акселерометра к USB компьютера");
    // While nothing else takes input (the way the sequence runs) the focus may be on the window itself.
    const HWND focus = GetFocus();
    EXPECT_NE(focus, start);
    const bool onControl = focus && IsChild(window->Handle(), focus);
    if (onControl) {
        EXPECT_TRUE(IsWindowEnabled(focus) && IsWindowVisible(focus));
    }
    form.btStart.SetEnabled(true);
    EXPECT_EQ(GetFocus(), onControl ? focus : start) << "a control that takes input keeps the focus";
    ShowAndAnswer(*window, "Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
    EXPECT_EQ(GetFocus(), start);

    form.btStart.SetEnabled(false);
    SetFocus(nullptr);
    form.btStart.SetEnabled(true);
    EXPECT_EQ(GetFocus(), start);
}

TEST(Win32DialogFilter, PairsEndedByNul) {
    using namespace std::string_literals;
    const std::pair<const char *, std::wstring> cases[] = {
        {"*.hex|*.hex|*.blc|*.blc|Any File|*.*", L"*.hex\0*.hex\0*.blc\0*.blc\0Any File\0*.*\0\0"s},
        {"Прошивка|*.blc;*.hex", L"Прошивка\0*.blc;*.hex\0\0"s},
        {"Firmware|*.blc|orphan", L"Firmware\0*.blc\0\0"s},
        {"", L""s},
    };
    for (const auto &[given, expected] : cases)
        EXPECT_EQ(DialogFilter(given), expected) << given;
}

// A drop as the shell hands it over: a DROPFILES block with the wide paths, each ended by a NUL.
HGLOBAL DropOf(const std::vector<std::wstring> &paths) {
    std::wstring list;
    for (const std::wstring &p : paths)
        list += p + L'\0';
    list += L'\0';
    HGLOBAL memory = GlobalAlloc(GHND, sizeof(DROPFILES) + list.size() * sizeof(wchar_t));
    auto *drop = static_cast<DROPFILES *>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = TRUE;
    std::copy(list.begin(), list.end(), reinterpret_cast<wchar_t *>(drop + 1));
    GlobalUnlock(memory);
    return memory;
}

TEST_F(Win32WindowTest, DropGivesTheFormTheFirstFileInUtf8) {
    window->DragAcceptFiles(true);
    EXPECT_TRUE(GetWindowLongW(window->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    // Neither file exists, so nothing is loaded and no message shows; the name is taken all the same.
    SendMessageW(window->Handle(), WM_DROPFILES,
                 reinterpret_cast<WPARAM>(DropOf({L"z:\\нет такой папки\\Прошивка.blc", L"z:\\other.hex"})),
                 0);
    EXPECT_EQ(form.FileName, "z:\\нет такой папки\\Прошивка.blc");
    window->DragAcceptFiles(false);
    EXPECT_FALSE(GetWindowLongW(window->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
}

TEST_F(Win32WindowTest, CreationWithoutBridgeThenCloseWritesTheSettings) {
    const std::string dir = TempDir();
    window = std::make_unique<TempDirHost>(dir);
    TForm1 &f = window->Form();
    f.FormCreate();
    EXPECT_EQ(TextOf(window->ControlOf(&f.lbConnect)), "АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН");
    EXPECT_TRUE(GetWindowLongW(window->Handle(), GWL_EXSTYLE) & WS_EX_ACCEPTFILES);
    EXPECT_TRUE(f.Tim.Enabled);
    EXPECT_EQ(f.Tim.Interval, 1000u);

    window->Show();
    SetWindowPos(window->Handle(), nullptr, 123, 45, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    f.Tim.SetEnabled(false); // no request for a file in the middle of the test
    HWND hwnd = window->Handle();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(f.Left, 123);
    EXPECT_EQ(f.Top, 45);
    EXPECT_TRUE(fs::exists(fs::path(dir) / "Tarnwick.ini"));
    fs::remove_all(dir);
}

// Closed while another program holds the settings' lock: the window goes from the screen at once, and is
// destroyed (ending the message loop) once its timers have written the settings.
TEST_F(Win32WindowTest, CloseWhileTheSettingsAreLockedHidesAtOnceAndWritesThemOnItsTimers) {
    const std::string dir = TempDir();
    const fs::path ini = fs::path(dir) / "Tarnwick.ini";
    window = std::make_unique<TempDirHost>(dir);
    TForm1 &f = window->Form();
    f.FormCreate();
    window->Show();
    f.Tim.SetEnabled(false); // no request for a file in the middle of the test
    HWND hwnd = window->Handle();
    std::optional<IniFileLock> held;
    held.emplace(ini.string());
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(Shown(hwnd));
    EXPECT_TRUE(f.SettingsWaiting());
    EXPECT_FALSE(fs::exists(ini));
    held.reset();
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hwnd); }));
    EXPECT_TRUE(fs::exists(ini));
    fs::remove_all(dir);
}

TEST_F(Win32WindowTest, TerminateEndsAtOnceWithoutClosing) {
    const std::string dir = TempDir();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            TempDirHost host(dir);
            host.Form().FormCreate();
            host.Show();
            host.Terminate();
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_FALSE(fs::exists(fs::path(dir) / "Tarnwick.ini")); // the window was not closed normally
    fs::remove_all(dir);
}

} // namespace
