#include "ComReceiver.h"

#include <algorithm>

ComReceiver::ComReceiver(HANDLE port, std::function<void()> arrived, ComReceiverCalls calls)
    : port_(port), arrived_(std::move(arrived)), calls_(calls),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = std::thread([this] { Run(); });
}

void ComReceiver::ReadTimeouts(COMMTIMEOUTS &timeouts) {
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
    timeouts.ReadTotalTimeoutConstant = 200;
}

ComReceiver::~ComReceiver() {
    SetEvent(stop_);
    CancelIoEx(port_, nullptr);
    thread_.join();
    CloseHandle(stop_);
}

void ComReceiver::Run() {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    unsigned char chunk[512];
    DWORD want = 1;
    DWORD pause = 0; // before the next read, after reads that failed in a row
    while (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) {
        // One byte is waited for (a longer read may wait for all it asked for, not only the first);
        // what is in the driver's queue then is taken at once.
        ResetEvent(ov.hEvent);
        DWORD got = 0;
        BOOL ok = calls_.read(port_, chunk, want, &got, &ov);
        if (!ok && GetLastError() == ERROR_IO_PENDING) {
            const HANDLE both[2] = {ov.hEvent, stop_};
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(port_, &ov);
                GetOverlappedResult(port_, &ov, &got, TRUE);
                break;
            }
        }
        ok = ok || GetLastError() == ERROR_IO_PENDING;
        if (ok)
            ok = GetOverlappedResult(port_, &ov, &got, FALSE);
        DWORD errors = 0;
        COMSTAT status{};
        if (!ok) {
            // A line error (parity, framing, overrun) is cleared and reading goes on at once; a port that
            // is gone fails from then on. Reads that keep failing though their errors clear (a driver gone
            // wrong) are tried again after a pause that doubles up to a tenth of a second, not in a loop
            // that keeps a core busy.
            if (calls_.clearError(port_, &errors, &status)) {
                if (pause > 0 && WaitForSingleObject(stop_, pause) == WAIT_OBJECT_0)
                    break;
                pause = pause > 0 ? std::min<DWORD>(pause * 2, 100) : 1;
                continue;
            }
            std::lock_guard<std::mutex> hold(lock_);
            failed_ = true;
            break;
        }
        pause = 0;
        want = calls_.clearError(port_, &errors, &status) && status.cbInQue > 0
                   ? std::min<DWORD>(status.cbInQue, sizeof chunk)
                   : 1;
        if (got == 0)
            continue;
        {
            std::lock_guard<std::mutex> hold(lock_);
            bytes_.insert(bytes_.end(), chunk, chunk + got);
        }
        if (arrived_)
            arrived_();
    }
    CloseHandle(ov.hEvent);
}

std::size_t ComReceiver::Waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_.size();
}

bool ComReceiver::Take(void *buffer, std::size_t max, std::size_t *taken) {
    std::lock_guard<std::mutex> hold(lock_);
    const std::size_t n = std::min(max, bytes_.size());
    std::copy_n(bytes_.begin(), n, static_cast<unsigned char *>(buffer));
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    *taken = n;
    return n > 0 || !failed_;
}

void ComReceiver::Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    bytes_.clear();
}

BOOL ComWriteWait(HANDLE port, HANDLE done, const void *buffer, DWORD bytes, DWORD *written) {
    OVERLAPPED ov{};
    // Set by the port's last write: left so, a wait for this one could end before it has.
    ResetEvent(done);
    ov.hEvent = done;
    // The count comes from the result: an overlapped write done at once need not set it.
    BOOL ok = WriteFile(port, buffer, bytes, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING;
    *written = 0;
    if (ok)
        ok = GetOverlappedResult(port, &ov, written, TRUE);
    return ok;
}
