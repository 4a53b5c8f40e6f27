// The bridge functions over Windows' COM-port API: CP210x bridges found through SetupAPI, ports opened
// as \\.\COMn. Reads return at once with what has arrived; writes are bounded in time. All calls must
// come from one thread.
#include "ComBridge.h"
#include "Bridge.h"
#include "ComReceiver.h"

#include <windows.h>

// initguid.h first: SetupAPI's class GUIDs are then defined, not only declared, in this file.
#include <initguid.h>

#include <devguid.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

std::string Upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::wstring Wide(const std::string &utf8) {
    if (utf8.empty())
        return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string Utf8(const std::wstring &wide) {
    if (wide.empty())
        return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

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
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
        reason.pop_back();
    if (reason.empty())
        reason = "Windows error " + std::to_string(error);
    return port + ": " + reason;
}

namespace {

struct PortEntry {
    std::string name; // "COM5"
    std::string description;
    std::string serialNumber;
    std::uint16_t vendorId = 0, productId = 0;
};

std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property) {
    wchar_t buffer[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE *>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr))
        return {};
    return Utf8(buffer);
}

// The CP210x bridges among the present COM ports.
std::vector<PortEntry> ListBridges() {
    std::vector<PortEntry> ports;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return ports;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t id[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr))
            continue;
        const std::string instance = Utf8(id);
        std::uint16_t vendor = 0, product = 0;
        if (!ParseUsbIds(instance, &vendor, &product) || !IsBridgeUsbId(vendor, product))
            continue;

        HKEY key = SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        wchar_t portName[64] = {};
        DWORD size = sizeof portName - sizeof(wchar_t);
        DWORD type = 0;
        const LONG read =
            RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE *>(portName), &size);
        RegCloseKey(key);
        if (read != ERROR_SUCCESS || type != REG_SZ)
            continue;

        PortEntry entry{Utf8(portName), RegistryText(set, device, SPDRP_FRIENDLYNAME), {}, vendor, product};
        if (entry.description.empty())
            entry.description = RegistryText(set, device, SPDRP_DEVICEDESC);
        if (entry.description.empty())
            entry.description = entry.name;
        // The instance id ends in the bridge's serial number when it has one.
        if (const std::size_t slash = instance.rfind('\\'); slash != std::string::npos)
            entry.serialNumber = instance.substr(slash + 1);
        ports.push_back(std::move(entry));
    }
    SetupDiDestroyDeviceInfoList(set);
    std::sort(ports.begin(), ports.end(), [](const PortEntry &a, const PortEntry &b) {
        const unsigned na = ComPortNumber(a.name), nb = ComPortNumber(b.name);
        return na != nb ? na < nb : a.name < b.name;
    });
    return ports;
}

class ComBackend final : public BridgeBackend {
public:
    ComBackend() = default;
    ComBackend(const ComBackend &) = delete;
    ComBackend &operator=(const ComBackend &) = delete;
    // A board's bridge goes with its update: its ports are freed for the next one.
    ~ComBackend() override {
        for (auto &entry : open_) {
            entry.second.receiver.reset();
            CloseHandle(entry.second.handle);
        }
    }

    SI_STATUS GetNumDevices(DWORD *numDevices) override {
        Refresh();
        *numDevices = static_cast<DWORD>(ports_.size());
        return SI_SUCCESS;
    }

    SI_STATUS GetProductString(DWORD deviceNum, char *productString, DWORD options) override {
        const PortEntry *entry = Entry(deviceNum);
        if (!entry)
            return SI_DEVICE_NOT_FOUND;
        const std::string *text = nullptr;
        switch (options) {
        case SI_RETURN_SERIAL_NUMBER:
            text = &entry->serialNumber;
            break;
        case SI_RETURN_DESCRIPTION:
            text = &entry->description;
            break;
        case SI_RETURN_LINK_NAME:
            text = &entry->name;
            break;
        default:
            return SI_INVALID_PARAMETER;
        }
        const std::size_t n = std::min<std::size_t>(text->size(), SI_MAX_DEVICE_STRLEN - 1);
        std::memcpy(productString, text->data(), n);
        productString[n] = '\0';
        return SI_SUCCESS;
    }

    SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) override {
        lastOpenError_.clear();
        const PortEntry *entry = Entry(deviceNum);
        if (!entry) {
            lastOpenError_ = "no serial bridge at index " + std::to_string(deviceNum);
            return SI_DEVICE_NOT_FOUND;
        }
        const std::string name = entry->name;
        HANDLE port = CreateFileW(Wide(ComDevicePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            lastOpenError_ = ComOpenFailureText(name, error);
            return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SI_DEVICE_NOT_FOUND
                                                                                  : SI_DEVICE_IO_FAILED;
        }
        // A file or another device opened by a wrong name has no line settings: refuse it as a port.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port, &dcb)) {
            lastOpenError_ = ComOpenFailureText(name, ERROR_NOT_SUPPORTED);
            CloseHandle(port);
            return SI_DEVICE_IO_FAILED;
        }
        // Raw bytes both ways: no flow control, no character substitution, no stop on a line error.
        dcb.fBinary = TRUE;
        dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = dcb.fInX = FALSE;
        dcb.fErrorChar = dcb.fNull = FALSE;
        dcb.fAbortOnError = FALSE;
        SetCommState(port, &dcb);
        // A fresh open starts from an empty line, as the bridge does after it is plugged in.
        PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

        const std::uintptr_t id = nextHandle_++;
        open_.emplace(id, OpenPort{port, dcb.BaudRate, name});
        SetTimeouts(open_.at(id));
        open_.at(id).receiver = std::make_unique<ComReceiver>(port, [this] { Arrived(); });
        *handle = reinterpret_cast<SI_HANDLE>(id);
        return SI_SUCCESS;
    }

    SI_STATUS Close(SI_HANDLE handle) override {
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == open_.end())
            return SI_INVALID_HANDLE;
        it->second.receiver.reset();
        CloseHandle(it->second.handle);
        open_.erase(it);
        return SI_SUCCESS;
    }

    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override {
        OpenPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        SerialLineSettings line;
        if (!DecodeLineControl(lineControl, &line))
            return SI_INVALID_PARAMETER;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port->handle, &dcb))
            return SI_DEVICE_IO_FAILED;
        dcb.ByteSize = static_cast<BYTE>(line.dataBits);
        switch (line.parity) {
        case 'O':
            dcb.Parity = ODDPARITY;
            break;
        case 'E':
            dcb.Parity = EVENPARITY;
            break;
        case 'M':
            dcb.Parity = MARKPARITY;
            break;
        case 'S':
            dcb.Parity = SPACEPARITY;
            break;
        default:
            dcb.Parity = NOPARITY;
            break;
        }
        dcb.fParity = dcb.Parity != NOPARITY;
        dcb.StopBits = line.oneAndHalfStop ? ONE5STOPBITS : line.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
        if (SetCommState(port->handle, &dcb))
            return SI_SUCCESS;
        // Many UARTs send 1.5 stop bits only with 5 data bits; 2 are read correctly wherever 1.5 are.
        if (line.oneAndHalfStop) {
            dcb.StopBits = TWOSTOPBITS;
            if (SetCommState(port->handle, &dcb))
                return SI_SUCCESS;
        }
        return SI_INVALID_PARAMETER;
    }

    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override {
        OpenPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (baudRate == 0 || baudRate > 0x7FFFFFFF)
            return SI_INVALID_PARAMETER;
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port->handle, &dcb))
            return SI_DEVICE_IO_FAILED;
        dcb.BaudRate = baudRate;
        if (!SetCommState(port->handle, &dcb))
            return SI_INVALID_PARAMETER;
        port->baudRate = baudRate;
        SetTimeouts(*port);
        return SI_SUCCESS;
    }

    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override {
        OpenPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (bytesToWrite == 0)
            return SI_SUCCESS;
        DWORD done = 0;
        const BOOL ok = ComWriteWait(port->handle, buffer, bytesToWrite, &done);
        *bytesWritten = done;
        if (ok && done == bytesToWrite)
            return SI_SUCCESS;
        // What did not leave in time is dropped, so that it cannot turn up after the count was reported.
        PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
        return ok ? SI_WRITE_TIMEOUT : SI_WRITE_ERROR;
    }

    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override {
        OpenPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (bytesToRead == 0)
            return SI_SUCCESS;
        std::size_t got = 0;
        if (!port->receiver->Take(buffer, bytesToRead, &got))
            return SI_READ_ERROR;
        *bytesReturned = static_cast<DWORD>(got);
        return SI_SUCCESS;
    }

    SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) override {
        OpenPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(port->handle, &errors, &status))
            return SI_READ_ERROR;
        // What the receiver took in; bytes still in the driver's queue are its a moment later.
        *numBytesInQueue = static_cast<DWORD>(port->receiver->Waiting());
        return SI_SUCCESS;
    }

    BridgePortInfo PortInfo(SI_HANDLE handle) const override {
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == open_.end())
            return {};
        BridgePortInfo info;
        info.port = it->second.name;
        // The bridge's USB ids and the serial number at the end of its device instance id.
        for (const PortEntry &entry : ListBridges()) {
            if (entry.name != info.port)
                continue;
            info.usbVendorId = entry.vendorId;
            info.usbProductId = entry.productId;
            info.serialNumber = entry.serialNumber;
            break;
        }
        return info;
    }

    std::string LastOpenError() const override { return lastOpenError_; }

    bool NotifyArrivals(std::function<void()> arrived) override {
        std::lock_guard<std::mutex> hold(arrivedLock_);
        arrived_ = std::move(arrived);
        return true;
    }

    void SetNamedPort(const std::string &name) override {
        namedPort_ = name;
        listed_ = false;
    }

private:
    struct OpenPort {
        HANDLE handle;
        DWORD baudRate;
        std::string name; // "COM5"
        std::unique_ptr<ComReceiver> receiver;
    };

    // On a receiver's thread.
    void Arrived() {
        std::lock_guard<std::mutex> hold(arrivedLock_);
        if (arrived_)
            arrived_();
    }

    // Reads are the receiver's (see ComReceiver::ReadTimeouts). A write may take one second plus the time
    // its bytes need on the line (12 bits each at most), as on Linux.
    static void SetTimeouts(const OpenPort &port) {
        COMMTIMEOUTS timeouts{};
        ComReceiver::ReadTimeouts(timeouts);
        const DWORD baud = std::max<DWORD>(port.baudRate, 300);
        timeouts.WriteTotalTimeoutMultiplier = (12 * 1000 + baud - 1) / baud;
        timeouts.WriteTotalTimeoutConstant = 1000;
        SetCommTimeouts(port.handle, &timeouts);
    }

    void Refresh() {
        listed_ = true;
        if (!namedPort_.empty()) {
            const std::string name = ComPortName(namedPort_);
            ports_ = {{name, name, {}, 0, 0}};
            return;
        }
        ports_ = ListBridges();
    }

    const PortEntry *Entry(DWORD deviceNum) {
        if (!listed_)
            Refresh();
        return deviceNum < ports_.size() ? &ports_[deviceNum] : nullptr;
    }

    OpenPort *Port(SI_HANDLE handle) {
        const auto it = open_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == open_.end() ? nullptr : &it->second;
    }

    std::string namedPort_;
    std::vector<PortEntry> ports_; // as of the last listing; indices refer to it
    bool listed_ = false;
    // Handles are tokens, never reused, so a stale one is always recognised as closed.
    std::map<std::uintptr_t, OpenPort> open_;
    std::uintptr_t nextHandle_ = 1;
    std::string lastOpenError_;
    std::mutex arrivedLock_;
    std::function<void()> arrived_;
};

} // namespace

BridgeBackend &SerialBridge() {
    static ComBackend backend;
    return backend;
}

std::unique_ptr<BridgeBackend> MakeSerialBridge() {
    return std::make_unique<ComBackend>();
}

std::vector<std::string> ListBridgePorts() {
    std::vector<std::string> names;
    for (const PortEntry &entry : ListBridges())
        names.push_back(entry.name);
    return names;
}

bool PortPresent(const std::string &port) {
    // The system's name table holds the COM ports that are there now.
    wchar_t target[1024];
    if (QueryDosDeviceW(Wide(ComPortName(port)).c_str(), target, 1024) != 0)
        return true;
    // Wine keeps a COM port as a link in its prefix, which that table does not list; an open without any
    // access finds it. On Windows a name missing from the table names nothing, and this open fails too.
    const HANDLE handle = CreateFileW(Wide(ComDevicePath(port)).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(handle);
    return true;
}
