#include "StationWindow.h"
#include "NativeControls.h"
#include "SessionEnd.h"
#include "Utf16.h"
#include "Utf8Path.h"
#include "Win32Host.h"

#include <commctrl.h>
#include <commdlg.h>

#include <algorithm>
#include <cwchar>
#include <iostream>

namespace {

// The window's own redraw, a few times a second.
constexpr UINT_PTR RefreshTimer = 1;
constexpr UINT RefreshMs = 200;
// Where a tile's lower band begins (progress, marks, time), at 96 dots per inch.
constexpr int BandTop = 106;
// The panel's close has ended: the window goes on its own turn.
constexpr UINT WM_APP_CLOSED = WM_APP + 10;

enum : int {
    IdFirmware = 101,
    IdChoose,
    IdAllAtOnce,
    IdContinuous,
    IdStart,
    IdLock,
    IdCounts,
    IdHint,
    IdTrouble
};

constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
constexpr DWORD WindowExStyle = WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;

// Places in 96-dpi pixels.
constexpr int Margin = 12, TileWidth = 300, TileHeight = 140, Gap = 8, TilesTop = 96;
constexpr int ButtonsTop = 56, ButtonHeight = 30, StartWidth = 130;

const char FirmwareFilter[] = "Прошивка (*.blc, *.hex)|*.blc;*.hex|*.blc|*.blc|*.hex|*.hex|Any File|*.*";

// Large enough to be read from a step away; the Cyrillic character set lets Windows pick a face that has
// the letters when "Segoe UI" is not there.
HFONT MakeFont(UINT dpi, int points, bool bold) {
    LOGFONTW lf{};
    lf.lfHeight = -MulDiv(points, static_cast<int>(dpi), 72);
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = RUSSIAN_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    std::wcscpy(lf.lfFaceName, L"Segoe UI");
    return CreateFontIndirectW(&lf);
}

void SetEnabled(HWND hwnd, bool enabled) {
    if ((IsWindowEnabled(hwnd) != FALSE) != enabled)
        EnableWindow(hwnd, enabled);
}

// The upper part of a tile: its name, port, serial, shape and words.
bool SameHead(const StationTile &a, const StationTile &b) {
    return a.name == b.name && a.port == b.port && a.serial == b.serial && a.state == b.state &&
           a.symbol == b.symbol && a.words == b.words && a.tally == b.tally && a.advice == b.advice;
}

bool operator==(const StationTile &a, const StationTile &b) {
    return SameHead(a, b) && a.progress == b.progress && a.marks == b.marks && a.time == b.time;
}

// A tile's state as ink and paper; the shape and the words say it too, never the colour alone.
struct Colours {
    COLORREF ink, paper;
};
Colours ColoursOf(TileState state) {
    switch (state) {
    case TileState::Waiting:
        return {RGB(112, 112, 112), RGB(246, 246, 246)};
    case TileState::Present:
        return {RGB(40, 60, 110), RGB(236, 240, 248)};
    case TileState::Running:
        return {RGB(0, 90, 180), RGB(226, 238, 252)};
    case TileState::Passed:
        return {RGB(0, 120, 40), RGB(226, 245, 228)};
    case TileState::Failed:
        return {RGB(190, 0, 0), RGB(253, 228, 228)};
    case TileState::Interrupted:
        return {RGB(150, 85, 0), RGB(252, 240, 222)};
    }
    return {RGB(0, 0, 0), RGB(255, 255, 255)};
}

// The state's shape in a square: ○ waiting, ● present, ▶ running, ✔ passed, ✖ failed, ■ interrupted.
// Drawn, not written: a face without these signs would show boxes.
void DrawShape(HDC dc, TileState state, RECT box, COLORREF ink, int thick) {
    HPEN pen = CreatePen(PS_SOLID, thick, ink);
    HBRUSH brush = CreateSolidBrush(ink);
    HGDIOBJ oldPen = SelectObject(dc, pen);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    const int l = box.left, t = box.top, r = box.right, b = box.bottom;
    const int w = r - l, h = b - t;
    switch (state) {
    case TileState::Waiting:
        SelectObject(dc, GetStockObject(NULL_BRUSH));
        Ellipse(dc, l + thick, t + thick, r - thick, b - thick);
        break;
    case TileState::Present:
        Ellipse(dc, l + 1, t + 1, r - 1, b - 1);
        break;
    case TileState::Running: {
        const POINT p[] = {{l + w / 6, t + 1}, {r - 1, t + h / 2}, {l + w / 6, b - 1}};
        Polygon(dc, p, 3);
        break;
    }
    case TileState::Passed: {
        const POINT p[] = {{l + w / 8, t + h / 2}, {l + w * 3 / 8, b - h / 6}, {r - w / 10, t + h / 8}};
        Polyline(dc, p, 3);
        break;
    }
    case TileState::Failed: {
        const POINT a[] = {{l + w / 6, t + h / 6}, {r - w / 6, b - h / 6}};
        const POINT c[] = {{r - w / 6, t + h / 6}, {l + w / 6, b - h / 6}};
        Polyline(dc, a, 2);
        Polyline(dc, c, 2);
        break;
    }
    case TileState::Interrupted:
        Rectangle(dc, l + w / 8, t + h / 8, r - w / 8, b - h / 8);
        break;
    }
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// What a tile says, line by line: its window text, for a screen reader and for whoever reads the window.
std::string TileText(const StationTile &t) {
    return t.name + "\n" + t.port + "\n" + t.serial + "\n" + t.symbol + " " + t.words + "\n" +
           std::to_string(t.progress) + " %\n" + std::to_string(t.marks) + "/5\n" + t.time;
}

} // namespace

StationWindow::StationWindow(HINSTANCE instance_, StationPanel &panel_, Win32TaskLoop &loop_)
    : instance(instance_), panel(panel_), loop(loop_) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ClassName;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = TileProc;
    wc.hIcon = wc.hIconSm = nullptr;
    wc.hbrBackground = nullptr;
    wc.lpszClassName = TileClassName;
    RegisterClassExW(&wc);

    CreateWindowExW(WindowExStyle, ClassName, Wide(Caption).c_str(), WindowStyle, 0, 0, 0, 0, nullptr,
                    nullptr, instance, this);
    dpi = WindowDpi(window);
    MakeFonts();

    // In the order Tab goes through them.
    firmwareLine = Control(WC_STATICW, SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, IdFirmware);
    choose = Control(WC_BUTTONW, BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, IdChoose);
    allAtOnce = Control(WC_BUTTONW, BS_AUTORADIOBUTTON | WS_TABSTOP | WS_GROUP, IdAllAtOnce);
    continuous = Control(WC_BUTTONW, BS_AUTORADIOBUTTON, IdContinuous);
    start = Control(WC_BUTTONW, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP, IdStart);
    lockLine = Control(WC_STATICW, SS_LEFT | SS_NOPREFIX | SS_CENTERIMAGE, IdLock);
    counts = Control(WC_STATICW, SS_LEFT | SS_NOPREFIX, IdCounts);
    hint = Control(WC_STATICW, SS_LEFT | SS_NOPREFIX, IdHint);
    trouble = Control(WC_STATICW, SS_LEFT | SS_NOPREFIX, IdTrouble);
    SetText(choose, StationPanel::ChooseText);
    SetText(allAtOnce, StationPanel::AllAtOnceText);
    SetText(continuous, StationPanel::ContinuousText);
    SetText(start, StationPanel::StartText);

    // Nothing is drawn on the board's turn: the window looks on its own timer.
    panel.OnChanged = nullptr;
    // A failure is heard; a pass too, with a sound of its own.
    panel.OnBoardEnded = [](bool passed) { MessageBeep(passed ? MB_ICONASTERISK : MB_ICONHAND); };
    Refresh();
    Layout(true);
    SetTimer(window, RefreshTimer, RefreshMs, nullptr);
}

StationWindow::~StationWindow() {
    panel.OnBoardEnded = nullptr;
    if (window)
        DestroyWindow(window);
    for (HFONT f : {font, bold, big, small})
        DeleteObject(f);
}

HWND StationWindow::Control(const wchar_t *cls, DWORD style, int id) {
    HWND hwnd = CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(id == IdCounts ? big : font), FALSE);
    return hwnd;
}

void StationWindow::MakeFonts() {
    for (HFONT f : {font, bold, big, small})
        if (f)
            DeleteObject(f);
    font = MakeFont(dpi, 10, false);
    bold = MakeFont(dpi, 10, true);
    big = MakeFont(dpi, 13, true);
    small = MakeFont(dpi, 9, false);
}

// Places everything for the number of tiles: up to four in a row, the window as large as they need.
void StationWindow::Layout(bool resize) {
    const int n = static_cast<int>(tiles.size());
    const int columns = std::clamp(n, 2, 4);
    const int rows = std::max(1, (n + columns - 1) / columns);
    const int width = 2 * Margin + columns * TileWidth + (columns - 1) * Gap;
    const auto place = [this](HWND hwnd, int x, int y, int w, int h) {
        SetWindowPos(hwnd, nullptr, Scale(x), Scale(y), Scale(w), Scale(h), SWP_NOZORDER | SWP_NOACTIVATE);
    };
    place(firmwareLine, Margin, 8, width - 2 * Margin, 44);
    place(choose, Margin, ButtonsTop, 190, ButtonHeight);
    place(allAtOnce, Margin + 202, ButtonsTop, 120, ButtonHeight);
    place(continuous, Margin + 326, ButtonsTop, 140, ButtonHeight);
    place(lockLine, Margin, ButtonsTop, width - 3 * Margin - StartWidth, ButtonHeight);
    place(start, width - Margin - StartWidth, ButtonsTop, StartWidth, ButtonHeight);
    for (int i = 0; i < n; ++i)
        place(tiles[static_cast<std::size_t>(i)].hwnd, Margin + (i % columns) * (TileWidth + Gap),
              TilesTop + (i / columns) * (TileHeight + Gap), TileWidth, TileHeight);
    const int below = TilesTop + rows * (TileHeight + Gap) + 4;
    place(counts, Margin, below, width - 2 * Margin, 28);
    place(hint, Margin, below + 30, width - 2 * Margin, 22);
    place(trouble, Margin, below + 54, width - 2 * Margin, 22);
    if (resize) {
        RECT outer{0, 0, Scale(width), Scale(below + 84)};
        AdjustForDpi(outer, WindowStyle, WindowExStyle, dpi);
        SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(window, nullptr, TRUE);
}

void StationWindow::Show() {
    RECT r{};
    GetWindowRect(window, &r);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT &work = mi.rcWork;
    SetWindowPos(window, nullptr,
                 std::max(work.left, work.left + (work.right - work.left - (r.right - r.left)) / 2),
                 std::max(work.top, work.top + (work.bottom - work.top - (r.bottom - r.top)) / 2), 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    for (HWND first : {start, choose, allAtOnce, continuous})
        if (IsWindowVisible(first) && IsWindowEnabled(first)) {
            SetFocus(first);
            break;
        }
}

int StationWindow::Run() {
    // Tab, Enter and Space as in a dialog.
    loop.Run(window);
    return exitCode;
}

void StationWindow::Refresh() {
    const std::vector<StationTile> now = panel.Tiles();
    bool more = false;
    while (tiles.size() < now.size()) {
        Tile tile;
        tile.hwnd = CreateWindowExW(0, TileClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window, nullptr,
                                    instance, this);
        tiles.push_back(tile);
        more = true;
    }
    for (std::size_t i = 0; i < now.size(); ++i) {
        Tile &tile = tiles[i];
        if (tile.drawn && tile.shown == now[i])
            continue;
        // While a board is written only its progress, marks and time change: only that band is drawn
        // again, which keeps the painting (costly under Wine) small beside the boards' page windows.
        RECT band{};
        GetClientRect(tile.hwnd, &band);
        const bool whole = !tile.drawn || !SameHead(tile.shown, now[i]);
        band.top = whole ? 0 : Scale(BandTop);
        tile.shown = now[i];
        tile.drawn = true;
        SetText(tile.hwnd, TileText(tile.shown));
        InvalidateRect(tile.hwnd, &band, FALSE);
    }
    if (more)
        Layout(true);

    const StationSetup &setup = panel.Setup();
    SetText(firmwareLine, "Прошивка: " + panel.Firmware().Summary());
    SetShown(choose, !setup.locked);
    SetShown(allAtOnce, !setup.locked);
    SetShown(continuous, !setup.locked);
    SetEnabled(choose, panel.CanChooseFirmware());
    SetEnabled(allAtOnce, panel.CanChangeWay());
    SetEnabled(continuous, panel.CanChangeWay());
    SendMessageW(allAtOnce, BM_SETCHECK, panel.Continuous() ? BST_UNCHECKED : BST_CHECKED, 0);
    SendMessageW(continuous, BM_SETCHECK, panel.Continuous() ? BST_CHECKED : BST_UNCHECKED, 0);
    SetEnabled(start, panel.CanStart());
    SetShown(lockLine, setup.locked);
    SetText(lockLine, std::string(StationPanel::LockedText) + ": " +
                          (panel.Continuous() ? StationPanel::ContinuousText : StationPanel::AllAtOnceText));
    SetText(counts, panel.CountsText());
    SetText(hint, panel.Hint());
    SetText(trouble, panel.Trouble());

    // A control that was just disabled or hidden takes the keyboard with it: it goes to the next one.
    HWND focus = GetFocus();
    if (!closed && GetActiveWindow() == window &&
        (!focus || !IsWindowEnabled(focus) || !IsWindowVisible(focus))) {
        HWND next = nullptr;
        for (HWND candidate : {start, choose, allAtOnce, continuous})
            if (IsWindowVisible(candidate) && IsWindowEnabled(candidate)) {
                next = candidate;
                break;
            }
        SetFocus(next ? next : window);
    }
}

void StationWindow::Command(int id) {
    switch (id) {
    case IdStart:
    case IDOK:
        panel.Start();
        break;
    case IdChoose:
        ChooseFirmware();
        break;
    case IdAllAtOnce:
    case IdContinuous:
        panel.SetContinuous(SendMessageW(continuous, BM_GETCHECK, 0, 0) == BST_CHECKED);
        break;
    default:
        return;
    }
    Refresh();
}

void StationWindow::ChooseFirmware() {
    if (!panel.CanChooseFirmware())
        return;
    const std::wstring filter = DialogFilter(FirmwareFilter);
    std::wstring initialDir;
    if (!panel.Firmware().path.empty())
        initialDir = Utf8Path(panel.Firmware().path).parent_path().wstring();
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = window;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
    // The working folder stays where the settings and the record are.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
    loop.Modal(true);
    // No board starts by itself while the dialog is open: the file chosen would be refused.
    panel.HoldStarts(true);
    const bool chosen = GetOpenFileNameW(&ofn);
    loop.Modal(false);
    panel.EndChoice(chosen ? Utf8(file.data()) : std::string());
}

void StationWindow::Close() {
    static bool asking = false;
    if (closed || asking)
        return;
    if (panel.Closing()) {
        // Closed again while the settings wait for another program's lock: that wait is given up.
        panel.Close(nullptr);
        return;
    }
    if (panel.InFlight() > 0) {
        // The one question the station asks during a run; the boards go on while it is open.
        asking = true;
        // No board begins while the question is open: it names the boards the answer stops.
        panel.HoldStarts(true);
        loop.Modal(true);
        const int answer = MessageBoxW(window, Wide(panel.CloseQuestion()).c_str(), Wide(Caption).c_str(),
                                       MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
        loop.Modal(false);
        asking = false;
        if (answer != IDYES || panel.Closing()) {
            if (!panel.Closing())
                panel.HoldStarts(false);
            return;
        }
    }
    CloseNow();
}

void StationWindow::CloseNow() {
    panel.Close([this](int code) {
        exitCode = code;
        closed = true;
        PostMessageW(window, WM_APP_CLOSED, 0, 0);
    });
    Refresh();
}

void StationWindow::EndSession() {
    if (closed)
        return;
    if (!panel.Closing())
        CloseNow();
    {
        ShutdownBlock block(window, L"Tarnwick Station записывает счётчик программирований");
        // The queue's timers go on through the window timer while this loop runs.
        loop.Modal(true);
        const bool written = RunMessagesWhile([this] { return !closed; }, SessionEndWaitMs);
        loop.Modal(false);
        if (written)
            return;
    }
    const int lost = panel.Uncounted();
    panel.Close(nullptr); // the wait for the lock given up
    if (lost > 0)
        std::cerr << "tarnwick-station: " << UncountedText(lost, panel.SettingsPath()) << std::endl;
    Refresh();
}

void StationWindow::PaintTile(HWND hwnd, HDC dc, const StationTile &t) {
    RECT client{};
    GetClientRect(hwnd, &client);
    const Colours c = ColoursOf(t.state);
    HBRUSH paper = CreateSolidBrush(c.paper);
    FillRect(dc, &client, paper);
    DeleteObject(paper);
    HBRUSH ink = CreateSolidBrush(c.ink);
    const int border = std::max(1, Scale(2));
    for (int i = 0; i < border; ++i) {
        RECT edge{client.left + i, client.top + i, client.right - i, client.bottom - i};
        FrameRect(dc, &edge, ink);
    }
    SetBkMode(dc, TRANSPARENT);
    const int w = client.right;
    const auto box = [&](int l, int t_, int r, int b) { return RECT{Scale(l), Scale(t_), r, Scale(b)}; };

    DrawShape(dc, t.state, RECT{Scale(10), Scale(9), Scale(32), Scale(31)}, c.ink, std::max(2, Scale(3)));

    // The slot's own count, at the right of its name.
    HGDIOBJ old = SelectObject(dc, small);
    SetTextColor(dc, RGB(60, 60, 60));
    RECT r = box(40, 7, w - Scale(10), 33);
    const std::wstring tally = Wide(t.tally);
    DrawTextW(dc, tally.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SIZE tallySize{};
    GetTextExtentPoint32W(dc, tally.c_str(), static_cast<int>(tally.size()), &tallySize);
    r.right -= tally.empty() ? 0 : tallySize.cx + Scale(8);
    SelectObject(dc, big);
    SetTextColor(dc, RGB(0, 0, 0));
    const std::wstring name = Wide(t.name);
    DrawTextW(dc, name.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);

    SelectObject(dc, small);
    SetTextColor(dc, RGB(60, 60, 60));
    const std::wstring serial = t.serial.empty() ? L"" : Wide("SN " + t.serial);
    r = box(10, 36, w - Scale(10), 54);
    DrawTextW(dc, serial.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX);
    SIZE serialSize{};
    GetTextExtentPoint32W(dc, serial.c_str(), static_cast<int>(serial.size()), &serialSize);
    r.right -= serialSize.cx + Scale(8);
    const std::wstring port = Wide(t.port);
    DrawTextW(dc, port.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);

    SelectObject(dc, bold);
    SetTextColor(dc, c.ink);
    // After failures in a row, what to look at takes the last line of the words' place.
    r = box(10, 55, w - Scale(10), t.advice.empty() ? 106 : 90);
    const std::wstring words = Wide(t.words);
    DrawTextW(dc, words.c_str(), -1, &r,
              DT_LEFT | DT_WORDBREAK | DT_END_ELLIPSIS | DT_NOPREFIX | DT_EDITCONTROL);
    if (!t.advice.empty()) {
        SelectObject(dc, small);
        r = box(10, 90, w - Scale(10), 106);
        const std::wstring advice = Wide(t.advice);
        DrawTextW(dc, advice.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }

    // The true share of the pages answered.
    RECT bar = box(10, 110, w - Scale(70), 122);
    FrameRect(dc, &bar, ink);
    RECT fill{bar.left + 1, bar.top + 1,
              bar.left + 1 + (bar.right - bar.left - 2) * std::clamp(t.progress, 0, 100) / 100,
              bar.bottom - 1};
    if (fill.right > fill.left)
        FillRect(dc, &fill, ink);
    SelectObject(dc, small);
    SetTextColor(dc, RGB(0, 0, 0));
    r = box(0, 106, w - Scale(10), 126);
    r.left = w - Scale(64);
    const std::wstring percent = std::to_wstring(t.progress) + L" %";
    DrawTextW(dc, percent.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);

    // The five step marks, numbered, filled as they are reached.
    for (int i = 0; i < 5; ++i) {
        RECT mark = box(10 + i * 20, 125, 0, 138);
        mark.right = mark.left + Scale(16);
        const bool reached = i < t.marks;
        if (reached)
            FillRect(dc, &mark, ink);
        else
            FrameRect(dc, &mark, ink);
        SetTextColor(dc, reached ? RGB(255, 255, 255) : c.ink);
        const wchar_t digit[2] = {static_cast<wchar_t>(L'1' + i), 0};
        DrawTextW(dc, digit, 1, &mark, DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    SetTextColor(dc, RGB(0, 0, 0));
    r = box(0, 123, w - Scale(10), 140);
    r.left = Scale(120);
    const std::wstring time = Wide(t.time);
    DrawTextW(dc, time.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    SelectObject(dc, old);
    DeleteObject(ink);
}

LRESULT CALLBACK StationWindow::TileProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE)
        SetWindowLongPtrW(
            hwnd, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams));
    auto *self = reinterpret_cast<StationWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        if (self) {
            RECT client{};
            GetClientRect(hwnd, &client);
            // Drawn off the screen first, so a tile never flickers.
            HDC memory = CreateCompatibleDC(dc);
            HBITMAP bitmap = CreateCompatibleBitmap(dc, client.right, client.bottom);
            HGDIOBJ old = SelectObject(memory, bitmap);
            const RECT &due = ps.rcPaint;
            IntersectClipRect(memory, due.left, due.top, due.right, due.bottom);
            for (const Tile &tile : self->tiles)
                if (tile.hwnd == hwnd)
                    self->PaintTile(hwnd, memory, tile.shown);
            BitBlt(dc, due.left, due.top, due.right - due.left, due.bottom - due.top, memory, due.left, due.top,
                   SRCCOPY);
            SelectObject(memory, old);
            DeleteObject(bitmap);
            DeleteDC(memory);
        }
        EndPaint(hwnd, &ps);
        return 0;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT CALLBACK StationWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto *self = static_cast<StationWindow *>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams);
        self->window = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto *self = reinterpret_cast<StationWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    return self->Handle(hwnd, msg, wParam, lParam);
}

LRESULT StationWindow::Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            Command(LOWORD(wParam));
        return 0;
    case DM_GETDEFID:
        // Enter presses "Старт" wherever the keyboard is, when it can be pressed.
        return IsWindowEnabled(start) ? MAKELRESULT(IdStart, DC_HASDEFID) : 0;
    case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        HWND control = reinterpret_cast<HWND>(lParam);
        COLORREF colour = GetSysColor(COLOR_BTNTEXT);
        if (control == trouble || (control == firmwareLine && !panel.Firmware().ok))
            colour = RGB(190, 0, 0);
        else if (control == lockLine)
            colour = RGB(40, 60, 110);
        SetTextColor(dc, colour);
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_TIMER:
        if (wParam == RefreshTimer) {
            panel.CheckFirmware();
            Refresh();
        }
        return 0;
    case WM_DPICHANGED: {
        const RECT &suggested = *reinterpret_cast<const RECT *>(lParam);
        dpi = HIWORD(wParam);
        MakeFonts();
        for (HWND control : {firmwareLine, choose, allAtOnce, continuous, start, lockLine, hint, trouble})
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        SendMessageW(counts, WM_SETFONT, reinterpret_cast<WPARAM>(big), FALSE);
        Layout(true);
        SetWindowPos(window, nullptr, suggested.left, suggested.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_ENTERSIZEMOVE:
    case WM_ENTERMENULOOP:
        // Moved by its caption, or its system menu open: Windows' own loop runs meanwhile.
        loop.Modal(true);
        break;
    case WM_EXITSIZEMOVE:
    case WM_EXITMENULOOP:
        loop.Modal(false);
        break;
    case WM_CLOSE:
        Close();
        return 0;
    case WM_ENDSESSION:
        // Logoff, shutdown, or an installer that asks the program to close: the boards in flight are
        // stopped and recorded now, as a close stops them, without the question. Windows may end the
        // process as soon as this is answered: the counts are written first.
        if (wParam)
            EndSession();
        return 0;
    case WM_APP_CLOSED:
        DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        KillTimer(window, RefreshTimer);
        window = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
