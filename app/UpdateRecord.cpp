#include "UpdateRecord.h"

#include "Utf8Path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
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
    field("result", JsonText(r.result));
    field("message", null(!r.message.empty(), JsonText(r.message)));
    field("stage", std::to_string(r.stage));
    field("pages_sent", std::to_string(r.pagesSent));
    field("duration_ms", std::to_string(r.durationMs));
    return j + "}";
}

bool AppendLine(const std::string &utf8Path, const std::string &line, std::string &error) {
    const std::string whole = line + "\n";
#ifdef _WIN32
    const std::filesystem::path path = Utf8Path(utf8Path);
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end, as O_APPEND does. The lock
    // around the write keeps lines whole also where appends are not atomic by themselves (a network
    // share, Wine); read access is what LockFileEx asks for.
    HANDLE file = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = std::system_category().message(static_cast<int>(::GetLastError()));
        return false;
    }
    OVERLAPPED whole_file{};
    const bool locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole_file) != 0;
    // The offset that means "the end of the file", for systems that do not honour the access alone.
    OVERLAPPED atEnd{};
    atEnd.Offset = atEnd.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, whole.data(), static_cast<DWORD>(whole.size()), &written, &atEnd);
    const DWORD err = ::GetLastError();
    if (locked) {
        OVERLAPPED unlock{};
        ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &unlock);
    }
    ::CloseHandle(file);
    if (!ok || written != whole.size()) {
        error = ok ? "short write" : std::system_category().message(static_cast<int>(err));
        return false;
    }
    return true;
#else
    const int fd = ::open(utf8Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    const ssize_t put = ::write(fd, whole.data(), whole.size());
    const int err = errno;
    const bool closed = ::close(fd) == 0;
    if (put != static_cast<ssize_t>(whole.size()) || !closed) {
        error = put < 0 ? std::strerror(err) : "short write";
        return false;
    }
    return true;
#endif
}
