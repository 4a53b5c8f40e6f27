/*
 * Picks an output handle in falling order of preference, then writes in the form that handle
 * takes.
 */
#include "ConsoleText.h"
#include "Utf16.h"

#include <windows.h>

void SayText(const std::string &text, bool error, const wchar_t *caption) {
    HANDLE out = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    bool ownConsole = false;
    // GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when it
    // fails, so both count as none.
    if (!out || out == INVALID_HANDLE_VALUE) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            out =
                CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            ownConsole = out != INVALID_HANDLE_VALUE;
        }
    }
    if (!out || out == INVALID_HANDLE_VALUE) {
        MessageBoxW(nullptr, Wide(text).c_str(), caption, MB_OK | (error ? MB_ICONERROR : 0));
        return;
    }
    DWORD mode = 0, n = 0;
    // Succeeds only on a console, which takes UTF-16; a file or pipe gets the UTF-8 bytes
    // unchanged.
    if (GetConsoleMode(out, &mode)) {
        const std::wstring wide = Wide(text);
        WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &n, nullptr);
    } else {
        WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
    }
    // Only a handle opened here is closed; a standard one belongs to the process.
    if (ownConsole)
        CloseHandle(out);
}
