// Takes in what a COM port receives, on a thread of its own that waits in an overlapped read, so that
// the bytes' arrival can wake the program instead of a poll; the bridge's reads and queue counts are
// served from here. The port must be opened with FILE_FLAG_OVERLAPPED.
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The calls the receiver makes on its port: the system's, or a test's stand-ins.
struct ComReceiverCalls {
    BOOL(WINAPI *read)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) = ReadFile;
    BOOL(WINAPI *clearError)(HANDLE, LPDWORD, LPCOMSTAT) = ClearCommError;
};

class ComReceiver {
public:
    // arrived is called on the receiver's thread after new bytes were taken in.
    ComReceiver(HANDLE port, std::function<void()> arrived, ComReceiverCalls calls = {});
    ~ComReceiver(); // stops the thread; the port stays open
    ComReceiver(const ComReceiver &) = delete;
    ComReceiver &operator=(const ComReceiver &) = delete;

    // The read timeouts the receiver needs: a read returns as soon as a byte is there, or after a while
    // with none, so that the thread sees a new byte at once and its stop in time.
    static void ReadTimeouts(COMMTIMEOUTS &timeouts);

    // Bytes taken in and not yet read.
    std::size_t Waiting();
    // Up to max of them, in order; false once the port failed (pulled cable) and nothing is left.
    bool Take(void *buffer, std::size_t max, std::size_t *taken);
    // Drops what was taken in (a purge of the receive side).
    void Clear();

private:
    void Run();

    HANDLE port_;
    std::function<void()> arrived_;
    ComReceiverCalls calls_;
    HANDLE stop_;
    std::mutex lock_;
    std::deque<unsigned char> bytes_;
    bool failed_ = false;
    std::thread thread_;
};

// A write on a port opened for overlapped I/O, waited for: as WriteFile on a plain handle. done is the
// port's own manual-reset event for its writes (one made and closed for each write cost two more calls
// into the system, which Wine answers slowly).
BOOL ComWriteWait(HANDLE port, HANDLE done, const void *buffer, DWORD bytes, DWORD *written);
