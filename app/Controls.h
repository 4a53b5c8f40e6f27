// The window's controls as plain objects. A host (the Qt or the Win32 window, the console, the test host)
// binds itself to them through OnChange; the window logic only reads and writes these objects.
#pragma once

#include "TimerQueue.h"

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
    // Entry i is a radio button at ItemLeft, ItemTop(i) in the group's box, ItemWidth by ItemHeight; the
    // box is BoxWidth wide and ends a little below its last entry.
    static constexpr int BoxWidth = 120, ItemLeft = 8, ItemWidth = 104, ItemHeight = 17;
    static constexpr int ItemTop(std::size_t i) { return 16 + ItemHeight * static_cast<int>(i); }

    std::string Caption;
    std::vector<std::string> Items;
    int ItemIndex = -1;
    TNotifyEvent OnClick;

    TRadioGroup(std::string name, std::string caption, std::vector<std::string> items, int itemIndex,
                int left = 0, int top = 0)
        : TControl(std::move(name), left, top, BoxWidth, ItemTop(items.size()) + 6),
          Caption(std::move(caption)), Items(std::move(items)), ItemIndex(itemIndex) {}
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
    TRadioButton(std::string name, std::string caption, bool checked, int left = 0, int top = 0,
                 int width = 0, int height = 0)
        : TControl(std::move(name), left, top, width, height), Caption(std::move(caption)), Checked(checked) {
    }
    void SetChecked(bool checked) {
        if (Checked != checked) {
            Checked = checked;
            Changed();
        }
    }
};

struct TSpinEdit : TControl {
    int MinValue, MaxValue, Value;
    TSpinEdit(std::string name, int minValue, int maxValue, int left = 0, int top = 0, int width = 0,
              int height = 0)
        : TControl(std::move(name), left, top, width, height), MinValue(minValue), MaxValue(maxValue),
          Value(minValue) {}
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

// A titled box around other controls.
struct TGroupBox : TControl {
    std::string Caption;
    TGroupBox(std::string name, std::string caption, int left, int top, int width, int height)
        : TControl(std::move(name), left, top, width, height), Caption(std::move(caption)) {}
};

// Read-only lines of text.
struct TMemo : TControl {
    std::vector<std::string> Lines;
    using TControl::TControl;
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

// A window timer: periodic while enabled. Its count runs on the host's timer queue (Attach); any change
// of the interval or the enabled state restarts the count, and a timer on no queue never ticks.
struct TTimer {
    std::string Name;
    unsigned Interval;
    bool Enabled = false;
    TNotifyEvent OnTimer;
    TimerQueue::Timer Count;

    TTimer(std::string name, unsigned interval) : Name(std::move(name)), Interval(interval) {}
    void Attach(TimerQueue &queue) {
        Count.Attach(queue, [this] { Fire(); });
        Changed();
    }
    void SetEnabled(bool enabled) {
        if (Enabled != enabled) {
            Enabled = enabled;
            Changed();
        }
    }
    // Starts the count afresh, also when the timer is already running: a step that arms a timer means
    // "from now", never "whenever the old count runs out".
    void Start() {
        Enabled = true;
        Changed();
    }
    void SetInterval(unsigned interval) {
        if (Interval != interval) {
            Interval = interval;
            Changed();
        }
    }
    void Fire() {
        if (Enabled && OnTimer)
            OnTimer();
    }

private:
    // An interval of 0 never ticks.
    void Changed() {
        if (Enabled)
            Count.Start(Interval);
        else
            Count.Stop();
    }
};
