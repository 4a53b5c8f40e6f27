// What the drivers of the Windows windows share: they play the operator of a program from outside, in the
// same Wine prefix, reading its controls, its message boxes and its screen, and logging what they see.
#pragma once

#include "Utf16.h"

#include <windows.h>

#include <wincodec.h>

#include <cstdio>
#include <cwchar>
#include <initializer_list>
#include <string>
#include <vector>

namespace driver {

// When the driver started: every line of its log says how long since.
inline const DWORD started = GetTickCount();

inline void Log(const std::string &text) {
    std::printf("[%6.2f s] %s\n", (GetTickCount() - started) / 1000.0, text.c_str());
    std::fflush(stdout);
}

// A control's text; empty when its program does not answer within 5 s.
inline std::wstring Text(HWND hwnd) {
    wchar_t buffer[4096] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(hwnd, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                             &n))
        return {};
    return buffer;
}

inline std::wstring ClassOf(HWND hwnd) {
    wchar_t name[256] = {};
    GetClassNameW(hwnd, name, 256);
    return name;
}

inline std::vector<HWND> Children(HWND parent) {
    std::vector<HWND> all;
    EnumChildWindows(
        parent,
        [](HWND child, LPARAM list) WINAPI -> BOOL {
            reinterpret_cast<std::vector<HWND> *>(list)->push_back(child);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&all));
    return all;
}

// The dialogs (message boxes and the file dialog) the process shows now.
inline std::vector<HWND> Dialogs(DWORD pid) {
    struct Search {
        DWORD pid;
        std::vector<HWND> found;
    } search{pid, {}};
    EnumWindows(
        [](HWND hwnd, LPARAM p) WINAPI -> BOOL {
            auto &s = *reinterpret_cast<Search *>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(hwnd, &owner);
            if (owner == s.pid && IsWindowVisible(hwnd) && ClassOf(hwnd) == L"#32770")
                s.found.push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// A message box's text is its longest static text.
inline std::wstring MessageText(HWND box) {
    std::wstring longest;
    for (HWND child : Children(box))
        if (_wcsicmp(ClassOf(child).c_str(), L"Static") == 0) {
            std::wstring t = Text(child);
            if (t.size() > longest.size())
                longest = t;
        }
    return longest;
}

inline bool SavePng(HBITMAP bitmap, const std::wstring &path) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    IWICImagingFactory *factory = nullptr;
    IWICBitmap *source = nullptr;
    IWICStream *stream = nullptr;
    IWICBitmapEncoder *encoder = nullptr;
    IWICBitmapFrameEncode *frame = nullptr;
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
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        ok = SUCCEEDED(frame->SetSize(w, h)) && SUCCEEDED(frame->SetPixelFormat(&format)) &&
             SUCCEEDED(frame->WriteSource(source, nullptr)) && SUCCEEDED(frame->Commit()) &&
             SUCCEEDED(encoder->Commit());
    }
    for (IUnknown *p : std::initializer_list<IUnknown *>{frame, encoder, stream, source, factory})
        if (p)
            p->Release();
    return ok;
}

// The window's client area as it is on the screen, what the operator sees of it, once it has been drawn
// anew and had settleMs to finish.
inline bool SaveClientArea(HWND window, const std::wstring &path, DWORD settleMs) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(settleMs);
    RECT client{};
    GetClientRect(window, &client);
    POINT origin{0, 0};
    ClientToScreen(window, &origin);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, client.right, client.bottom);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, client.right, client.bottom, screen, origin.x, origin.y, SRCCOPY);
    SelectObject(memory, old);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    const bool saved = SavePng(bitmap, path);
    DeleteObject(bitmap);
    return saved;
}

// The first half of a logoff: whether the program lets the session end.
inline bool SessionMayEnd(HWND window) {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 5000,
                               &answer) &&
           answer;
}

// The second half: WM_ENDSESSION, and then the program is ended at once, as Windows may end it; what it
// had not written by its answer is lost. False when it gave no answer within 30 s.
inline bool EndSession(HWND window, HANDLE process) {
    DWORD_PTR answer = 0;
    const DWORD sent = GetTickCount();
    if (!SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, 0, 30000, &answer))
        return false;
    Log("WM_ENDSESSION answered in " + std::to_string(GetTickCount() - sent) + " ms");
    if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
        TerminateProcess(process, 0xDEAD);
    WaitForSingleObject(process, 10000);
    Log("program ended");
    return true;
}

} // namespace driver
