#include "Files.h"
#include "AppendRules.h"
#include "Temporaries.h"
#include "Utf16.h"
#include "Utf8Path.h"

#include <windows.h>

#include <io.h>
#include <process.h>

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace {

std::string SystemText(DWORD code) {
    return std::system_category().message(static_cast<int>(code));
}

} // namespace

std::string_view LineEnd() {
    return "\r\n";
}

// Shared for writing and deletion as well, so that a reader never keeps a writer from replacing the file.
ReadOutcome ReadWholeFile(const std::string &utf8Path, std::size_t maxSize, std::string &text) {
    text.clear();
    if (append::NamesOtherThanAFile(utf8Path))
        return ReadOutcome::NotRegular;
    const HANDLE file = ::CreateFileW(Utf8Path(utf8Path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD err = ::GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ReadOutcome::Missing
                                                                          : ReadOutcome::Failed;
    }
    ReadOutcome outcome = ReadOutcome::Done;
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        outcome = ReadOutcome::NotRegular;
    char buffer[16384];
    while (outcome == ReadOutcome::Done) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            outcome = ReadOutcome::Failed;
            break;
        }
        if (got == 0)
            break;
        text.append(buffer, got);
        if (text.size() > maxSize)
            outcome = ReadOutcome::TooBig;
    }
    ::CloseHandle(file);
    if (outcome != ReadOutcome::Done)
        text.clear();
    return outcome;
}

bool ReplaceFileText(const std::string &named, std::string_view text) {
    const std::string path = LinkTarget(named);
    if (path.empty())
        return false;
    // Keep a read-only file as it is, as the classic writer of settings would; and anything but a file.
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(path), ec) &&
        (append::NamesOtherThanAFile(path) || ::_waccess(Utf8Path(path).c_str(), 2) != 0))
        return false;

    replace::RemoveStale(path);
    const std::string tmp = replace::TemporaryName(path, static_cast<unsigned long>(::_getpid()));
    std::FILE *f = OpenUtf8(tmp, "wb");
    if (!f)
        return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
    ok = ok && ::_commit(::_fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    // The call made for it: replaces in one step, and returns only once the move is on the disk. It fails
    // while another program has the file open (a reader, a scanner): tried again for a moment.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (ok && !::MoveFileExW(Utf8Path(tmp).c_str(), Utf8Path(path).c_str(),
                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = ::GetLastError();
        ok = (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) &&
             std::chrono::steady_clock::now() < giveUp;
        if (ok)
            ::Sleep(5);
    }
    if (!ok) {
        std::filesystem::remove(Utf8Path(tmp), ec);
        return false;
    }
    return true;
}

namespace replace {

bool ProcessRunning(unsigned long pid) {
    const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return ::GetLastError() != ERROR_INVALID_PARAMETER; // no such process; else one we may not look at
    DWORD code = 0;
    const bool running = !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
}

} // namespace replace

namespace {

// Where no lock file can be made at all: the folder is missing, or may not be written (access denied,
// and no file there; a lock file whose removal is pending is still there, and is waited for).
bool NoLockFileCanBeMade(const std::wstring &name, DWORD err) {
    if (err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME || err == ERROR_FILENAME_EXCED_RANGE)
        return true;
    return err == ERROR_ACCESS_DENIED && ::GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES &&
           ::GetLastError() == ERROR_FILE_NOT_FOUND;
}

} // namespace

FileLock::FileLock(const std::string &utf8Path, std::chrono::milliseconds wait) : path_(utf8Path) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + wait;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
    const std::wstring name = Utf8Path(path_).wstring();
    // Removed by the system once the last handle to it is closed; until then it cannot be made anew, so
    // every holder locks the same file. Whatever keeps it from being opened or locked is waited out to the
    // end of the wait, and then reported as a lock held: while its removal is pending it cannot be opened,
    // and another program (a scanner) may keep it open without sharing.
    for (;;) {
        HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (NoLockFileCanBeMade(name, ::GetLastError()))
                return;
            if (Clock::now() >= end) {
                timedOut_ = true;
                return;
            }
            pause();
            continue;
        }
        for (;;) {
            OVERLAPPED at{};
            if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
                held_ = reinterpret_cast<std::intptr_t>(h);
                return;
            }
            // A file system without locks: on without one, as where no lock file can be made.
            if (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING) {
                ::CloseHandle(h);
                return;
            }
            if (Clock::now() >= end) {
                ::CloseHandle(h);
                timedOut_ = true;
                return;
            }
            pause();
        }
    }
}

FileLock::~FileLock() {
    if (held_ != -1) {
        const HANDLE h = reinterpret_cast<HANDLE>(held_);
        OVERLAPPED at{};
        ::UnlockFileEx(h, 0, 1, 0, &at);
        ::CloseHandle(h);
    }
}

// As on Linux: the same refusals, the same bounded wait for the lock, the same line taken back. Sharing
// is how Windows programs keep others out of a file, so a file opened without it counts as locked.
bool AppendLine(const std::string &utf8Path, const std::string &line, std::string &error) {
    using namespace append;
    using Clock = std::chrono::steady_clock;
    std::string whole = line + "\n";
    if (NamesOtherThanAFile(utf8Path)) {
        error = NotRegular;
        return false;
    }
    // The tries stop after as long as they would take on Linux, also where Sleep(1) lasts a whole system
    // tick (15.6 ms by default).
    const auto giveUp = Clock::now() + std::chrono::milliseconds(LockTries);
    int tries = 0;
    const auto tryAgain = [&] {
        if (++tries >= LockTries || Clock::now() >= giveUp)
            return false;
        ::Sleep(1);
        return true;
    };

    const std::wstring name = Utf8Path(utf8Path).wstring();
    // Read access is what the look at the last line end needs; a file that may be written but not read
    // takes its line all the same.
    HANDLE file = INVALID_HANDLE_VALUE;
    for (;;) {
        for (const DWORD access : {GENERIC_READ | GENERIC_WRITE, DWORD(GENERIC_WRITE)}) {
            file = ::CreateFileW(name.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_ACCESS_DENIED)
                break;
        }
        if (file != INVALID_HANDLE_VALUE)
            break;
        const DWORD err = ::GetLastError();
        if (err != ERROR_SHARING_VIOLATION && err != ERROR_LOCK_VIOLATION) {
            error = SystemText(err);
            return false;
        }
        if (!tryAgain()) {
            error = LockedText;
            return false;
        }
    }
    const auto fail = [&](const std::string &reason) {
        ::CloseHandle(file);
        error = reason;
        return false;
    };
    // A disk file that is not a folder: not a pipe, a console, a device such as NUL or COM1.
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return fail(NotRegular);
    // The lock keeps lines whole also where appends are not atomic by themselves (a network share, Wine),
    // and makes the size read below the place where this line begins. A file system without locks is
    // written to all the same.
    bool locked = false;
    for (;;) {
        OVERLAPPED wholeFile{};
        locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                              MAXDWORD, &wholeFile) != 0;
        if (locked || (::GetLastError() != ERROR_LOCK_VIOLATION && ::GetLastError() != ERROR_IO_PENDING))
            break;
        if (!tryAgain())
            return fail(LockedText);
    }
    const auto unlock = [&] {
        if (locked) {
            OVERLAPPED wholeFile{};
            ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &wholeFile);
        }
    };
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        const DWORD err = ::GetLastError();
        unlock();
        return fail(SystemText(err));
    }
    if (size.QuadPart > 0) {
        char last = '\n';
        DWORD got = 0;
        OVERLAPPED lastByte{};
        lastByte.Offset = static_cast<DWORD>(size.QuadPart - 1);
        lastByte.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        if (::ReadFile(file, &last, 1, &got, &lastByte) && got == 1 && last != '\n')
            whole.insert(0, "\n");
    }
    // Each part at the end of the file, until the line is whole or a write fails.
    std::size_t done = 0;
    std::string reason;
    while (done < whole.size()) {
        OVERLAPPED atEnd{};
        atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF; // the offset that means "the end of the file"
        DWORD written = 0;
        const BOOL ok =
            ::WriteFile(file, whole.data() + done, static_cast<DWORD>(whole.size() - done), &written, &atEnd);
        const DWORD err = ::GetLastError();
        done += written;
        if (!ok || written == 0) {
            reason = ok ? std::string("short write") : SystemText(err);
            break;
        }
    }
    if (done < whole.size() && done > 0) {
        // Whatever part of the line got there goes again, so that the next line starts clean: the file
        // ends where it ended before.
        const bool undone = ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
        reason += TakenBack(done, whole.size(), undone, undone ? "" : SystemText(::GetLastError()));
    }
    unlock();
    if (!::CloseHandle(file) && reason.empty())
        reason = SystemText(::GetLastError());
    if (!reason.empty()) {
        error = reason;
        return false;
    }
    return true;
}

namespace {

// The user's own formats from the regional settings, as Windows programs show them.
std::string LocalFileTimeText(const FILETIME &utc) {
    FILETIME local{};
    SYSTEMTIME time{};
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &time))
        return {};
    wchar_t date[128] = {}, clock[128] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, 128);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &time, nullptr, clock, 128);
    return Utf8(date) + " " + Utf8(clock);
}

} // namespace

// Through the library's look, as a time taken with a file's contents is: the two always agree (its
// stat rounds to the second).
std::string FileTimeText(const std::string &utf8Path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(Utf8Path(utf8Path), ec);
    return ec ? std::string() : FileTimeText(written);
}

std::string FileTimeText(std::filesystem::file_time_type written) {
    // A FILETIME counts 100 ns from 1601, the system clock from 1970.
    const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::filesystem::file_time_type::clock::to_sys(written));
    const long long ticks =
        std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(sys.time_since_epoch())
            .count() +
        116444736000000000LL;
    ULARGE_INTEGER value{};
    value.QuadPart = static_cast<unsigned long long>(ticks);
    FILETIME utc{};
    utc.dwLowDateTime = value.LowPart;
    utc.dwHighDateTime = value.HighPart;
    return LocalFileTimeText(utc);
}
