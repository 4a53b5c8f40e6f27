#include "Win32Host.h"
#include "NativeControls.h"
#include "SessionEnd.h"
#include "Utf8Path.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cwchar>

namespace {

const wchar_t FormClass[] = L"TarnwickForm1";
const wchar_t PanelClass[] = L"TarnwickPanel";
// Bytes arrived on the port (posted by the bridge's receiver thread).
constexpr UINT WM_APP_BYTES = WM_APP + 1;
constexpr DWORD FormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD FormExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT | WS_EX_APPWINDOW;

COLORREF ToColorRef(TColor color) {
    return RGB((color >> 16) & 0xFF, (color >> 8) & 0xFF, color & 0xFF);
}

// "MS Sans Serif" 8 pt at the window's DPI. The Cyrillic character set lets Windows pick a face that
// has the letters where its own "MS Sans Serif" is a Western-only bitmap font.
HFONT WindowFont(UINT dpi, bool bold) {
    LOGFONTW lf{};
    lf.lfHeight = -MulDiv(8, static_cast<int>(dpi), 72);
    lf.lfWeight = bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = RUSSIAN_CHARSET;
    lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
    std::wcscpy(lf.lfFaceName, L"MS Sans Serif");
    return CreateFontIndirectW(&lf);
}

// The up-down arrows of a spin edit, beside its edit box.
constexpr int SpinArrowsWidth = 16;

RECT PlaceOf(const TControl &c) {
    return RECT{c.Left, c.Top, c.Left + c.Width, c.Top + c.Height};
}

} // namespace

std::wstring DialogFilter(const std::string &filter) {
    std::wstring out;
    std::wstring part;
    std::vector<std::wstring> parts;
    for (wchar_t c : Wide(filter)) {
        if (c == L'|') {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    // A description without its pattern is left out: the dialog reads the list in pairs.
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
        out += parts[i] + L'\0';
        out += parts[i + 1] + L'\0';
    }
    if (!out.empty())
        out += L'\0';
    return out;
}

Win32Host::Win32Host(HINSTANCE instance) : instance(instance) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = ObjectWindowProc<Win32Host, &Win32Host::window, &Win32Host::Handle>;
    wc.hInstance = instance;
    wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hIconSm =
        static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = FormClass;
    RegisterClassExW(&wc);
    wc.lpfnWndProc = PanelProc;
    wc.hIcon = wc.hIconSm = nullptr;
    wc.lpszClassName = PanelClass;
    RegisterClassExW(&wc);

    // Made at the origin, so that it has the primary monitor's DPI; Show() puts it in the middle.
    CreateWindowExW(FormExStyle, FormClass, Wide(form.Caption).c_str(), FormStyle, 0, 0, 0, 0, nullptr,
                    nullptr, instance, this);
    dpi = WindowDpi(window);
    font = WindowFont(dpi, false);
    boldFont = WindowFont(dpi, true);
    BindControls();
    Layout(dpi);
    // Fast waits wake when bytes arrive: the port's receiver thread posts it to the window.
    form.ArrivalsWake = form.Bridge().NotifyArrivals([this] { PostMessageW(window, WM_APP_BYTES, 0, 0); });
}

Win32Host::~Win32Host() {
    form.Bridge().NotifyArrivals(nullptr);
    if (window)
        DestroyWindow(window);
    DeleteObject(font);
    DeleteObject(boldFont);
}

HWND Win32Host::Child(const wchar_t *cls, const std::string &text, DWORD style, HWND parent, RECT place) {
    HWND hwnd = CreateWindowExW(0, cls, Wide(text).c_str(), WS_CHILD | style, 0, 0, 0, 0, parent, nullptr,
                                instance, nullptr);
    placed.push_back({hwnd, place, false});
    return hwnd;
}

// A container for controls: Panel2 with its raised edge, or an invisible holder. It hands what its
// controls tell to the window, which knows what they are bound to.
HWND Win32Host::Panel(HWND parent, RECT place, bool raised) {
    HWND hwnd = Child(PanelClass, "", WS_CLIPSIBLINGS | WS_VISIBLE, parent, place);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, raised);
    // Tab goes into the panel's controls, as in a dialog.
    SetWindowLongW(hwnd, GWL_EXSTYLE, GetWindowLongW(hwnd, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
    return hwnd;
}

void Win32Host::BindLabel(TLabel &label, HWND parent, RECT place, DWORD align, bool fitsText) {
    HWND hwnd = Child(WC_STATICW, label.Caption, align | SS_NOPREFIX | SS_NOTIFY, parent, place);
    placed.back().fitsText = fitsText;
    const std::size_t index = placed.size() - 1;
    textColors[hwnd] = &label;
    bound[&label] = hwnd;
    commands[hwnd] = [&label](WORD code) {
        if (code == STN_CLICKED)
            label.Click();
    };
    label.OnChange = [this, hwnd, index, &label] {
        SetText(hwnd, label.Caption);
        EnableWindow(hwnd, label.Enabled);
        if (placed[index].fitsText)
            Fit(placed[index]);
        InvalidateRect(hwnd, nullptr, TRUE);
        SetShown(hwnd, label.Visible);
    };
}

namespace {

// The first control under parent, in the order Tab goes, that is shown, enabled and a tab stop.
HWND FirstTabStop(HWND parent) {
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        if (!IsWindowVisible(child) || !IsWindowEnabled(child))
            continue;
        if (GetWindowLongW(child, GWL_STYLE) & WS_TABSTOP)
            return child;
        if (const HWND inner = FirstTabStop(child))
            return inner;
    }
    return nullptr;
}

} // namespace

void Win32Host::BindButton(TButton &button, HWND parent, RECT place) {
    HWND hwnd = Child(WC_BUTTONW, button.Caption, BS_PUSHBUTTON | WS_TABSTOP, parent, place);
    textColors[hwnd] = &button;
    bound[&button] = hwnd;
    commands[hwnd] = [&button](WORD code) {
        if (code == BN_CLICKED)
            button.Click();
    };
    button.OnChange = [this, hwnd, &button] {
        const bool enabled = IsWindowEnabled(hwnd) != FALSE;
        SetText(hwnd, button.Caption);
        EnableWindow(hwnd, button.Enabled);
        SetShown(hwnd, button.Visible);
        // "Старт" enabled while the window has the focus on nothing that takes input: it gets it. Not while
        // a message box or a dialog is up (the window is then not the active one).
        if (&button == &form.btStart && button.Enabled && !enabled && GetActiveWindow() == window &&
            !TakesInput(GetFocus()))
            FocusNext();
    };
}

// A choice group: a titled box of radio buttons in a holder of its own, entry i being the i-th button.
void Win32Host::BindRadioGroup(TRadioGroup &group, HWND parent) {
    HWND holder = Panel(parent, PlaceOf(group), false);
    bound[&group] = holder;
    Child(WC_BUTTONW, group.Caption, BS_GROUPBOX | WS_VISIBLE, holder, RECT{0, 0, group.Width, group.Height});
    std::vector<HWND> radios;
    for (std::size_t i = 0; i < group.Items.size(); ++i) {
        const int y = TRadioGroup::ItemTop(i);
        HWND radio = Child(WC_BUTTONW, group.Items[i],
                           BS_AUTORADIOBUTTON | WS_VISIBLE | (i == 0 ? WS_GROUP : 0), holder,
                           RECT{TRadioGroup::ItemLeft, y, TRadioGroup::ItemLeft + TRadioGroup::ItemWidth,
                                y + TRadioGroup::ItemHeight});
        commands[radio] = [&group, radio, i](WORD code) {
            if (code == BN_CLICKED && SendMessageW(radio, BM_GETCHECK, 0, 0) == BST_CHECKED)
                group.SetItemIndex(static_cast<int>(i));
        };
        radios.push_back(radio);
    }
    group.OnChange = [holder, radios, &group] {
        for (std::size_t i = 0; i < radios.size(); ++i)
            SendMessageW(radios[i], BM_SETCHECK,
                         static_cast<int>(i) == group.ItemIndex ? BST_CHECKED : BST_UNCHECKED, 0);
        SetShown(holder, group.Visible);
    };
}

void Win32Host::BindControls() {
    TForm1 &f = form;

    // Word-wrapped like an edit control, so that a long path without blanks breaks instead of being cut.
    BindLabel(f.Label1, window, PlaceOf(f.Label1), SS_CENTER | SS_EDITCONTROL, false);
    BindLabel(f.lbConnect, window, PlaceOf(f.lbConnect), SS_CENTER, false);

    HWND panel2 = Panel(window, PlaceOf(f.Panel2), true);
    bound[&f.Panel2] = panel2;
    f.Panel2.OnChange = [panel2, &f] { SetShown(panel2, f.Panel2.Visible); };
    BindButton(f.btStart, panel2, PlaceOf(f.btStart));
    for (TLabel *mark : f.Marks())
        BindLabel(*mark, panel2, PlaceOf(*mark), SS_LEFT, true);

    // One panel, reaching the right edge so that a long answer can be read.
    status = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, window, nullptr,
                             instance, nullptr);
    bound[&f.StatusBar] = status;
    f.StatusBar.OnChange = [this, &f] {
        SendMessageW(status, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(Wide(f.StatusBar.Text).c_str()));
        SetShown(status, f.StatusBar.Visible);
    };

    // Controls the operator never sees: a holder that is never shown, each control bound to its object
    // like the others, so their state is real but out of view.
    HWND offstage = Panel(window, PlaceOf(f.Offstage), false);
    f.Offstage.OnChange = [offstage, &f] { SetShown(offstage, f.Offstage.Visible); };

    HWND panel3 = Panel(offstage, PlaceOf(f.Panel3), false);
    BindLabel(f.lbFile, panel3, PlaceOf(f.lbFile), SS_LEFT, true);
    for (TButton *b : f.HiddenButtons())
        BindButton(*b, offstage, PlaceOf(*b));
    BindLabel(f.lbPrgCnt, offstage, PlaceOf(f.lbPrgCnt), SS_LEFT, true);

    HWND shape = Child(WC_STATICW, "", SS_OWNERDRAW, offstage, PlaceOf(f.Shape1));
    bound[&f.Shape1] = shape;
    shapes[shape] = &f.Shape1;
    f.Shape1.OnChange = [shape, &f] {
        InvalidateRect(shape, nullptr, TRUE);
        SetShown(shape, f.Shape1.Visible);
    };

    // The spin edit's place holds its edit box and, at the right, its arrows.
    RECT editPlace = PlaceOf(f.SECnt), arrowsPlace = editPlace;
    editPlace.right = arrowsPlace.left = editPlace.right - SpinArrowsWidth;
    HWND spinEdit = Child(WC_EDITW, std::to_string(f.SECnt.Value), ES_NUMBER | WS_BORDER | WS_TABSTOP,
                          offstage, editPlace);
    HWND spin = Child(UPDOWN_CLASSW, "", UDS_ALIGNRIGHT | UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS,
                      offstage, arrowsPlace);
    SendMessageW(spin, UDM_SETBUDDY, reinterpret_cast<WPARAM>(spinEdit), 0);
    bound[&f.SECnt] = spinEdit;
    SendMessageW(spin, UDM_SETRANGE32, static_cast<WPARAM>(f.SECnt.MinValue), f.SECnt.MaxValue);
    commands[spinEdit] = [spinEdit, &f](WORD code) {
        if (code == EN_CHANGE) {
            const std::wstring text = WindowText(spinEdit);
            if (!text.empty())
                f.SECnt.SetValue(static_cast<int>(std::wcstol(text.c_str(), nullptr, 10)));
        }
    };
    f.SECnt.OnChange = [spinEdit, spin, &f] {
        SetText(spinEdit, std::to_string(f.SECnt.Value));
        SendMessageW(spin, UDM_SETPOS32, 0, f.SECnt.Value);
        SetShown(spinEdit, f.SECnt.Visible);
    };

    HWND pbar = Child(PROGRESS_CLASSW, "", 0, offstage, PlaceOf(f.PBar));
    bound[&f.PBar] = pbar;
    SendMessageW(pbar, PBM_SETRANGE32, static_cast<WPARAM>(f.PBar.Min), f.PBar.Max);
    f.PBar.OnChange = [pbar, &f] {
        SendMessageW(pbar, PBM_SETPOS, static_cast<WPARAM>(f.PBar.Position), 0);
        SetShown(pbar, f.PBar.Visible);
    };

    for (TRadioGroup *g : f.RadioGroups())
        BindRadioGroup(*g, offstage);

    HWND groupBox2 = Panel(offstage, PlaceOf(f.GroupBox2), false);
    Child(WC_BUTTONW, f.GroupBox2.Caption, BS_GROUPBOX | WS_VISIBLE, groupBox2,
          RECT{0, 0, f.GroupBox2.Width, f.GroupBox2.Height});
    std::vector<HWND> radios;
    for (TRadioButton *radio : f.RadioButtons())
        radios.push_back(Child(WC_BUTTONW, radio->Caption,
                               BS_AUTORADIOBUTTON | (radios.empty() ? WS_GROUP : 0), groupBox2,
                               PlaceOf(*radio)));
    for (std::size_t i = 0; i < radios.size(); ++i) {
        HWND h = radios[i];
        TRadioButton *r = f.RadioButtons()[i];
        bound[r] = h;
        // A pick unchecks the other buttons without a word to them: all are read back.
        commands[h] = [radios, &f](WORD code) {
            if (code == BN_CLICKED)
                for (std::size_t k = 0; k < radios.size(); ++k)
                    f.RadioButtons()[k]->SetChecked(SendMessageW(radios[k], BM_GETCHECK, 0, 0) ==
                                                    BST_CHECKED);
        };
        r->OnChange = [h, r] {
            SendMessageW(h, BM_SETCHECK, r->Checked ? BST_CHECKED : BST_UNCHECKED, 0);
            SetShown(h, r->Visible);
        };
    }

    HWND panel4 = Panel(offstage, PlaceOf(f.Panel4), false);
    BindLabel(f.Label2, panel4, PlaceOf(f.Label2), SS_LEFT, true);
    std::string memo;
    for (const std::string &line : f.Memo1.Lines)
        memo += (memo.empty() ? "" : "\r\n") + line;
    Child(WC_EDITW, memo, ES_MULTILINE | ES_READONLY | WS_VSCROLL | WS_BORDER | WS_VISIBLE, panel4,
          PlaceOf(f.Memo1));

    // Everything shows its object's state from the start.
    for (TControl *c : f.Controls())
        if (c->OnChange)
            c->OnChange();
}

void Win32Host::Fit(const Placed &p) {
    const std::wstring text = WindowText(p.hwnd);
    HDC dc = GetDC(p.hwnd);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(p.hwnd, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(p.hwnd, dc);
    // A smoothed TrueType face may draw its last glyph a pixel or two past the advance it reports.
    SetWindowPos(p.hwnd, nullptr, Scale(p.place.left), Scale(p.place.top), size.cx + Scale(3), tm.tmHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// Places and sizes everything for a DPI: the 96-dpi places of the objects scaled, the font made anew.
void Win32Host::Layout(UINT newDpi) {
    dpi = newDpi;
    HFONT oldFont = font, oldBold = boldFont;
    font = WindowFont(dpi, false);
    boldFont = WindowFont(dpi, true);
    EnumChildWindows(
        window,
        [](HWND child, LPARAM self) WINAPI -> BOOL {
            auto *host = reinterpret_cast<Win32Host *>(self);
            const bool bold = child == host->ControlOf(&host->form.lbConnect);
            SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(bold ? host->boldFont : host->font),
                         FALSE);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(this));
    if (oldFont != font)
        DeleteObject(oldFont);
    if (oldBold != boldFont)
        DeleteObject(oldBold);

    for (const Placed &p : placed) {
        if (p.fitsText)
            Fit(p);
        else
            SetWindowPos(p.hwnd, nullptr, Scale(p.place.left), Scale(p.place.top),
                         Scale(p.place.right - p.place.left), Scale(p.place.bottom - p.place.top),
                         SWP_NOZORDER | SWP_NOACTIVATE);
    }

    RECT outer{0, 0, Scale(TForm1::ClientWidth), Scale(TForm1::ClientHeight)};
    AdjustForDpi(outer, FormStyle, FormExStyle, dpi);
    SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    int right = -1;
    SendMessageW(status, SB_SETPARTS, 1, reinterpret_cast<LPARAM>(&right));
    SendMessageW(status, WM_SIZE, 0, 0);
    InvalidateRect(window, nullptr, TRUE);
}

void Win32Host::Show() {
    // The saved position is read but the window always opens in the middle of the screen.
    RECT r{};
    GetWindowRect(window, &r);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT &screen = mi.rcMonitor;
    SetWindowPos(window, nullptr, screen.left + (screen.right - screen.left - (r.right - r.left)) / 2,
                 screen.top + (screen.bottom - screen.top - (r.bottom - r.top)) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    FocusNext();
}

int Win32Host::Run() {
    // Tab and the keyboard move between controls as in a dialog.
    return loop.Run(window);
}

void Win32Host::ShowMessage(const std::string &text) {
    // Timers keep ticking inside the box's own message loop, as the sequence expects.
    loop.Modal(true);
    MessageBoxW(window, Wide(text).c_str(), Wide(form.Caption).c_str(), MB_OK);
    loop.Modal(false);
    FocusNext();
}

void Win32Host::FocusNext() {
    // Inside another box's loop (one message box closed while another is still up) the window is disabled:
    // the focus stays with that box.
    if (!window || !IsWindowVisible(window) || !IsWindowEnabled(window))
        return;
    const HWND start = ControlOf(&form.btStart);
    if (start && IsWindowEnabled(start) && IsWindowVisible(start)) {
        SetFocus(start);
        return;
    }
    if (TakesInput(GetFocus()))
        return;
    if (const HWND first = FirstTabStop(window))
        SetFocus(first);
}

bool Win32Host::TakesInput(HWND control) const {
    return control && IsChild(window, control) && IsWindowEnabled(control) && IsWindowVisible(control);
}

std::optional<std::string> Win32Host::ExecuteOpenDialog(const TOpenDialog &dialog) {
    const std::wstring filter = DialogFilter(dialog.Filter);
    const std::wstring initialDir = Wide(dialog.InitialDir);
    const std::wstring defaultExt = Wide(dialog.DefaultExt);
    std::vector<wchar_t> file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = window;
    ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = initialDir.empty() ? nullptr : initialDir.c_str();
    ofn.lpstrDefExt = defaultExt.empty() ? nullptr : defaultExt.c_str();
    // A typed name that does not exist is returned as it is; the load then ignores it.
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    loop.Modal(true);
    const bool chosen = GetOpenFileNameW(&ofn) != FALSE;
    loop.Modal(false);
    FocusNext();
    if (!chosen)
        return std::nullopt;
    return Utf8(file.data());
}

void Win32Host::Terminate() {
    std::fflush(nullptr);
    ExitProcess(1);
}

std::uint32_t Win32Host::GetTickCount() {
    return ::GetTickCount();
}

std::string Win32Host::CurrentDir() {
    return WorkingFolder();
}

void Win32Host::DragAcceptFiles(bool accept) {
    ::DragAcceptFiles(window, accept);
}

void Win32Host::DrawShape(const DRAWITEMSTRUCT &item) {
    const TShape &shape = *shapes[item.hwndItem];
    HBRUSH brush = CreateSolidBrush(ToColorRef(shape.BrushColor));
    FillRect(item.hDC, &item.rcItem, GetSysColorBrush(COLOR_BTNFACE));
    HGDIOBJ oldBrush = SelectObject(item.hDC, brush);
    HGDIOBJ oldPen = SelectObject(item.hDC, GetStockObject(BLACK_PEN));
    const RECT &r = item.rcItem;
    const int side = std::min(r.right - r.left, r.bottom - r.top);
    Ellipse(item.hDC, r.left, r.top, r.left + side, r.top + side);
    SelectObject(item.hDC, oldPen);
    SelectObject(item.hDC, oldBrush);
    DeleteObject(brush);
}

void Win32Host::Close() {
    if (closing)
        return;
    RECT r{};
    GetWindowRect(window, &r);
    form.Close(r.left, r.top);
    // Another program holds the settings' lock: the window goes as ever, and stays (hidden, its timers
    // running) until the settings are written or given up.
    if (form.SettingsWaiting()) {
        closing = true;
        ShowWindow(window, SW_HIDE);
        form.OnSettingsDone = [this] { DestroyWindow(window); };
        return;
    }
    DestroyWindow(window);
}

void Win32Host::EndSession() {
    if (!window)
        return;
    Close();
    // The update is over for good: no step of it may show a message box while Windows waits.
    form.HaltTimers();
    if (!window || !form.Owes())
        return;
    {
        ShutdownBlock block(window, L"Tarnwick записывает настройки и счётчик программирований");
        // The queue's timers go on through the loop's waker while this loop runs.
        loop.Modal(true);
        const bool written = RunMessagesWhile([this] { return form.Owes(); }, SessionEndWaitMs);
        loop.Modal(false);
        if (written)
            return;
    }
    // Said before the give-up, which ends the window.
    const int lost = form.UncountedImages();
    if (lost > 0) {
        const std::string text = UncountedText(lost, form.IniPath);
        form.StatusBar.SetText(text);
        Diagnostic("tarnwick: " + text);
    }
    form.GiveUpSettings();
}

LRESULT CALLBACK Win32Host::PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
    case WM_DRAWITEM:
        return SendMessageW(GetAncestor(hwnd, GA_ROOT), msg, wParam, lParam);
    case WM_PAINT:
        if (GetWindowLongPtrW(hwnd, GWLP_USERDATA)) {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT r{};
            GetClientRect(hwnd, &r);
            DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
            EndPaint(hwnd, &ps);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

LRESULT Win32Host::Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    loop.Sees(msg);
    switch (msg) {
    case WM_COMMAND:
        if (lParam) {
            auto it = commands.find(reinterpret_cast<HWND>(lParam));
            if (it != commands.end())
                it->second(HIWORD(wParam));
        }
        return 0;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        auto it = textColors.find(reinterpret_cast<HWND>(lParam));
        SetTextColor(dc,
                     it != textColors.end() ? ToColorRef(it->second->FontColor) : GetSysColor(COLOR_BTNTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DRAWITEM: {
        const auto &item = *reinterpret_cast<const DRAWITEMSTRUCT *>(lParam);
        if (shapes.count(item.hwndItem)) {
            DrawShape(item);
            return TRUE;
        }
        break;
    }
    case WM_APP_BYTES:
        form.BytesArrived();
        return 0;
    case WM_DROPFILES: {
        auto drop = reinterpret_cast<HDROP>(wParam);
        std::vector<std::string> paths;
        if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
            // Only the first file of a drop counts.
            std::wstring path(DragQueryFileW(drop, 0, nullptr, 0) + 1, L'\0');
            path.resize(DragQueryFileW(drop, 0, path.data(), static_cast<UINT>(path.size())));
            paths.push_back(Utf8(path));
        }
        DragFinish(drop);
        form.WMDropFiles(paths);
        return 0;
    }
    case WM_DPICHANGED: {
        const RECT &suggested = *reinterpret_cast<const RECT *>(lParam);
        Layout(HIWORD(wParam));
        SetWindowPos(window, nullptr, suggested.left, suggested.top, 0, 0,
                     SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_CLOSE:
        Close();
        return 0;
    case WM_QUERYENDSESSION:
        return TRUE;
    case WM_ENDSESSION:
        // Logoff, shutdown, or an installer that asks the program to close. Windows may end the process
        // as soon as this is answered.
        if (wParam)
            EndSession();
        return 0;
    case WM_DESTROY:
        window = nullptr;
        PostQuitMessage(0);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
