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
// The panel's close has ended: the window goes on its own turn.
constexpr UINT WM_APP_CLOSED = WM_APP + 10;
constexpr UINT WM_APP_TILES = WM_APP + 11;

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

// Places in 96-dpi pixels. "Старт" is the largest control.
constexpr int Margin = 12, TileWidth = 300, Gap = 8;
// The firmware line has three lines: a refused file's reason (two digests whole) takes them.
constexpr int FirmwareHeight = 60, ButtonsTop = FirmwareHeight + 12, ButtonHeight = 30, StartWidth = 200,
              StartHeight = 46;
constexpr int TilesTop = ButtonsTop + StartHeight + 10, FooterHeight = 100, NarrowestWidth = 720;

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

// Why it failed and what to do; after failures in a row, what to look at first.
std::string HelpOf(const StationTile &t) {
    if (t.advice.empty())
        return t.help;
    return t.help.empty() ? t.advice : t.advice + ". " + t.help;
}

void SetEnabled(HWND hwnd, bool enabled) {
    if ((IsWindowEnabled(hwnd) != FALSE) != enabled)
        EnableWindow(hwnd, enabled);
}

// A check set as it is already still redraws the button, and under Wine at once: only a change is sent.
void SetChecked(HWND hwnd, bool checked) {
    if ((SendMessageW(hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED) != checked)
        SendMessageW(hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

// The upper part of a tile: its name, port, serial, shape, words and why.
bool SameHead(const StationTile &a, const StationTile &b) {
    return a.name == b.name && a.port == b.port && a.serial == b.serial && a.state == b.state &&
           a.symbol == b.symbol && a.words == b.words && a.tally == b.tally && a.advice == b.advice &&
           a.help == b.help && a.detail == b.detail;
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
    case TileState::CannotOpen:
        return {RGB(150, 50, 0), RGB(252, 236, 224)};
    }
    return {RGB(0, 0, 0), RGB(255, 255, 255)};
}

// The state's shape in a square: ○ waiting, ● present, ▶ running, ✔ passed, ✖ failed, ■ interrupted,
// ⊘ the port would not open.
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
    case TileState::CannotOpen: {
        // A circle struck through: the port cannot be opened.
        SelectObject(dc, GetStockObject(NULL_BRUSH));
        Ellipse(dc, l + thick, t + thick, r - thick, b - thick);
        const POINT a[] = {{l + w / 5, b - h / 5}, {r - w / 5, t + h / 5}};
        Polyline(dc, a, 2);
        break;
    }
    }
    SelectObject(dc, oldPen);
    SelectObject(dc, oldBrush);
    DeleteObject(pen);
    DeleteObject(brush);
}

// What a tile says, line by line: its window text, for a screen reader and for whoever reads the window.
std::string TileText(const StationTile &t) {
    return t.name + "\n" + t.port + "\n" + t.serial + "\n" + t.symbol + " " + t.words + "\n" +
           std::to_string(t.progress) + " %\n" + std::to_string(t.marks) + "/5\n" + t.time + "\n" +
           HelpOf(t) + "\n" + t.detail;
}

int LineHeight(HDC dc, HFONT font) {
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    return tm.tmHeight + tm.tmExternalLeading;
}

int TextWidth(HDC dc, const std::wstring &text) {
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    return size.cx;
}

// Wrapped text in its place of lines. What does not fit ends in "…" after its last whole word; the
// whole text is in the tile's tooltip.
void DrawWrapped(HDC dc, const std::wstring &text, RECT place, UINT flags = 0) {
    const UINT wrap = DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL | flags;
    const auto fits = [&](const std::wstring &t) {
        RECT need{place.left, place.top, place.right, place.top};
        DrawTextW(dc, t.c_str(), -1, &need, wrap | DT_CALCRECT);
        return need.bottom <= place.bottom && need.right <= place.right;
    };
    std::wstring shown = text;
    if (!fits(shown)) {
        std::wstring cut = text;
        while (true) {
            const std::size_t space = cut.find_last_of(L' ');
            if (space == std::wstring::npos || space == 0)
                break;
            cut.erase(space);
            shown = cut + L" \u2026";
            if (fits(shown))
                break;
        }
    }
    DrawTextW(dc, shown.c_str(), -1, &place, wrap);
}

// A line shortened from its start where it is too long: a port's name ends with what tells the sockets
// apart.
std::wstring FromStart(HDC dc, const std::wstring &text, int width) {
    if (TextWidth(dc, text) <= width)
        return text;
    std::wstring tail = text;
    while (!tail.empty() && TextWidth(dc, L"\u2026" + tail) > width)
        tail.erase(0, 1);
    return tail.empty() ? std::wstring() : L"\u2026" + tail;
}

} // namespace

StationWindow::StationWindow(HINSTANCE instance_, StationPanel &panel_, Win32TaskLoop &loop_)
    : instance(instance_), panel(panel_), loop(loop_) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ObjectWindowProc<StationWindow, &StationWindow::window, &StationWindow::Handle>;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = ClassName;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = AreaProc;
    wc.hIcon = wc.hIconSm = nullptr;
    wc.lpszClassName = AreaClassName;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = TileProc;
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
    SendMessageW(start, WM_SETFONT, reinterpret_cast<WPARAM>(startFont), FALSE);
    area = CreateWindowExW(WS_EX_CONTROLPARENT, AreaClassName, L"",
                           WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN | WS_VSCROLL, 0, 0, 0, 0, window, nullptr,
                           instance, this);
    tips = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                           CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window, nullptr,
                           instance, nullptr);
    SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, Scale(480));
    SendMessageW(tips, TTM_SETDELAYTIME, TTDT_AUTOPOP, 30000);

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
    for (HFONT f : {font, bold, big, small, result, tiny, startFont})
        DeleteObject(f);
}

HWND StationWindow::Control(const wchar_t *cls, DWORD style, int id) {
    HWND hwnd = CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, window,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(id == IdCounts ? big : font), FALSE);
    return hwnd;
}

void StationWindow::MakeFonts() {
    for (HFONT f : {font, bold, big, small, result, tiny, startFont})
        if (f)
            DeleteObject(f);
    font = MakeFont(dpi, 10, false);
    bold = MakeFont(dpi, 10, true);
    big = MakeFont(dpi, 13, true);
    small = MakeFont(dpi, 9, false);
    result = MakeFont(dpi, 16, true);
    tiny = MakeFont(dpi, 8, false);
    startFont = MakeFont(dpi, 16, true);
    MeasureTile();
}

// A tile's rows from its fonts: the name beside the slot's two counts, the port, three lines of the
// result's words, three of why and what to do, two of the program's own words, and the band of marks,
// share and time.
void StationWindow::MeasureTile() {
    HDC dc = GetDC(window);
    const int smallLine = LineHeight(dc, small);
    const int pad = Scale(6);
    rows.name = pad;
    rows.port = rows.name + std::max(LineHeight(dc, big), 2 * smallLine) + Scale(2);
    rows.words = rows.port + smallLine + Scale(4);
    rows.help = rows.words + 3 * LineHeight(dc, result) + Scale(2);
    rows.detail = rows.help + 3 * LineHeight(dc, font) + Scale(2);
    rows.band = rows.detail + 2 * LineHeight(dc, tiny) + Scale(4);
    rows.height = rows.band + std::max(Scale(18), smallLine) + pad;
    ReleaseDC(window, dc);
}

// Places everything for the number of tiles: up to four in a row (more where the screen is wide and too
// low for their rows, fewer where it is narrow), the window as large as they need within the screen's
// work area; rows beyond it scroll.
void StationWindow::Layout(bool resize) {
    const int n = static_cast<int>(tiles.size());
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT &work = mi.rcWork;
    RECT frame{0, 0, 0, 0};
    AdjustForDpi(frame, WindowStyle, WindowExStyle, dpi);
    const int roomWidth = (work.right - work.left) - (frame.right - frame.left);
    const int roomHeight = (work.bottom - work.top) - (frame.bottom - frame.top);
    const int tileWidth = Scale(TileWidth), gap = Scale(Gap), step = rows.height + gap;
    const int bar = MetricForDpi(SM_CXVSCROLL, dpi);
    // Below the tiles: a gap, then the counts, the hint and the trouble line.
    const int header = Scale(TilesTop), footer = Scale(8) + Scale(FooterHeight);
    const int widest = std::max(1, (roomWidth - 2 * Scale(Margin) + gap) / (tileWidth + gap));
    const int rowsFit = std::max(1, (roomHeight - header - footer) / step);
    columns = std::clamp(n, 2, 4);
    if ((n + columns - 1) / columns > rowsFit)
        columns = std::clamp((n + rowsFit - 1) / rowsFit, columns, std::max(columns, widest));
    columns = std::max(1, std::min(columns, widest));
    int areaHeight = 0;
    bool scrolls = false;
    for (;;) {
        const int lines = std::max(1, (n + columns - 1) / columns);
        contentHeight = lines * step - gap;
        areaHeight = std::max(step - gap, std::min(contentHeight, roomHeight - header - footer));
        scrolls = contentHeight > areaHeight;
        // The scroll bar takes a column's room where the row is as wide as the screen.
        if (!scrolls || columns == 1 ||
            2 * Scale(Margin) + columns * (tileWidth + gap) - gap + bar <= roomWidth)
            break;
        --columns;
    }
    const int width =
        std::min(roomWidth, std::max(Scale(NarrowestWidth), 2 * Scale(Margin) + columns * tileWidth +
                                                                (columns - 1) * gap + (scrolls ? bar : 0)));
    const auto place = [](HWND hwnd, int x, int y, int w, int h) {
        SetWindowPos(hwnd, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    };
    const int m = Scale(Margin);
    place(firmwareLine, m, Scale(8), width - 2 * m, Scale(FirmwareHeight));
    const int buttons = Scale(ButtonsTop) + (Scale(StartHeight) - Scale(ButtonHeight)) / 2;
    place(choose, m, buttons, Scale(190), Scale(ButtonHeight));
    place(allAtOnce, m + Scale(202), buttons, Scale(120), Scale(ButtonHeight));
    place(continuous, m + Scale(326), buttons, Scale(140), Scale(ButtonHeight));
    place(lockLine, m, buttons, width - 3 * m - Scale(StartWidth), Scale(ButtonHeight));
    place(start, width - m - Scale(StartWidth), Scale(ButtonsTop), Scale(StartWidth), Scale(StartHeight));
    // The scroll bar, where there is one, right beside the tiles.
    place(area, m, header,
          std::min(width - 2 * m, columns * tileWidth + (columns - 1) * gap + (scrolls ? bar : 0)),
          areaHeight);
    scrollTop = std::clamp(scrollTop, 0, std::max(0, contentHeight - areaHeight));
    PlaceTiles();
    const int below = header + areaHeight + Scale(8);
    place(counts, m, below, width - 2 * m, Scale(28));
    place(hint, m, below + Scale(30), width - 2 * m, Scale(22));
    // Two lines: what the station owes may take them.
    place(trouble, m, below + Scale(54), width - 2 * m, Scale(40));
    if (resize) {
        RECT outer{0, 0, width, below + Scale(FooterHeight)};
        AdjustForDpi(outer, WindowStyle, WindowExStyle, dpi);
        const int w = outer.right - outer.left, h = outer.bottom - outer.top;
        // Kept inside the work area, where it grew.
        RECT at{};
        GetWindowRect(window, &at);
        const int x = std::clamp(static_cast<int>(at.left), static_cast<int>(work.left),
                                 std::max(static_cast<int>(work.left), static_cast<int>(work.right) - w));
        const int y = std::clamp(static_cast<int>(at.top), static_cast<int>(work.top),
                                 std::max(static_cast<int>(work.top), static_cast<int>(work.bottom) - h));
        SetWindowPos(window, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
    }
    InvalidateRect(window, nullptr, TRUE);
}

void StationWindow::PlaceTiles() {
    RECT client{};
    GetClientRect(area, &client);
    const int tileWidth = Scale(TileWidth), gap = Scale(Gap), step = rows.height + gap;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const int at = static_cast<int>(i);
        SetWindowPos(tiles[i].hwnd, nullptr, (at % columns) * (tileWidth + gap),
                     (at / columns) * step - scrollTop, tileWidth, rows.height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMax = std::max(0, contentHeight - 1);
    si.nPage = static_cast<UINT>(client.bottom);
    si.nPos = scrollTop;
    SetScrollInfo(area, SB_VERT, &si, TRUE);
}

void StationWindow::Scroll(int to) {
    RECT client{};
    GetClientRect(area, &client);
    to = std::clamp(to, 0, std::max(0, contentHeight - static_cast<int>(client.bottom)));
    if (to == scrollTop)
        return;
    scrollTop = to;
    PlaceTiles();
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

bool StationWindow::DrawTiles() {
    const std::vector<StationTile> &now = toDraw;
    bool more = false;
    while (tiles.size() < now.size()) {
        Tile tile;
        tile.hwnd = CreateWindowExW(0, TileClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, area, nullptr,
                                    instance, this);
        // The tile's whole cause under the mouse, asked for when shown.
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = window;
        tool.uId = reinterpret_cast<UINT_PTR>(tile.hwnd);
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        tiles.push_back(tile);
        more = true;
    }
    // Tiles just made are all drawn at once, before they are first shown.
    const std::size_t limit = more ? now.size() : TilesPerTurn;
    bool left = false;
    std::size_t drawn = 0;
    for (std::size_t k = 0; k < now.size(); ++k) {
        const std::size_t i = (nextTile + k) % now.size();
        Tile &tile = tiles[i];
        if (tile.drawn && tile.shown == now[i])
            continue;
        if (drawn == limit) {
            nextTile = i;
            left = true;
            break;
        }
        ++drawn;
        // While a board is written only its progress, marks and time change: only that band is drawn
        // again, which keeps the painting (costly under Wine) small beside the boards' page windows.
        RECT band{};
        GetClientRect(tile.hwnd, &band);
        const bool whole = !tile.drawn || !SameHead(tile.shown, now[i]);
        band.top = whole ? 0 : rows.band;
        tile.shown = now[i];
        tile.drawn = true;
        SetText(tile.hwnd, TileText(tile.shown));
        InvalidateRect(tile.hwnd, &band, FALSE);
    }
    if (more)
        Layout(true);
    return left;
}

void StationWindow::Refresh() {
    toDraw = panel.Tiles();
    if (DrawTiles() && !tilesPosted)
        tilesPosted = PostMessageW(window, WM_APP_TILES, 0, 0);

    const StationSetup &setup = panel.Setup();
    SetText(firmwareLine, "Прошивка: " + panel.Firmware().Summary());
    SetShown(choose, !setup.locked);
    SetShown(allAtOnce, !setup.locked);
    SetShown(continuous, !setup.locked);
    SetEnabled(choose, panel.CanChooseFirmware());
    SetEnabled(allAtOnce, panel.CanChangeWay());
    SetEnabled(continuous, panel.CanChangeWay());
    SetChecked(allAtOnce, !panel.Continuous());
    SetChecked(continuous, panel.Continuous());
    // "Старт" greyed during a round gives the keyboard to the next control; it takes it back for the next
    // round, unless the operator has moved it meanwhile, so that Enter after a round presses it again and
    // not the file's button.
    const bool canStart = panel.CanStart();
    if (!canStart && IsWindowEnabled(start) && GetFocus() == start)
        startLostFocus = true;
    SetEnabled(start, canStart);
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
        if (startLostFocus)
            focusPutOn = GetFocus();
    }
    if (canStart && startLostFocus) {
        startLostFocus = false;
        if (!closed && GetActiveWindow() == window && GetFocus() == focusPutOn)
            SetFocus(start);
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
    const int w = client.right, left = Scale(10), right = w - Scale(10);
    HGDIOBJ old = SelectObject(dc, small);

    // The slot's own counts, two short lines at the right of its name.
    SetTextColor(dc, RGB(60, 60, 60));
    std::wstring tally = Wide(t.tally);
    if (const std::size_t two = tally.find(L"  "); two != std::wstring::npos)
        tally.replace(two, 2, L"\n");
    RECT r{left, rows.name, right, rows.port};
    RECT need = r;
    DrawTextW(dc, tally.c_str(), -1, &need, DT_RIGHT | DT_NOPREFIX | DT_CALCRECT);
    const int tallyWidth = tally.empty() ? 0 : need.right - need.left;
    DrawTextW(dc, tally.c_str(), -1, &r, DT_RIGHT | DT_NOPREFIX);
    SelectObject(dc, big);
    SetTextColor(dc, RGB(0, 0, 0));
    r = RECT{left, rows.name, right - (tallyWidth ? tallyWidth + Scale(8) : 0), rows.port};
    const std::wstring name = Wide(t.name);
    DrawTextW(dc, name.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX);

    // The port, shortened from its start, and the bridge's serial number.
    SelectObject(dc, small);
    SetTextColor(dc, RGB(60, 60, 60));
    const std::wstring serial = t.serial.empty() ? L"" : Wide("S/N " + t.serial);
    r = RECT{left, rows.port, right, rows.words};
    DrawTextW(dc, serial.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX);
    r.right -= serial.empty() ? 0 : TextWidth(dc, serial) + Scale(8);
    const std::wstring port = FromStart(dc, Wide(t.port), r.right - r.left);
    DrawTextW(dc, port.c_str(), -1, &r, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX);

    // The state's shape and the result in words large enough to read from a step away.
    const int shape = Scale(24);
    DrawShape(dc, t.state, RECT{left, rows.words + Scale(2), left + shape, rows.words + Scale(2) + shape},
              c.ink, std::max(2, Scale(3)));
    SelectObject(dc, result);
    SetTextColor(dc, c.ink);
    DrawWrapped(dc, Wide(t.words), RECT{left + shape + Scale(8), rows.words, right, rows.help});
    // Why, and what to do; then the program's own words, smaller.
    SelectObject(dc, font);
    SetTextColor(dc, RGB(0, 0, 0));
    DrawWrapped(dc, Wide(HelpOf(t)), RECT{left, rows.help, right, rows.detail});
    SelectObject(dc, tiny);
    SetTextColor(dc, RGB(80, 80, 80));
    DrawWrapped(dc, Wide(t.detail), RECT{left, rows.detail, right, rows.band});

    // The five step marks, numbered, filled as they are reached; the true share of the pages answered;
    // the time.
    const int markTop = rows.band + Scale(2), mark = Scale(16);
    SelectObject(dc, small);
    for (int i = 0; i < 5; ++i) {
        RECT box{left + i * Scale(20), markTop, left + i * Scale(20) + mark, markTop + mark};
        const bool reached = i < t.marks;
        if (reached)
            FillRect(dc, &box, ink);
        else
            FrameRect(dc, &box, ink);
        SetTextColor(dc, reached ? RGB(255, 255, 255) : c.ink);
        const wchar_t digit[2] = {static_cast<wchar_t>(L'1' + i), 0};
        DrawTextW(dc, digit, 1, &box, DT_CENTER | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    }
    SetTextColor(dc, RGB(0, 0, 0));
    const std::wstring time = Wide(t.time);
    const int timeWidth = std::max(TextWidth(dc, L"888,8 с"), TextWidth(dc, time));
    r = RECT{right - timeWidth, rows.band, right, rows.band + Scale(20)};
    DrawTextW(dc, time.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    const std::wstring percent = std::to_wstring(t.progress) + L" %";
    const int percentWidth = TextWidth(dc, L"100 %");
    r = RECT{right - timeWidth - Scale(8) - percentWidth, rows.band, right - timeWidth - Scale(8),
             rows.band + Scale(20)};
    DrawTextW(dc, percent.c_str(), -1, &r, DT_RIGHT | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
    RECT barBox{left + 5 * Scale(20) + Scale(4), markTop + Scale(3), r.left - Scale(6),
                markTop + mark - Scale(3)};
    if (barBox.right > barBox.left) {
        FrameRect(dc, &barBox, ink);
        RECT fill{barBox.left + 1, barBox.top + 1,
                  barBox.left + 1 + (barBox.right - barBox.left - 2) * std::clamp(t.progress, 0, 100) / 100,
                  barBox.bottom - 1};
        if (fill.right > fill.left)
            FillRect(dc, &fill, ink);
    }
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

LRESULT CALLBACK StationWindow::AreaProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE)
        SetWindowLongPtrW(
            hwnd, GWLP_USERDATA,
            reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams));
    auto *self = reinterpret_cast<StationWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == WM_VSCROLL) {
        SCROLLINFO si{};
        si.cbSize = sizeof si;
        si.fMask = SIF_ALL;
        GetScrollInfo(hwnd, SB_VERT, &si);
        const int line = std::max(1, self->rows.height / 4), page = static_cast<int>(si.nPage);
        switch (LOWORD(wParam)) {
        case SB_LINEUP:
            self->Scroll(self->scrollTop - line);
            break;
        case SB_LINEDOWN:
            self->Scroll(self->scrollTop + line);
            break;
        case SB_PAGEUP:
            self->Scroll(self->scrollTop - page);
            break;
        case SB_PAGEDOWN:
            self->Scroll(self->scrollTop + page);
            break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION:
            self->Scroll(si.nTrackPos);
            break;
        case SB_TOP:
            self->Scroll(0);
            break;
        case SB_BOTTOM:
            self->Scroll(self->contentHeight);
            break;
        default:
            break;
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT StationWindow::Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    loop.Sees(msg);
    switch (msg) {
    case WM_COMMAND:
        if (HIWORD(wParam) == BN_CLICKED)
            Command(LOWORD(wParam));
        return 0;
    case WM_NOTIFY: {
        const auto *head = reinterpret_cast<const NMHDR *>(lParam);
        if (head->hwndFrom == tips && head->code == TTN_GETDISPINFOW) {
            auto *info = reinterpret_cast<NMTTDISPINFOW *>(lParam);
            tipText.clear();
            // Everything the tile says in words, whole: what its lines may have had to cut.
            for (const Tile &tile : tiles)
                if (reinterpret_cast<UINT_PTR>(tile.hwnd) == head->idFrom) {
                    const StationTile &t = tile.shown;
                    std::string text = t.name + " · " + t.port + "\n" + t.words;
                    for (const std::string &more : {HelpOf(t), t.detail})
                        if (!more.empty())
                            text += "\n\n" + more;
                    tipText = Wide(text);
                }
            info->lpszText = tipText.data();
            return 0;
        }
        break;
    }
    case WM_MOUSEWHEEL:
        // The tiles scroll wherever the mouse is in the window.
        Scroll(scrollTop - GET_WHEEL_DELTA_WPARAM(wParam) * std::max(1, rows.height / 2) / WHEEL_DELTA);
        return 0;
    case WM_SETTINGCHANGE:
        // The taskbar moved or grew: the window fits the work area left.
        if (wParam == SPI_SETWORKAREA)
            Layout(true);
        break;
    case WM_DISPLAYCHANGE:
        Layout(true);
        break;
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
        for (HWND control : {firmwareLine, choose, allAtOnce, continuous, lockLine, hint, trouble})
            SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        SendMessageW(counts, WM_SETFONT, reinterpret_cast<WPARAM>(big), FALSE);
        SendMessageW(start, WM_SETFONT, reinterpret_cast<WPARAM>(startFont), FALSE);
        SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, Scale(480));
        // On the monitor it moved to first: the layout fits that one's work area.
        SetWindowPos(window, nullptr, suggested.left, suggested.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        Layout(true);
        for (Tile &tile : tiles)
            tile.drawn = false;
        Refresh();
        return 0;
    }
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
    case WM_APP_TILES:
        tilesPosted = false;
        if (DrawTiles())
            tilesPosted = PostMessageW(window, WM_APP_TILES, 0, 0);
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
