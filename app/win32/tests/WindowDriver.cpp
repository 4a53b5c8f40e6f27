// Plays the operator of tarnwick.exe from outside, in the same Wine prefix: finds the window by its
// caption, checks its frame and the places of its controls, answers its message boxes, types the firmware
// path into the open-file dialog, presses "Старт", and waits for "Процесс завершен". Takes a screenshot
// of the window at the first message box and at the end, then closes the window as the operator would.
//
// usage: window-driver FIRMWARE START.png DONE.png
// Exit code 0 when everything went as an operator expects; the reason on standard output otherwise.
#include <windows.h>
#include <shellapi.h>
#include <wincodec.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace {

// These texts are compared whole with what the program shows, so a change of wording there, even
// of a space, has to be made here too. The caption serves twice: to find the window and to check
// the title of each message box.
const wchar_t Caption[] = L"BootLoader ATmega128";
const wchar_t AskFile[] = L"Откройте файл *.blc (обновленная прошивка для платы акселерометра)";
const wchar_t AskBoard[] =
    L"Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";
const wchar_t Done[] = L"Процесс завершен";
// Counted from the driver's own start, not from the press of the button, so the wait for the
// window uses up part of it.
constexpr DWORD TimeLimitMs = 120000;

// Unsigned, so the differences taken from it stay right when the tick count wraps round to zero.
DWORD started = GetTickCount();
int failures = 0;

// The first call measures, the second fills. The length is passed explicitly, so no terminator is
// counted into the result; an empty string measures 0 and comes back empty.
std::string Utf8(const std::wstring &wide) {
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Flushed line by line, so a run that is cut short still leaves its log up to that moment.
void Log(const std::string &text) {
    std::printf("[%6.2f s] %s\n", (GetTickCount() - started) / 1000.0, text.c_str());
    std::fflush(stdout);
}

// A failed check is counted and the run goes on, so one run can report several differences; main
// turns the count into the exit code. The text names what was expected, not what went wrong.
void Check(bool ok, const std::string &what) {
    if (!ok) {
        ++failures;
        Log("FAILED: " + what);
    }
}

// For a state from which the update cannot go on. It ends the driver at once and leaves the
// program under test as it is.
[[noreturn]] void Fail(const std::string &why) {
    Log("FAILED: " + why);
    std::exit(1);
}

// WM_GETTEXT is sent because GetWindowTextW does not fetch the text of a control in another
// process. A program that hangs costs at most 5 s here and gives an empty text, the same as a
// control without one. Text beyond 4095 characters is cut off.
std::wstring Text(HWND hwnd) {
    wchar_t buffer[4096] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000, &n))
        return {};
    return buffer;
}

std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

// EnumChildWindows also goes down into children of children and lists hidden windows, so controls
// on panels and marks not yet shown are found. The callback captures nothing, as a plain function
// pointer must, and gets the list through its LPARAM.
std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> all;
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM list) -> BOOL {
            reinterpret_cast<std::vector<HWND> *>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

// The first match wins, visible or not; nullptr when there is none. The class is compared without
// regard to case, as Windows treats class names, the text exactly.
HWND ChildWith(HWND parent, const wchar_t *cls, const std::wstring &text) {
    for (HWND child : Children(parent))
        if (_wcsicmp(ClassOf(child).c_str(), cls) == 0 && Text(child) == text)
            return child;
    return nullptr;
}

// The dialogs (message boxes and the file dialog) the program shows now.
std::vector<HWND> Dialogs(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND hwnd, LPARAM p) -> BOOL {
            auto &s = *reinterpret_cast<Search *>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            // #32770 is the system's own class for dialogs. The process id keeps out dialogs of
            // other programs, the visibility test those already dismissed but not yet destroyed.
            if (owner == s.pid && IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770")
                s.found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box's text is its longest static text; the file dialog is the one with a file-name field.
std::wstring MessageText(HWND box) {
    std::wstring longest;
    // The icon of a message box is a Static too, with little or no text, hence the longest one.
    for (HWND child : Children(box))
        if (_wcsicmp(ClassOf(child).c_str(), L"Static") == 0) {
            std::wstring t = Text(child);
            if (t.size() > longest.size())
                longest = t;
        }
    return longest;
}

HWND FileNameField(HWND dialog) {
    // The combo box is tried first, since the edit field may sit inside it. FindWindowExW looks at
    // direct children only; where it finds no Edit there, the control itself is returned to take
    // the text. A message box has neither id, gives nullptr, and is told from the file dialog by
    // that.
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

// Posted, not sent: a click that opens a modal dialog would not return until that dialog was
// closed, and the driver is the one that has to close it.
void Press(HWND button) {
    PostMessageW(button, BM_CLICK, 0, 0);
}

void PressOk(HWND dialog) {
    HWND ok = GetDlgItem(dialog, IDOK);
    if (!ok)
        ok = GetDlgItem(dialog, IDCANCEL);  // a box with one button may give it either id
    // Without either button the dialog is posted the command that an OK button would send it.
    if (ok)
        Press(ok);
    else
        PostMessageW(dialog, WM_COMMAND, IDOK, 0);
}

bool SavePng(HBITMAP bitmap, const std::wstring &path) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IWICImagingFactory *factory = nullptr;
    IWICBitmap *source = nullptr;
    IWICStream *stream = nullptr;
    IWICBitmapEncoder *encoder = nullptr;
    IWICBitmapFrameEncode *frame = nullptr;
    // Each step needs the one before it, and && stops at the first failure; the pointers not
    // reached stay null.
    bool ok = SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                         IID_IWICImagingFactory, reinterpret_cast<void **>(&factory))) &&
              SUCCEEDED(factory->CreateBitmapFromHBITMAP(bitmap, nullptr, WICBitmapIgnoreAlpha, &source)) &&
              SUCCEEDED(factory->CreateStream(&stream)) &&
              SUCCEEDED(stream->InitializeFromFilename(path.c_str(), GENERIC_WRITE)) &&
              SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
              SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
              SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr));
    if (ok) {
        UINT w = 0, h = 0;
        source->GetSize(&w, &h);
        // A variable because SetPixelFormat may replace it with the nearest format the encoder
        // supports; WriteSource then converts to that. The frame has to be committed before the
        // encoder, or the file is not complete.
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        ok = SUCCEEDED(frame->SetSize(w, h)) && SUCCEEDED(frame->SetPixelFormat(&format)) &&
             SUCCEEDED(frame->WriteSource(source, nullptr)) && SUCCEEDED(frame->Commit()) &&
             SUCCEEDED(encoder->Commit());
    }
    // Runs after a failure as well, which is why null is passed over. What was made last is
    // released first.
    for (IUnknown *p : std::initializer_list<IUnknown *>{frame, encoder, stream, source, factory})
        if (p)
            p->Release();
    return ok;
}

// The window's client area as it is on the screen: what the operator sees of it.
void Screenshot(HWND window, const std::wstring &path) {
    // The repaint happens in the other process, and the picture is copied from the screen, so it
    // gets half a second to arrive there.
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(500);
    RECT client{};
    GetClientRect(window, &client);
    // The copy starts at the client area's corner on the screen. Anything lying over the window
    // would come into the picture, so main moves the message box aside before the first one.
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, client.right, client.bottom);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, client.right, client.bottom, screen, origin.x, origin.y, SRCCOPY);
    // The bitmap leaves the DC before it is saved and deleted: GDI does not delete a bitmap that
    // is still selected.
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    Check(SavePng(bitmap, path), "screenshot saved as " + Utf8(path));
    DeleteObject(bitmap);
    Log("screenshot " + Utf8(path));
}

// Where a control is, in 96-dpi pixels of the window's client area.
RECT PlaceIn(HWND window, HWND control, UINT dpi) {
    // The result holds left, top, width and height: its right and bottom are sizes, not edges.
    // Scaling back makes places comparable on any monitor: at 144 dpi a control 216 pixels from
    // the left is at 216 * 96 / 144 = 144.
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT *>(&r), 2);
    return RECT{MulDiv(r.left, 96, dpi), MulDiv(r.top, 96, dpi), MulDiv(r.right - r.left, 96, dpi),
                MulDiv(r.bottom - r.top, 96, dpi)};
}

// Reads right and bottom as width and height, as PlaceIn gives them: "144,88 75x25".
std::string Show(const RECT &r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right) + "x" +
           std::to_string(r.bottom);
}

// A control that was not found arrives here as nullptr and fails the check as "found nothing", so
// callers pass on the result of ChildWith untested.
void CheckPlace(HWND window, HWND control, UINT dpi, RECT expected, const std::string &what) {
    const RECT got = control ? PlaceIn(window, control, dpi) : RECT{};
    // One pixel either way for the rounding of a scaled place.
    const bool ok = control && std::abs(got.left - expected.left) <= 1 && std::abs(got.top - expected.top) <= 1 &&
                    std::abs(got.right - expected.right) <= 1 && std::abs(got.bottom - expected.bottom) <= 1;
    Check(ok, what + " at " + Show(expected) + ", found " + (control ? Show(got) : "nothing"));
}

// The frame, the size, the place on the screen and the places of the controls the operator sees.
void CheckWindow(HWND window) {
    const UINT dpi = GetDpiForWindow(window);
    Log("window found; " + std::to_string(dpi) + " dpi");
    const LONG style = GetWindowLongW(window, GWL_STYLE);
    // WS_CAPTION is two bits, WS_BORDER and WS_DLGFRAME, so it is compared whole; a plain test
    // would be met by a border alone.
    Check((style & WS_SYSMENU) && (style & WS_CAPTION) == WS_CAPTION, "a caption with a close box");
    Check(!(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX | WS_THICKFRAME)), "no minimise, maximise or sizing border");
    RECT client{};
    GetClientRect(window, &client);
    // No tolerance here: the rounding cancels out on the way back. At 144 dpi a width of 351
    // becomes 527 pixels, and 527 * 96 / 144 rounds to 351 again.
    Check(MulDiv(client.right, 96, dpi) == 351 && MulDiv(client.bottom, 96, dpi) == 300,
          "client area 351x300, found " + std::to_string(client.right) + "x" + std::to_string(client.bottom));
    RECT outer{};
    GetWindowRect(window, &outer);
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &mi);
    // Sums of opposite edges are twice the centre, which avoids halving odd numbers; a limit of 2
    // thus allows the centre to be one pixel off. Measured against the full monitor, not the area
    // left by the taskbar.
    const int dx = (outer.left + outer.right) - (mi.rcMonitor.left + mi.rcMonitor.right);
    const int dy = (outer.top + outer.bottom) - (mi.rcMonitor.top + mi.rcMonitor.bottom);
    Check(std::abs(dx) <= 2 && std::abs(dy) <= 2, "the window in the middle of the screen");

    // Looking each control up by its text checks the text as well: at this point a board has to be
    // reported as connected and no file chosen yet.
    CheckPlace(window, ChildWith(window, L"Button", L"Старт"), dpi, RECT{144, 88, 75, 25}, "button Старт");
    CheckPlace(window, ChildWith(window, L"Static", L"АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН"), dpi, RECT{64, 62, 206, 13},
               "device line, connected");
    CheckPlace(window, ChildWith(window, L"Static", L"Файл не выбран"), dpi, RECT{12, 2, 329, 51}, "file line");
    HWND status = FindWindowExW(window, nullptr, L"msctls_statusbar32", nullptr);
    Check(status && IsWindowVisible(status), "a status bar");
    if (status) {
        const RECT r = PlaceIn(window, status, dpi);
        // Width 351 from the left edge, and top plus height at the bottom of the 300 high client
        // area, give or take a pixel.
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
        const wchar_t *marks[] = {L"Плата акселерометра подключена", L"Связь  с  микроконтроллером установлена",
                                  L"Программа записана в память микроконтроллера",
                                  L"Связь с микроконтроллером подтверждена", Done};
        HWND mark = ChildWith(window, L"Static", marks[i]);
        Check(mark && !IsWindowVisible(mark), "step mark " + std::to_string(i + 1) + " hidden at start");
    }
}

} // namespace

int main() {
    int argc = 0;
    LPWSTR *argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // The driver's own name counts as the first. The wide command line is used so that a path
    // keeps characters outside the ANSI code page.
    if (argc != 4) {
        std::printf("usage: window-driver FIRMWARE START.png DONE.png\n");
        return 2;
    }
    const std::wstring firmware = argv[1], startShot = argv[2], doneShot = argv[3];

    HWND window = nullptr;
    // The window exists for a while before it is shown, so visibility is awaited too. The class
    // name keeps a message box with the same caption from being taken for it.
    while (!(window = FindWindowW(L"TarnwickForm1", Caption)) || !IsWindowVisible(window)) {
        if (GetTickCount() - started > 60000)
            Fail("no window \"BootLoader ATmega128\" within 60 s");
        Sleep(50);
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // SYNCHRONIZE is for waiting on the process, the query right for its exit code, which stays
    // readable after its end as long as this handle is open.
    HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    CheckWindow(window);

    // The operator's part of the update, one dialog at a time, until the last step mark shows.
    enum { WantAskFile, WantDialog, WantAskBoard, Running } step = WantAskFile;
    // Looked up once, while still hidden; afterwards the loop just asks whether this same window
    // has become visible.
    HWND lastMark = ChildWith(window, L"Static", Done);
    while (!(lastMark && IsWindowVisible(lastMark))) {
        if (GetTickCount() - started > TimeLimitMs)
            Fail("no \"Процесс завершен\" within " + std::to_string(TimeLimitMs / 1000) + " s");
        // A timeout of zero asks without waiting. Without this test a crash would show only when
        // the time limit ran out.
        if (WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
            Fail("the program ended before the update was done");
        const std::vector<HWND> dialogs = Dialogs(pid);
        if (dialogs.empty()) {
            Sleep(50);
            continue;
        }
        HWND dialog = dialogs.front();
        Sleep(200);  // as a person would: let it draw
        const std::wstring title = Text(dialog);
        // The step moves on even when the check fails, so a dialog out of turn is counted and the
        // run still goes on.
        if (HWND field = FileNameField(dialog)) {
            Check(step == WantDialog, "the file dialog only after the request for a file");
            Log("file dialog \"" + Utf8(title) + "\": " + Utf8(firmware));
            // Sent, not posted: the system copies the text into the other process only for a sent
            // message, and the path has to be in the field before OK is pressed.
            SendMessageTimeoutW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(firmware.c_str()), SMTO_ABORTIFHUNG,
                                5000, nullptr);
            PressOk(dialog);
            step = WantAskBoard;
        } else {
            const std::wstring text = MessageText(dialog);
            Log("message box \"" + Utf8(title) + "\": " + Utf8(text));
            Check(title == Caption, "message box caption is the window's");
            // Both the text and its turn have to fit: the right message at the wrong time is
            // counted as unexpected too. Expected or not, the box is then dismissed with PressOk,
            // so that it does not block the program.
            if (step == WantAskFile && text == AskFile) {
                // Out of the window's way for the picture of the window as it opens.
                RECT box{};
                GetWindowRect(dialog, &box);
                // To the left edge and the bottom of the screen: with a screen 1080 high and a box
                // 150 high, y is 930. Size, stacking order and activation stay as they are.
                SetWindowPos(dialog, nullptr, 0, GetSystemMetrics(SM_CYSCREEN) - (box.bottom - box.top), 0, 0,
                             SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
                Screenshot(window, startShot);
                step = WantDialog;
            } else if (step == WantAskBoard && text == AskBoard) {
                step = Running;
            } else {
                Check(false, "unexpected message: " + Utf8(text));
            }
            PressOk(dialog);
            // PressOk has only posted its click, and a message box keeps its owner disabled while
            // it is open, so the window gets a moment to take input again before the button is
            // pressed.
            if (step == Running) {
                Sleep(300);
                HWND start = ChildWith(window, L"Button", L"Старт");
                if (!start)
                    Fail("no button Старт");
                Log("press Старт");
                Press(start);
                step = static_cast<decltype(step)>(Running + 1);
            }
        }
        // Wait for the dialog to go before looking for the next one.
        for (int i = 0; i < 100 && IsWindow(dialog) && IsWindowVisible(dialog); ++i)
            Sleep(50);
    }
    Log("\"Процесс завершен\" shown");

    HWND start = ChildWith(window, L"Button", L"Старт");
    Check(start && !IsWindowEnabled(start), "Старт disabled after the update");
    // The fifth mark is left out because the loop above ended on its being visible.
    for (const wchar_t *mark : {L"Плата акселерометра подключена", L"Связь  с  микроконтроллером установлена",
                                L"Программа записана в память микроконтроллера",
                                L"Связь с микроконтроллером подтверждена"}) {
        HWND m = ChildWith(window, L"Static", mark);
        Check(m && IsWindowVisible(m), "step mark shown: " + Utf8(mark));
    }
    HWND status = FindWindowExW(window, nullptr, L"msctls_statusbar32", nullptr);
    // For the reader of the log; the text itself is not checked.
    Log("status bar: \"" + Utf8(status ? Text(status) : L"") + "\"");
    Screenshot(window, doneShot);

    // The operator closes the window; the program then writes its settings and ends.
    PostMessageW(window, WM_CLOSE, 0, 0);
    // A process handle is signalled when the process ends, so this returns as soon as it has.
    if (WaitForSingleObject(process, 20000) != WAIT_OBJECT_0)
        Fail("the program did not end within 20 s of closing its window");
    // Starts at 1 so that a query that fails is not taken for a clean exit.
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    Check(code == 0, "exit code 0 after closing the window, got " + std::to_string(code));
    Log(failures ? std::to_string(failures) + " check(s) failed" : "all checks passed");
    // One exit code however many checks failed; the log has the number and the reasons.
    return failures ? 1 : 0;
}
