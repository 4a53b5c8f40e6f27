#include "UpdateRecord.h"

#include "Utf8Path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// JSON string contents: quotes, backslashes and control characters escaped; valid UTF-8 kept as it is.
std::string JsonText(const std::string &text) {
    std::string out = "\"";
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            static const char digits[] = "0123456789abcdef";
            switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += digits[c >> 4];
                out += digits[c & 15];
            }
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The length of a well-formed sequence starting here, or 0.
            std::size_t len = 0;
            std::uint32_t cp = 0;
            if (c >= 0xC2 && c <= 0xDF) {
                len = 2;
                cp = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                len = 3;
                cp = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                len = 4;
                cp = c & 0x07;
            }
            bool ok = len > 0 && i + len <= n;
            for (std::size_t k = 1; ok && k < len; ++k) {
                ok = (s[i + k] & 0xC0) == 0x80;
                cp = cp << 6 | (s[i + k] & 0x3F);
            }
            // No overlong forms, no surrogates, nothing past U+10FFFF.
            ok = ok && !(len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) &&
                 !(len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
            if (ok) {
                out.append(text, i, len);
                i += len;
            } else {
                out += "\xEF\xBF\xBD";
                ++i;
            }
        }
    }
    return out + "\"";
}

const char *const NotRegular = "not a regular file";
const char *const LockedText = "locked by another program";
// How often an append tries for the lock, 1 ms apart: another station holds it for one write, and a
// station's loop must not stall behind a program that keeps the file locked.
constexpr int LockTries = 200;

// What became of the part of a line that was written when the rest could not be.
std::string TakenBack(std::size_t written, std::size_t size, bool undone, const std::string &why) {
    const std::string part = std::to_string(written) + " of " + std::to_string(size) + " bytes written";
    return undone ? " (" + part + ", then removed)"
                  : " (" + part + "; they could not be removed: " + why + ")";
}

std::string HexId(std::uint16_t id) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

} // namespace

std::string IsoUtc(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
    return text;
}

std::string RecordJson(const UpdateRecord &r) {
    std::string j = "{";
    auto field = [&j](const char *name, const std::string &value) {
        if (j.size() > 1)
            j += ",";
        j += "\"";
        j += name;
        j += "\":";
        j += value;
    };
    const auto null = [](bool known, const std::string &value) { return known ? value : std::string("null"); };
    field("start", JsonText(IsoUtc(r.start)));
    field("end", JsonText(IsoUtc(r.end)));
    field("port", JsonText(r.port));
    field("usb_vendor_id", null(r.usbVendorId.has_value(), JsonText(HexId(r.usbVendorId.value_or(0)))));
    field("usb_product_id", null(r.usbProductId.has_value(), JsonText(HexId(r.usbProductId.value_or(0)))));
    field("serial_number", null(!r.serialNumber.empty(), JsonText(r.serialNumber)));
    field("firmware_path", JsonText(r.firmwarePath));
    field("firmware_size", null(r.firmwareSize.has_value(), std::to_string(r.firmwareSize.value_or(0))));
    field("firmware_sha256", null(!r.firmwareSha256.empty(), JsonText(r.firmwareSha256)));
    field("image_size", std::to_string(r.imageSize));
    field("image_sha256", null(!r.imageSha256.empty(), JsonText(r.imageSha256)));
    field("result", JsonText(r.result));
    field("message", null(!r.message.empty(), JsonText(r.message)));
    field("stage", std::to_string(r.stage));
    field("pages_sent", std::to_string(r.pagesSent));
    field("duration_ms", std::to_string(r.durationMs));
    return j + "}";
}

bool AppendLine(const std::string &utf8Path, const std::string &line, std::string &error) {
    std::string whole = line + "\n";
    // Only a regular file takes a record: a pipe would wait for a reader, a device may do anything on
    // being opened. Refused before opening, and once open again, in case the name changed meanwhile.
    std::error_code ec;
    const std::filesystem::file_status named = std::filesystem::status(Utf8Path(utf8Path), ec);
    if (!ec && std::filesystem::exists(named) && !std::filesystem::is_regular_file(named)) {
        error = NotRegular;
        return false;
    }
#ifdef _WIN32
    // Read access is what LockFileEx asks for, and what the look at the last line end needs.
    HANDLE file = ::CreateFileW(Utf8Path(utf8Path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = std::system_category().message(static_cast<int>(::GetLastError()));
        return false;
    }
    const auto fail = [&](const std::string &reason) {
        ::CloseHandle(file);
        error = reason;
        return false;
    };
    if (::GetFileType(file) != FILE_TYPE_DISK)
        return fail(NotRegular);
    // The lock keeps lines whole also where appends are not atomic by themselves (a network share, Wine),
    // and makes the size read below the place where this line begins.
    bool locked = false;
    for (int tries = 0; !locked && tries < LockTries; ++tries) {
        OVERLAPPED wholeFile{};
        locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                              MAXDWORD, &wholeFile) != 0;
        if (!locked)
            ::Sleep(1);
    }
    if (!locked)
        return fail(LockedText);
    const auto unlock = [&] {
        OVERLAPPED wholeFile{};
        ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &wholeFile);
    };
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file, &size)) {
        const DWORD err = ::GetLastError();
        unlock();
        return fail(std::system_category().message(static_cast<int>(err)));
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
    // The offset that means "the end of the file".
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, whole.data(), static_cast<DWORD>(whole.size()), &written, &atEnd);
    const DWORD err = ::GetLastError();
    std::string reason;
    if (!ok || written != whole.size()) {
        reason = ok ? std::string("short write") : std::system_category().message(static_cast<int>(err));
        if (written > 0) {
            // Whatever part of the line got there goes again, so that the next line starts clean.
            const bool undone = ::SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && ::SetEndOfFile(file);
            reason +=
                TakenBack(written, whole.size(), undone,
                          undone ? "" : std::system_category().message(static_cast<int>(::GetLastError())));
        }
    }
    unlock();
    ::CloseHandle(file);
    if (!reason.empty()) {
        error = reason;
        return false;
    }
    return true;
#else
    // Without blocking: a name that became a pipe since the look above is refused, not waited on.
    constexpr int flags = O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(utf8Path.c_str(), O_RDWR | flags, 0644);
    if (fd < 0 && errno == EACCES)
        fd = ::open(utf8Path.c_str(), O_WRONLY | flags, 0644); // may be written, not read
    if (fd < 0) {
        error = errno == ENXIO ? NotRegular : std::strerror(errno);
        return false;
    }
    const auto fail = [&](const std::string &reason) {
        ::close(fd);
        error = reason;
        return false;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return fail(NotRegular);
    // Other writers of the record take the same lock; theirs is held for one write. A file system
    // without locks is written to all the same.
    bool locked = false, busy = false;
    for (int tries = 0; !locked && tries < LockTries; ++tries) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        busy = !locked && (errno == EWOULDBLOCK || errno == EINTR);
        if (!busy)
            break;
        ::usleep(1000);
    }
    if (busy)
        return fail(LockedText);
    const off_t end = ::lseek(fd, 0, SEEK_END);
    char last = '\n';
    if (end > 0 && ::pread(fd, &last, 1, end - 1) == 1 && last != '\n')
        whole.insert(0, "\n");
    std::size_t done = 0;
    int err = 0;
    while (done < whole.size()) {
        const ssize_t put = ::write(fd, whole.data() + done, whole.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            err = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    std::string reason;
    if (done < whole.size()) {
        reason = std::strerror(err);
        if (done > 0) {
            // Whatever part of the line got there goes again, so that the next line starts clean. An
            // append leaves the offset at its end, which places the part whoever else wrote before it.
            const off_t after = ::lseek(fd, 0, SEEK_CUR);
            const bool undone =
                after >= static_cast<off_t>(done) && ::ftruncate(fd, after - static_cast<off_t>(done)) == 0;
            reason += TakenBack(done, whole.size(), undone, undone ? "" : std::strerror(errno));
        }
    }
    if (locked)
        ::flock(fd, LOCK_UN);
    if (::close(fd) != 0 && reason.empty())
        reason = std::strerror(errno);
    if (!reason.empty()) {
        error = reason;
        return false;
    }
    return true;
#endif
}
