// What both Win32 windows do to their native controls: a window's DPI and its outer size, on every Windows
// the program runs on (Windows 10 1607 knows each monitor's DPI; older systems have one for the whole
// screen), and texts and visibility changed only when they differ, so that nothing flickers.
#pragma once

#include <windows.h>

#include <string>

UINT WindowDpi(HWND hwnd);
// Widens rect (a client area) to the window around it, with its styles, at dpi.
void AdjustForDpi(RECT &rect, DWORD style, DWORD exStyle, UINT dpi);
// A system metric (SM_CXVSCROLL...) at dpi.
int MetricForDpi(int index, UINT dpi);

std::wstring WindowText(HWND hwnd);
void SetText(HWND hwnd, const std::string &utf8);
// Shown as far as the control itself goes; a control in a hidden holder stays out of view.
void SetShown(HWND hwnd, bool shown);
