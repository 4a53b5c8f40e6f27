/*
 * Wraps DPI-aware user32 calls with fallbacks for systems lacking them, and compares a control's
 * state before changing it.
 */
#include "NativeControls.h"
#include "Utf16.h"

namespace {

// Looked up, not linked: Windows 7 has neither function.
template <typename Fn> Fn User32(const char *name) {
    // Null when user32 does not export the name, so callers test the result before calling it.
    return reinterpret_cast<Fn>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

} // namespace

UINT WindowDpi(HWND hwnd) {
    // Static: looked up on the first call only.
    static const auto getDpiForWindow = User32<UINT(WINAPI *)(HWND)>("GetDpiForWindow");
    if (getDpiForWindow)
        return getDpiForWindow(hwnd);
    HDC dc = GetDC(hwnd);
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(hwnd, dc);
    return static_cast<UINT>(dpi);
}

// Changes rect in place, so its left and top usually turn negative; FALSE means the window has no
// menu bar.
void AdjustForDpi(RECT &rect, DWORD style, DWORD exStyle, UINT dpi) {
    static const auto adjust =
        User32<BOOL(WINAPI *)(RECT *, DWORD, BOOL, DWORD, UINT)>("AdjustWindowRectExForDpi");
    if (adjust)
        adjust(&rect, style, FALSE, exStyle, dpi);
    else
        AdjustWindowRectEx(&rect, style, FALSE, exStyle);
}

int MetricForDpi(int index, UINT dpi) {
    static const auto metric = User32<int(WINAPI *)(int, UINT)>("GetSystemMetricsForDpi");
    if (metric)
        return metric(index, dpi);
    // One dpi for the whole screen: the system's metric is already at it.
    return GetSystemMetrics(index);
}

std::wstring WindowText(HWND hwnd) {
    // One more than the length, for the terminating null. GetWindowTextW returns the count without
    // it, so the resize trims it: "Start" needs a buffer of 6 and ends as 5.
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

void SetText(HWND hwnd, const std::string &utf8) {
    const std::wstring text = Wide(utf8);
    if (WindowText(hwnd) != text)
        SetWindowTextW(hwnd, text.c_str());
}

void SetShown(HWND hwnd, bool shown) {
    // Tests the control's own style bit: IsWindowVisible would also be false under a hidden
    // parent. SW_SHOWNA shows it without activating it.
    if (((GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0) != shown)
        ShowWindow(hwnd, shown ? SW_SHOWNA : SW_HIDE);
}
