/*
 * Registers a shutdown reason for an object's lifetime, and pumps messages until a condition
 * clears or time runs out.
 */
#include "SessionEnd.h"

ShutdownBlock::ShutdownBlock(HWND window, const std::wstring &reason) : window(window) {
    // False for a null window or a refused reason, so the destructor then removes nothing.
    made = window && ShutdownBlockReasonCreate(window, reason.c_str());
}

ShutdownBlock::~ShutdownBlock() {
    // The window may be gone already, and its reason with it.
    if (made && IsWindow(window))
        ShutdownBlockReasonDestroy(window);
}

bool RunMessagesWhile(const std::function<bool()> &owes, DWORD limitMs) {
    const DWORD start = GetTickCount();
    bool quit = false;
    WPARAM code = 0;
    while (!quit && owes()) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        const DWORD spent = GetTickCount() - start;
        if (spent >= limitMs)
            break;
        // MWMO_INPUTAVAILABLE also wakes for messages already seen but still queued, which would
        // otherwise wait for new input.
        MsgWaitForMultipleObjectsEx(0, nullptr, limitMs - spent, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                code = msg.wParam;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (quit)
        PostQuitMessage(static_cast<int>(code));
    // Asked afresh, since the last messages may have settled it even at the limit.
    return !owes();
}
