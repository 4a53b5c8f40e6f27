// The window an operator uses on Windows: native controls at the places TForm1 gives them, scaled with
// the monitor's DPI, bound to its control objects, and the Win32 API behind everything the window logic
// asks of its host.
#pragma once

#include "FormHost.h"
#include "TimerQueue.h"
#include "UTarnwick.h"
#include "Utf16.h"
#include "Win32TaskLoop.h"

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

// The open-file dialog's filter, "description|pattern|description|pattern", as GetOpenFileNameW takes it:
// each part ended by a NUL, the whole by one more.
std::wstring DialogFilter(const std::string &filter);

class Win32Host : public FormHost {
public:
    explicit Win32Host(HINSTANCE instance);
    ~Win32Host() override;
    Win32Host(const Win32Host &) = delete;
    Win32Host &operator=(const Win32Host &) = delete;

    TForm1 &Form() { return form; }
    HWND Handle() const { return window; }
    // The native control bound to one of the form's control objects (a choice group: the holder of its
    // box and buttons); nullptr for anything else.
    HWND ControlOf(const void *object) const {
        auto it = bound.find(object);
        return it == bound.end() ? nullptr : it->second;
    }
    // Shows the window for the first time, in the middle of the screen.
    void Show();
    // The message loop; returns when the window is gone.
    int Run();
    // One turn of it, waiting up to waitMs for something to do (for a caller that runs its own loop).
    void RunOnce(DWORD waitMs) { loop.RunOnce(window, waitMs); }
    // Puts the keyboard focus where the operator's Enter or Space is meant next: on "Старт" when it is
    // enabled; else where it is, if that control takes input; else on the first control that does.
    // Windows leaves it on a control disabled meanwhile, where those keys do nothing.
    void FocusNext();

    void ShowMessage(const std::string &text) override;
    std::optional<std::string> ExecuteOpenDialog(const TOpenDialog &dialog) override;
    [[noreturn]] void Terminate() override;
    std::uint32_t GetTickCount() override;
    std::string CurrentDir() override;
    TimerQueue &Timers() override { return loop.Timers(); }
    void DragAcceptFiles(bool accept) override;

private:
    // A native control and the place of its object, in 96-dpi pixels of its parent's client area.
    struct Placed {
        HWND hwnd;
        RECT place;    // left, top, right, bottom; right and bottom unused when sized to its text
        bool fitsText; // a label that takes the size of its text, like the step marks
    };

    HINSTANCE instance;
    HWND window = nullptr;
    // Made before the form, whose timers run on it.
    Win32TaskLoop loop{instance};
    TForm1 form{*this};
    UINT dpi = 96;
    HFONT font = nullptr;
    HFONT boldFont = nullptr;
    HWND status = nullptr;
    std::vector<Placed> placed;
    std::map<const void *, HWND> bound;
    std::map<HWND, std::function<void(WORD)>> commands; // WM_COMMAND by control: notification code
    std::map<HWND, const TClickable *> textColors;
    std::map<HWND, const TShape *> shapes;
    bool closing = false;      // closed, hidden until the settings are written or given up

    // A control of this window, shown and enabled: Enter and Space reach it.
    bool TakesInput(HWND control) const;
    static LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

    int Scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi), 96); }
    HWND Child(const wchar_t *cls, const std::string &text, DWORD style, HWND parent, RECT place);
    HWND Panel(HWND parent, RECT place, bool raised);
    void BindLabel(TLabel &label, HWND parent, RECT place, DWORD align, bool fitsText);
    void BindButton(TButton &button, HWND parent, RECT place);
    void BindRadioGroup(TRadioGroup &group, HWND parent);
    void BindControls();
    void Fit(const Placed &p);
    void Layout(UINT newDpi);
    void DrawShape(const DRAWITEMSTRUCT &item);
    void Close();
    // Logoff or shutdown: closed as by the operator, and what is owed written before Windows is answered.
    void EndSession();
};
