// A stand-in for the bridge vendor's SiUSBXp.dll, for tests only (never shipped): it exports the
// library's functions with the library's declarations and serves each device over a COM port, so under
// Wine it reaches tarnwick-board through a link in the prefix as the real library reaches a board.
//
//   SIUSBXP_DOUBLE_PORTS   the devices, by COM port: "COM21,COM22" lists two devices (none when unset);
//                          each has the serial number "DBL" and its place here ("DBL0", "DBL1")
//   SIUSBXP_DOUBLE_UNPLUG  "COM21 2": the device on COM21 is unplugged once two handles were closed; the
//                          devices after it are listed one place lower, as the library renumbers them
//   SIUSBXP_DOUBLE_SERIALS "terminal": a device's serial number also tells which terminal its COM port's
//                          link in the prefix leads to ("DBL0-" and the terminal's change time), so a
//                          board swapped on that port is another device, as it is behind a real bridge;
//                          a device whose link leads to no terminal is unplugged (the devices after it
//                          are listed one place lower)
//   SIUSBXP_DOUBLE_BLOCK   when set, SI_Read asked for more than is queued blocks for good (as the real
//                          library waits for its read timeout), after a line on standard error
//   SIUSBXP_DOUBLE_LOG     a file that gets one line per call of interest (opens, reads, timeouts)
//
// Built without SI_SetLineControl (SIUSBXP_DOUBLE_LACKING) it is a library the program must refuse.
#include "SiUsbXp.h"

#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#define EXPORT extern "C" __declspec(dllexport)

namespace {

DWORD readTimeout = 1000, writeTimeout = 1000;
unsigned closes = 0;

std::vector<std::string> Plugged() {
    std::vector<std::string> ports;
    const char *list = std::getenv("SIUSBXP_DOUBLE_PORTS");
    std::string item;
    for (const char *c = list ? list : "";; ++c) {
        if (*c == ',' || *c == '\0') {
            if (!item.empty())
                ports.push_back(item);
            item.clear();
            if (*c == '\0')
                break;
        } else {
            item += *c;
        }
    }
    return ports;
}

// The devices still plugged in.
std::vector<std::string> Ports() {
    std::vector<std::string> ports = Plugged();
    char gone[64] = {};
    unsigned after = 0;
    const char *unplug = std::getenv("SIUSBXP_DOUBLE_UNPLUG");
    if (unplug && std::sscanf(unplug, "%63s %u", gone, &after) == 2 && closes >= after) {
        for (auto it = ports.begin(); it != ports.end(); ++it) {
            if (*it == gone) {
                ports.erase(it);
                break;
            }
        }
    }
    if (const char *serials = std::getenv("SIUSBXP_DOUBLE_SERIALS");
        serials && std::strcmp(serials, "terminal") == 0) {
        for (auto it = ports.begin(); it != ports.end();) {
            const std::string path = "\\\\.\\" + *it;
            const HANDLE port = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, 0, nullptr);
            if (port == INVALID_HANDLE_VALUE) {
                it = ports.erase(it);
            } else {
                CloseHandle(port);
                ++it;
            }
        }
    }
    return ports;
}

// When the terminal behind a COM port of the Wine prefix was made: its link's entry in dosdevices has the
// terminal's times. Empty when not found.
std::string TerminalTime(const std::string &port) {
    char config[1024];
    const DWORD length = GetEnvironmentVariableA("WINECONFIGDIR", config, sizeof config);
    if (length < 5 || length >= sizeof config)
        return {};
    const std::string directory = "\\\\?\\" + std::string(config + 4) + "\\dosdevices";
    const HANDLE list = CreateFileA(directory.c_str(), FILE_LIST_DIRECTORY,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (list == INVALID_HANDLE_VALUE)
        return {};
    std::string time;
    alignas(8) BYTE entries[16 * 1024];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
         time.empty() && GetFileInformationByHandleEx(list, kind, entries, sizeof entries);
         kind = FileIdBothDirectoryInfo) {
        for (DWORD at = 0;;) {
            const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(entries + at);
            std::string name;
            for (DWORD i = 0; i < entry->FileNameLength / sizeof(WCHAR); ++i)
                name += static_cast<char>(entry->FileName[i]);
            if (_stricmp(name.c_str(), port.c_str()) == 0)
                time = std::to_string(static_cast<unsigned long long>(entry->ChangeTime.QuadPart));
            if (entry->NextEntryOffset == 0)
                break;
            at += entry->NextEntryOffset;
        }
    }
    CloseHandle(list);
    return time;
}

// The serial number of a device: its place among all devices, plugged or not, and with
// SIUSBXP_DOUBLE_SERIALS=terminal which terminal is behind it.
std::string SerialNumber(const std::string &port) {
    const std::vector<std::string> all = Plugged();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] != port)
            continue;
        std::string serial = "DBL" + std::to_string(i);
        const char *serials = std::getenv("SIUSBXP_DOUBLE_SERIALS");
        if (serials && std::strcmp(serials, "terminal") == 0)
            serial += "-" + TerminalTime(port);
        return serial;
    }
    return "DBL?";
}

void Log(const std::string &line) {
    if (const char *path = std::getenv("SIUSBXP_DOUBLE_LOG")) {
        if (FILE *f = std::fopen(path, "ab")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
}

DWORD Queued(HANDLE port) {
    DWORD errors = 0;
    COMSTAT status{};
    return ClearCommError(port, &errors, &status) ? status.cbInQue : 0;
}

void ApplyTimeouts(HANDLE port) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD; // reads are paced below, by the read timeout
    t.WriteTotalTimeoutConstant = writeTimeout;
    SetCommTimeouts(port, &t);
}

} // namespace

EXPORT siusbxp::Status WINAPI SI_GetNumDevices(LPDWORD numDevices) {
    if (!numDevices)
        return 0x06;
    *numDevices = static_cast<DWORD>(Ports().size());
    return 0;
}

EXPORT siusbxp::Status WINAPI SI_GetProductString(DWORD deviceNum, LPVOID deviceString, DWORD flags) {
    const std::vector<std::string> ports = Ports();
    if (deviceNum >= ports.size())
        return 0xFF;
    std::string text;
    switch (flags) {
    case 0:
        text = SerialNumber(ports[deviceNum]);
        break;
    case 1:
        text = "CP2102 USBXpress Device";
        break;
    case 3:
        text = "10C4";
        break;
    case 4:
        text = "EA61";
        break;
    default:
        return 0x06;
    }
    std::memcpy(deviceString, text.c_str(), text.size() + 1);
    return 0;
}

EXPORT siusbxp::Status WINAPI SI_Open(DWORD deviceNum, HANDLE *handle) {
    const std::vector<std::string> ports = Ports();
    if (deviceNum >= ports.size())
        return 0xFF;
    const std::string path = "\\\\.\\" + ports[deviceNum];
    HANDLE port =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return 0xFF;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fDsrSensitivity = dcb.fErrorChar = dcb.fNull = dcb.fAbortOnError = FALSE;
    if (dcb.Parity > SPACEPARITY) // as Wine reads a pseudo-terminal's parity back
        dcb.Parity = NOPARITY;
    SetCommState(port, &dcb);
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    ApplyTimeouts(port);
    *handle = port;
    Log("open " + std::to_string(deviceNum) + " " + ports[deviceNum]);
    return 0;
}

EXPORT siusbxp::Status WINAPI SI_Close(HANDLE handle) {
    if (!CloseHandle(handle))
        return 0x01;
    ++closes;
    return 0;
}

EXPORT siusbxp::Status WINAPI SI_Read(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesReturned,
                                      OVERLAPPED *overlapped) {
    if (overlapped)
        return 0x06; // the program must read synchronously
    *bytesReturned = 0;
    const DWORD queued = Queued(handle);
    Log("read " + std::to_string(bytesToRead) + " of " + std::to_string(queued));
    if (bytesToRead > queued) {
        if (std::getenv("SIUSBXP_DOUBLE_BLOCK")) {
            std::fprintf(stderr, "SiUSBXp double: SI_Read asked for %lu bytes with %lu queued\n",
                         static_cast<unsigned long>(bytesToRead), static_cast<unsigned long>(queued));
            std::fflush(stderr);
            Sleep(INFINITE);
        }
        // As the library does: wait for the rest up to the read timeout.
        const DWORD start = GetTickCount();
        while (Queued(handle) < bytesToRead && GetTickCount() - start < readTimeout)
            Sleep(1);
    }
    DWORD got = 0;
    if (!ReadFile(handle, buffer, bytesToRead, &got, nullptr))
        return 0x02;
    *bytesReturned = got;
    return got < bytesToRead ? 0x0D : 0;
}

EXPORT siusbxp::Status WINAPI SI_Write(HANDLE handle, LPVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                       OVERLAPPED *overlapped) {
    if (overlapped)
        return 0x06;
    DWORD done = 0;
    const BOOL ok = WriteFile(handle, buffer, bytesToWrite, &done, nullptr);
    *bytesWritten = done;
    return ok && done == bytesToWrite ? 0 : 0x04;
}

EXPORT siusbxp::Status WINAPI SI_SetTimeouts(DWORD read, DWORD write) {
    readTimeout = read;
    writeTimeout = write;
    Log("timeouts " + std::to_string(read) + " " + std::to_string(write));
    return 0;
}

EXPORT siusbxp::Status WINAPI SI_CheckRXQueue(HANDLE handle, LPDWORD numBytesInQueue, LPDWORD queueStatus) {
    *numBytesInQueue = Queued(handle);
    *queueStatus = *numBytesInQueue > 0 ? 0x02 : 0x00;
    return 0;
}

// The speed alone, as the bridge changes it, leaving the line as it was set.
EXPORT siusbxp::Status WINAPI SI_SetBaudRate(HANDLE handle, DWORD baudRate) {
    ULONG speed = baudRate;
    DWORD returned = 0;
    const DWORD setBaudRate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
    return DeviceIoControl(handle, setBaudRate, &speed, sizeof speed, nullptr, 0, &returned, nullptr) ? 0
                                                                                                      : 0x09;
}

#ifndef SIUSBXP_DOUBLE_LACKING
// The line alone, as the bridge sets it; 1.5 stop bits as 2 where the port cannot send 1.5.
EXPORT siusbxp::Status WINAPI SI_SetLineControl(HANDLE handle, WORD lineControl) {
    const int parity = (lineControl >> 4) & 0x0F, stop = lineControl & 0x0F;
    if (parity > 4)
        return 0x06;
    struct {
        UCHAR StopBits, Parity, WordLength;
    } line{static_cast<UCHAR>(stop == 1   ? ONE5STOPBITS
                              : stop == 2 ? TWOSTOPBITS
                                          : ONESTOPBIT),
           static_cast<UCHAR>(parity), static_cast<UCHAR>(lineControl >> 8)};
    const DWORD setLineControl = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
    DWORD returned = 0;
    if (DeviceIoControl(handle, setLineControl, &line, sizeof line, nullptr, 0, &returned, nullptr))
        return 0;
    line.StopBits = TWOSTOPBITS;
    return stop == 1 &&
                   DeviceIoControl(handle, setLineControl, &line, sizeof line, nullptr, 0, &returned, nullptr)
               ? 0
               : 0x06;
}
#endif
