// What both Win32 windows do to their native controls: a window's DPI and its outer size, on every Windows
// the program runs on (Windows 10 1607 knows each monitor's DPI; older systems have one for the whole
// screen), and texts and visibility changed only when they differ, so that nothing flickers.
#pragma once

#include <windows.h>

#include <string>

// The procedure of a window that belongs to an object of T, which CreateWindowExW is given as its last
// argument: the object learns its handle (into its member Window) at WM_NCCREATE and then handles every
// message with its member Handle.
template <class T, HWND T::*Window, LRESULT (T::*Handle)(HWND, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK ObjectWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_NCCREATE) {
        auto *self = static_cast<T *>(reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams);
        self->*Window = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto *self = reinterpret_cast<T *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    return (self->*Handle)(hwnd, msg, wParam, lParam);
}

UINT WindowDpi(HWND hwnd);
// Widens rect (a client area) to the window around it, with its styles, at dpi.
void AdjustForDpi(RECT &rect, DWORD style, DWORD exStyle, UINT dpi);
// A system metric (SM_CXVSCROLL...) at dpi.
int MetricForDpi(int index, UINT dpi);

std::wstring WindowText(HWND hwnd);
void SetText(HWND hwnd, const std::string &utf8);
// Shown as far as the control itself goes; a control in a hidden holder stays out of view.
void SetShown(HWND hwnd, bool shown);
