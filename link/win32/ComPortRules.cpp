/*
 * Turns COM port names, USB id strings and Windows error codes into the forms the COM-port code
 * works with, touching no port and keeping no state. Names are matched without regard to case, and
 * one digit check decides both what counts as a numbered port and which names are put in capitals.
 * Device paths are built from the shown name, so both forms follow the same rule.
 */
#include "ComPortRules.h"
#include "Utf16.h"

#include <windows.h>

#include <cctype>

namespace {

std::string Upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads exactly four hex digits from at; a short string or another character gives -1, which no
// valid value can equal. "10C4" runs 1, 16, 268, 4292.
int HexValue(const std::string &s, std::size_t at) {
    int value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        if (i >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i])))
            return -1;
        const char c = s[i];
        value = value * 16 + (c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

} // namespace

std::string ComPortName(const std::string &name) {
    // The prefix is taken off before the name is judged, so "\\.\com5" becomes "COM5" and
    // ComDevicePath never doubles it.
    if (name.rfind("\\\\.\\", 0) == 0)
        return ComPortName(name.substr(4));
    const std::string upper = Upper(name);
    return upper.rfind("COM", 0) == 0 && ComPortNumber(upper) != ~0u ? upper : name;
}

std::string ComDevicePath(const std::string &name) {
    return "\\\\.\\" + ComPortName(name);
}

unsigned ComPortNumber(const std::string &name) {
    const std::string upper = Upper(name);
    // One to four digits after "COM" keep n at 9999 or less, so it can neither overflow nor meet
    // the ~0u that means no number.
    if (upper.size() < 4 || upper.size() > 7 || upper.rfind("COM", 0) != 0)
        return ~0u;
    unsigned n = 0;
    for (std::size_t i = 3; i < upper.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(upper[i])))
            return ~0u;
        n = n * 10 + static_cast<unsigned>(upper[i] - '0');
    }
    return n;
}

bool ParseUsbIds(const std::string &deviceId, std::uint16_t *vendorId, std::uint16_t *productId) {
    const std::string upper = Upper(deviceId);
    const std::size_t vid = upper.find("VID_");
    const std::size_t pid = upper.find("PID_");
    if (vid == std::string::npos || pid == std::string::npos)
        return false;
    const int v = HexValue(upper, vid + 4), p = HexValue(upper, pid + 4);
    // Both ids must parse before either output is written; on false the caller's values are
    // unchanged.
    if (v < 0 || p < 0)
        return false;
    *vendorId = static_cast<std::uint16_t>(v);
    *productId = static_cast<std::uint16_t>(p);
    return true;
}

std::string ComOpenFailureText(const std::string &port, std::uint32_t error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
        return port + ": no such port; is the board plugged in?";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
        return port + ": in use by another program";
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
        return port + ": the port does not answer; unplug the board and plug it in again";
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        return port + ": not a serial port";
    default:
        break;
    }
    // Windows' own text in English where it has it, else in the system's language.
    wchar_t *text = nullptr;
    std::string reason;
    for (const DWORD language : {DWORD(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD(0)}) {
        if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, error, language, reinterpret_cast<wchar_t *>(&text), 0, nullptr) != 0) {
            reason = Utf8(text);
            LocalFree(text);
            break;
        }
    }
    // System messages usually end in a full stop and a line break, which would spoil a one-line
    // text.
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    if (reason.empty())
        reason = "Windows error " + std::to_string(error);
    return port + ": " + reason;
}
