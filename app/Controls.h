// The window's controls as plain objects. A host (the Qt or the Win32 window, the console, the test host)
// binds itself to them through OnChange; the window logic only reads and writes these objects.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using TColor = std::uint32_t;  // 0xRRGGBB
constexpr TColor clBlack = 0x000000;
constexpr TColor clRed = 0xFF0000;
constexpr TColor clGreen = 0x008000;

using TNotifyEvent = std::function<void()>;

struct TControl {
    std::string Name;
    int Left = 0, Top = 0, Width = 0, Height = 0;
    bool Visible = true;
    TNotifyEvent OnChange;  // for the host: something shown has changed

    TControl(std::string name, int left, int top, int width, int height)
        : Name(std::move(name)), Left(left), Top(top), Width(width), Height(height) {}
    void SetVisible(bool visible) {
        if (Visible != visible) {
            Visible = visible;
            Changed();
        }
    }

protected:
    void Changed() const {
        if (OnChange)
            OnChange();
    }
};

// Label or button: a caption in a colour, and a click handler that code may run as the operator would,
// on a hidden or disabled control too.
struct TClickable : TControl {
    std::string Caption;
    TColor FontColor = clBlack;
    bool Enabled = true;
    TNotifyEvent OnClick;

    TClickable(std::string name, std::string caption, int left = 0, int top = 0, int width = 0, int height = 0)
        : TControl(std::move(name), left, top, width, height), Caption(std::move(caption)) {}
    void SetCaption(const std::string &caption) {
        if (Caption != caption) {
            Caption = caption;
            Changed();
        }
    }
    void SetFontColor(TColor color) {
        if (FontColor != color) {
            FontColor = color;
            Changed();
        }
    }
    void SetEnabled(bool enabled) {
        if (Enabled != enabled) {
            Enabled = enabled;
            Changed();
        }
    }
    void Click() {
        if (OnClick)
            OnClick();
    }
};
using TLabel = TClickable;
using TButton = TClickable;

// A choice group. Selecting a different entry, by the operator or by code, raises OnClick;
// an index is clamped to -1 ... last entry first.
struct TRadioGroup : TControl {
    std::string Caption;
    std::vector<std::string> Items;
    int ItemIndex = -1;
    TNotifyEvent OnClick;

    TRadioGroup(std::string name, std::string caption, std::vector<std::string> items, int itemIndex)
        : TControl(std::move(name), 0, 0, 0, 0), Caption(std::move(caption)), Items(std::move(items)),
          ItemIndex(itemIndex) {}
    void SetItemIndex(int index) {
        index = std::clamp(index, -1, static_cast<int>(Items.size()) - 1);
        if (index == ItemIndex)
            return;
        ItemIndex = index;
        Changed();
        // A click comes from the entry that becomes checked; "no entry" checks none.
        if (index >= 0 && OnClick)
            OnClick();
    }
};

struct TRadioButton : TControl {
    std::string Caption;
    bool Checked = false;
    TRadioButton(std::string name, std::string caption, bool checked)
        : TControl(std::move(name), 0, 0, 0, 0), Caption(std::move(caption)), Checked(checked) {}
    void SetChecked(bool checked) {
        if (Checked != checked) {
            Checked = checked;
            Changed();
        }
    }
};

struct TSpinEdit : TControl {
    int MinValue, MaxValue, Value;
    TSpinEdit(std::string name, int minValue, int maxValue)
        : TControl(std::move(name), 0, 0, 0, 0), MinValue(minValue), MaxValue(maxValue), Value(minValue) {}
    void SetValue(int value) {
        value = std::clamp(value, MinValue, MaxValue);
        if (Value != value) {
            Value = value;
            Changed();
        }
    }
};

struct TProgressBar : TControl {
    int Min = 0, Max = 100, Position = 0;
    using TControl::TControl;
    void SetPosition(int position) {
        position = std::clamp(position, Min, Max);
        if (Position != position) {
            Position = position;
            Changed();
        }
    }
};

struct TShape : TControl {
    TColor BrushColor = 0xFFFFFF;
    using TControl::TControl;
    void SetBrushColor(TColor color) {
        if (BrushColor != color) {
            BrushColor = color;
            Changed();
        }
    }
};

// Status bar with one panel; the panel's text carries device answers and diagnostics.
struct TStatusBar : TControl {
    int PanelWidth = 50;
    std::string Text;
    using TControl::TControl;
    void SetText(const std::string &text) {
        Text = text;
        Changed();  // every write counts, also the same text again
    }
};

struct TOpenDialog {
    std::string DefaultExt;
    std::string InitialDir;
    std::string Filter;  // description|pattern pairs joined by '|'
};

// A window timer: periodic while enabled. The host schedules it (OnChange tells it the interval or the
// enabled state changed, which restarts the count) and runs Fire() on each tick.
struct TTimer {
    std::string Name;
    unsigned Interval;
    bool Enabled = false;
    TNotifyEvent OnTimer;
    TNotifyEvent OnChange;

    TTimer(std::string name, unsigned interval) : Name(std::move(name)), Interval(interval) {}
    void SetEnabled(bool enabled) {
        if (Enabled != enabled) {
            Enabled = enabled;
            if (OnChange)
                OnChange();
        }
    }
    // Starts the count afresh, also when the timer is already running: a step that arms a timer means
    // "from now", never "whenever the old count runs out".
    void Start() {
        Enabled = true;
        if (OnChange)
            OnChange();
    }
    void SetInterval(unsigned interval) {
        if (Interval != interval) {
            Interval = interval;
            if (OnChange)
                OnChange();
        }
    }
    void Fire() {
        if (Enabled && OnTimer)
            OnTimer();
    }
};
