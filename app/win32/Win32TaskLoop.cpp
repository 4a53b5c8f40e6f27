#include "Win32TaskLoop.h"

#include <mmsystem.h>

#include <algorithm>
#include <chrono>

namespace {

const wchar_t LoopClass[] = L"TarnwickTaskLoop";
constexpr UINT WM_APP_TASKS = WM_APP + 1;
constexpr UINT WM_APP_TIMERS = WM_APP + 2;
constexpr UINT WM_APP_WAKE = WM_APP + 3;
constexpr UINT_PTR WakeTimer = 1;
// Always running, at the system's shortest period: a loop nobody said it runs (a control's scroll bar
// dragged, its context menu, the caption's close button held) still dispatches it, so the queue's
// timers go on there too, if up to that period late. Outside such a loop it finds nothing due.
constexpr UINT_PTR FallbackTimer = 2;

std::int64_t Counter() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

} // namespace

Win32TaskLoop::Win32TaskLoop(HINSTANCE instance)
    : epoch(Counter()), frequency([] {
          LARGE_INTEGER f;
          QueryPerformanceFrequency(&f);
          return f.QuadPart;
      }()),
      timers([this] {
          const std::int64_t ticks = Counter() - epoch;
          return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
      }) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = instance;
    wc.lpszClassName = LoopClass;
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, LoopClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    timers.OnNextDueChanged = [this] {
        if (modal > 0 && !runningTimers)
            WakeAtNextDue();
    };
    // Windows' timers and waits at a millisecond, not its default 15.6 ms.
    timeBeginPeriod(1);
    SetTimer(window, FallbackTimer, USER_TIMER_MINIMUM, nullptr);
    waker = std::thread([this] { Wake(); });
}

Win32TaskLoop::~Win32TaskLoop() {
    {
        std::lock_guard<std::mutex> hold(wakeLock);
        wakerGone = true;
    }
    wakeChanged.notify_all();
    waker.join();
    timers.OnNextDueChanged = nullptr;
    KillTimer(window, FallbackTimer);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
    timeEndPeriod(1);
}

void Win32TaskLoop::Modal(bool on) {
    modal = std::max(0, modal + (on ? 1 : -1));
    if (modal > 0) {
        WakeAtNextDue();
    } else {
        KillTimer(window, WakeTimer);
        WakeAt(std::nullopt);
    }
}

void Win32TaskLoop::Sees(UINT msg) {
    switch (msg) {
    case WM_ENTERSIZEMOVE:
    case WM_ENTERMENULOOP:
        // Moved by its caption, or its system menu open: Windows' own loop runs meanwhile.
        Modal(true);
        break;
    case WM_EXITSIZEMOVE:
    case WM_EXITMENULOOP:
        Modal(false);
        break;
    default:
        break;
    }
}

void Win32TaskLoop::WakeAt(std::optional<std::int64_t> due) {
    {
        std::lock_guard<std::mutex> hold(wakeLock);
        wakeDue = due;
    }
    wakeChanged.notify_all();
}

void Win32TaskLoop::Wake() {
    std::unique_lock<std::mutex> hold(wakeLock);
    while (!wakerGone) {
        if (!wakeDue) {
            wakeChanged.wait(hold);
            continue;
        }
        const std::int64_t left = *wakeDue - timers.Now();
        if (left > 0) {
            wakeChanged.wait_for(hold, std::chrono::microseconds(left));
            continue;
        }
        wakeDue.reset();
        PostMessageW(window, WM_APP_WAKE, 0, 0);
    }
}

int Win32TaskLoop::Run(HWND dialog) {
    int exitCode = 0;
    while (RunOnce(dialog, INFINITE, &exitCode)) {
    }
    return exitCode;
}

bool Win32TaskLoop::RunOnce(HWND dialog, DWORD waitMs, int *exitCode) {
    // The timers due first: bytes waiting for a board are read on its timer. Those due now only, so
    // that timers falling due as fast as they tick never keep the window's input waiting.
    const std::int64_t pass = timers.Now();
    while (timers.RunNext(pass)) {
    }
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            if (exitCode)
                *exitCode = static_cast<int>(msg.wParam);
            return false;
        }
        if (!(dialog && IsWindow(dialog) && IsDialogMessageW(dialog, &msg))) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // A long row of messages does not hold a due timer back.
        if (TimerDue())
            return true;
    }
    const std::optional<std::int64_t> ms = timers.MsUntilNextDue();
    const DWORD wait = static_cast<DWORD>(
        std::min<std::int64_t>(ms ? *ms : INFINITE, std::min<std::int64_t>(waitMs, 3600000)));
    if (wait > 0)
        MsgWaitForMultipleObjectsEx(0, nullptr, wait, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    return true;
}

bool Win32TaskLoop::TimerDue() const {
    const std::optional<std::int64_t> next = timers.NextDue();
    return next && *next <= timers.Now();
}

std::uint32_t Win32TaskLoop::TickCount() const {
    return static_cast<std::uint32_t>(timers.Now() / TimerQueue::PerMs);
}

void Win32TaskLoop::Queue(std::function<void()> task, std::uint64_t owner) {
    posted.push_back({std::move(task), owner});
    AskForTasks();
}

void Win32TaskLoop::QueueFromAnyThread(std::function<void()> task, std::uint64_t owner) {
    {
        std::lock_guard<std::mutex> hold(foreignLock);
        foreign.push_back({std::move(task), owner});
    }
    AskForTasks();
}

void Win32TaskLoop::AskForTasks() {
    // One message for any number of tasks: a board's bytes must not flood the queue the window uses.
    if (!tasksPosted.exchange(true) && !PostMessageW(window, WM_APP_TASKS, 0, 0))
        tasksPosted = false;
}

void Win32TaskLoop::Dropped(std::uint64_t owner) {
    const auto mine = [owner](const Task &task) { return task.owner == owner; };
    std::erase_if(posted, mine);
    std::lock_guard<std::mutex> hold(foreignLock);
    std::erase_if(foreign, mine);
}

void Win32TaskLoop::RunTasks() {
    tasksPosted = false;
    {
        std::lock_guard<std::mutex> hold(foreignLock);
        while (!foreign.empty()) {
            posted.push_back(std::move(foreign.front()));
            foreign.pop_front();
        }
    }
    // Those queued by now; a task's own posts come on the next message. A timer falling due meanwhile (a
    // board's answer) does not wait behind the rest of the row: they come on the next message too, after
    // the timers. A station starts every board it has with a task each, and each start opens a port.
    for (std::size_t n = posted.size(); n > 0 && !posted.empty(); --n) {
        Task task = std::move(posted.front());
        posted.pop_front();
        if (Runs(task.owner))
            task.run();
        if (TimerDue())
            break;
    }
    if (!posted.empty())
        AskForTasks();
}

void Win32TaskLoop::RunTimers() {
    const bool nested = runningTimers; // a tick may run a modal loop of its own, which ticks timers
    runningTimers = true;
    // Every timer due by now, as Run() does: one message per timer would put a board's every step behind
    // the other loop's messages.
    const std::int64_t pass = timers.Now();
    while (timers.RunNext(pass)) {
    }
    runningTimers = nested;
    if (modal == 0)
        return; // Run() has the timers again
    WakeAtNextDue();
}

void Win32TaskLoop::WakeAtNextDue() {
    const std::optional<std::int64_t> ms = timers.MsUntilNextDue();
    KillTimer(window, WakeTimer);
    if (!ms)
        return;
    if (*ms == 0) {
        // Due now: at once while the other loop has no input, painting or window timer of its own waiting,
        // otherwise a millisecond later from the waker. A posted message goes before all of those, and
        // timers due again and again would keep its buttons from ever being pressed and its windows from
        // being drawn; the millisecond lets them through.
        if (!timersPosted && HIWORD(GetQueueStatus(QS_INPUT | QS_PAINT | QS_TIMER)) == 0)
            timersPosted = PostMessageW(window, WM_APP_TIMERS, 0, 0);
        if (!timersPosted) {
            WakeAt(timers.Now() + TimerQueue::PerMs);
            SetTimer(window, WakeTimer, USER_TIMER_MINIMUM + 50, nullptr);
        }
        return;
    }
    // Inside another loop a window timer would come late: the waker posts at the time itself, and the
    // window timer stays only as a fallback a little later.
    WakeAt(timers.NextDue());
    SetTimer(window, WakeTimer, static_cast<UINT>(std::min<std::int64_t>(*ms + 50, 24 * 3600 * 1000)), nullptr);
}

LRESULT CALLBACK Win32TaskLoop::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto *loop = reinterpret_cast<Win32TaskLoop *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (loop) {
        switch (msg) {
        case WM_APP_TASKS:
            loop->RunTasks();
            return 0;
        case WM_APP_TIMERS:
            loop->timersPosted = false;
            loop->RunTimers();
            return 0;
        case WM_APP_WAKE:
            // Only inside another loop; this loop's own Run has the timers otherwise.
            if (loop->modal > 0)
                loop->RunTimers();
            return 0;
        case WM_TIMER:
            if (wParam == WakeTimer || wParam == FallbackTimer) {
                loop->RunTimers();
                return 0;
            }
            break;
        default:
            break;
        }
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}
