#include "EventLoop.h"

#include <algorithm>
#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

std::atomic<bool> interrupted{false};
std::atomic<bool> terminated{false};

#ifdef _WIN32
HANDLE wake = nullptr; // auto-reset event, set by Interrupt
#else
int wakePipe[2] = {-1, -1}; // the self-pipe: a signal handler may write to it, nothing else
#endif

// Wakes the loop from its wait; safe in a signal handler.
void Wake() {
#ifdef _WIN32
    if (wake)
        SetEvent(wake);
#else
    if (wakePipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakePipe[1], &byte, 1);
    }
#endif
}

} // namespace

EventLoop::EventLoop() {
#ifdef _WIN32
    if (!wake)
        wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
#else
    if (wakePipe[0] < 0 && ::pipe(wakePipe) == 0) {
        for (int fd : wakePipe) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
#endif
}

EventLoop::~EventLoop() = default;

void EventLoop::Post(std::function<void()> task) {
    posted_.push_back(std::move(task));
}

void EventLoop::PostFromAnyThread(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> hold(foreignLock_);
        foreign_.push_back(std::move(task));
    }
    Wake();
}

void EventLoop::Quit(int code) {
    quit_ = true;
    code_ = code;
}

std::uint32_t EventLoop::TickCount() const {
    return static_cast<std::uint32_t>(timers_.Now() / TimerQueue::PerMs);
}

int EventLoop::Run() {
    quit_ = false;
    while (!quit_) {
        if (terminated.exchange(false)) {
            if (OnTerminate)
                OnTerminate();
            else if (OnInterrupt)
                OnInterrupt();
            continue;
        }
        if (interrupted.exchange(false)) {
            if (OnInterrupt)
                OnInterrupt();
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(foreignLock_);
            while (!foreign_.empty()) {
                posted_.push_back(std::move(foreign_.front()));
                foreign_.pop_front();
            }
        }
        if (!posted_.empty()) {
            std::function<void()> task = std::move(posted_.front());
            posted_.pop_front();
            task();
            continue;
        }
        if (timers_.RunNext())
            continue;
        const std::optional<std::int64_t> next = timers_.NextDue();
        Wait(next ? std::chrono::microseconds(*next - timers_.Now()) : std::chrono::hours(1));
    }
    return code_;
}

void EventLoop::Interrupt() {
    interrupted = true;
    Wake();
}

void EventLoop::Terminate() {
    terminated = true;
    Wake();
}

void EventLoop::Wait(Clock::duration timeout) {
    // Rounded up, so that the loop does not wake just before a timer is due and spin.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    const int waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 3600 * 1000));
#ifdef _WIN32
    WaitForSingleObject(wake, static_cast<DWORD>(waitMs));
#else
    const auto drain = [] {
        char bytes[64];
        while (::read(wakePipe[0], bytes, sizeof bytes) > 0) {
        }
    };
    if (QCoreApplication::instance()) {
        // The Qt serial backend takes in what arrives from its port's notifiers, so that an answer
        // already received is not lost if the port goes away before it is read: wait in Qt's
        // dispatcher, which runs them, until the timeout or an interrupt.
        static QTimer *timeout = nullptr;
        if (!timeout) {
            timeout = new QTimer(QCoreApplication::instance());
            timeout->setSingleShot(true);
            timeout->setTimerType(Qt::PreciseTimer);
            QObject::connect(timeout, &QTimer::timeout, [] {});
            auto *notifier =
                new QSocketNotifier(wakePipe[0], QSocketNotifier::Read, QCoreApplication::instance());
            QObject::connect(notifier, &QSocketNotifier::activated, drain);
        }
        timeout->start(waitMs);
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        timeout->stop();
        return;
    }
    pollfd fd{wakePipe[0], POLLIN, 0};
    if (::poll(&fd, 1, waitMs) > 0)
        drain();
#endif
}
