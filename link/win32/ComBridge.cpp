// The bridge functions over Windows' COM-port API: CP210x bridges found through SetupAPI, ports opened
// as \\.\COMn. Reads return at once with what has arrived; writes are bounded in time. All calls must
// come from one thread.
#include "ComBridge.h"
#include "BridgeComPorts.h"
#include "ComPortRules.h"
#include "ComReceiver.h"
#include "PortList.h"
#include "SerialRules.h"
#include "Utf16.h"

#include <windows.h>

// initguid.h first: SetupAPI's class GUIDs are then defined, not only declared, in this file.
#include <initguid.h>

#include <devguid.h>
#include <devpropdef.h>
#include <setupapi.h>
#include <winioctl.h>
#include <winternl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The serial drivers' own requests for the speed alone and the line alone (ntddser.h, which MinGW-w64
// cannot include by itself): SetCommState sets everything at once from a whole DCB, and Wine, on a
// pseudo-terminal, reads back a line it then refuses to set again.
constexpr DWORD SerialSetBaudRate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD SerialSetLineControl = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 3, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct SerialLineControl {
    UCHAR StopBits; // 0: 1, 1: 1.5, 2: 2, as the DCB counts them
    UCHAR Parity;   // as the DCB: NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY
    UCHAR WordLength;
};

// A driver request on a port opened for overlapped I/O (the receiver's reads need that): it must be given an
// OVERLAPPED of its own, and is waited for here.
BOOL SerialRequest(HANDLE port, DWORD code, void *in, DWORD inSize) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent)
        return FALSE;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(port, code, in, inSize, nullptr, 0, &returned, &ov) ||
              GetLastError() == ERROR_IO_PENDING;
    if (ok)
        ok = GetOverlappedResult(port, &ov, &returned, TRUE);
    CloseHandle(ov.hEvent);
    return ok;
}

bool SetLine(HANDLE port, BYTE stopBits, BYTE parity, BYTE dataBits) {
    SerialLineControl line{stopBits, parity, dataBits};
    if (SerialRequest(port, SerialSetLineControl, &line, sizeof line))
        return true;
    // A driver without the request takes the whole state.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    dcb.ByteSize = dataBits;
    dcb.Parity = parity;
    dcb.fParity = parity != NOPARITY;
    dcb.StopBits = stopBits;
    return SetCommState(port, &dcb);
}

std::string RegistryText(HDEVINFO set, SP_DEVINFO_DATA &device, DWORD property) {
    wchar_t buffer[512] = {};
    if (!SetupDiGetDeviceRegistryPropertyW(set, &device, property, nullptr, reinterpret_cast<BYTE *>(buffer),
                                           sizeof buffer - sizeof(wchar_t), nullptr))
        return {};
    return Utf8(buffer);
}

// The bridge's serial number: the instance id ends in it when it has one.
std::string SerialOf(const std::string &instance) {
    const std::size_t slash = instance.rfind('\\');
    return slash == std::string::npos ? std::string() : instance.substr(slash + 1);
}

// The CP210x bridges among the present COM ports.
std::vector<ListedPort> ListBridges() {
    std::vector<ListedPort> ports;
    ForEachBridgeComPort([&](const BridgeComPort &bridge) {
        ListedPort entry{bridge.port,
                         RegistryText(bridge.set, bridge.device, SPDRP_FRIENDLYNAME),
                         {},
                         bridge.vendor,
                         bridge.product};
        if (entry.description.empty())
            entry.description = RegistryText(bridge.set, bridge.device, SPDRP_DEVICEDESC);
        if (entry.description.empty())
            entry.description = entry.name;
        entry.serialNumber = SerialOf(bridge.instance);
        ports.push_back(std::move(entry));
    });
    std::sort(ports.begin(), ports.end(), [](const ListedPort &a, const ListedPort &b) {
        const unsigned na = ComPortNumber(a.name), nb = ComPortNumber(b.name);
        return na != nb ? na < nb : a.name < b.name;
    });
    return ports;
}

} // namespace

void ForEachBridgeComPort(const std::function<void(const BridgeComPort &)> &each) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return;
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &device); ++i) {
        wchar_t id[512] = {};
        if (!SetupDiGetDeviceInstanceIdW(set, &device, id, 511, nullptr))
            continue;
        BridgeComPort bridge{set, device, Utf8(id), 0, 0, {}};
        if (!ParseUsbIds(bridge.instance, &bridge.vendor, &bridge.product) ||
            !IsBridgeUsbId(bridge.vendor, bridge.product))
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
        bridge.port = Utf8(portName);
        each(bridge);
    }
    SetupDiDestroyDeviceInfoList(set);
}

namespace {

// What a walk over the system's ports found of one COM port: what tells this plugging from the next, and
// the bridge's USB ids and serial number where it is a CP210x bridge's.
struct PortFound {
    std::string plugging;
    BridgePortInfo bridge;
};

std::string WineNode(const std::string &port);
// What the latest walk found of a port, if it began within maxAgeMs; else what a walk made now finds.
PortFound LatestLook(const std::string &port, ULONGLONG maxAgeMs);
// Whether this runs under Wine, whose COM ports are links in its prefix's dosdevices.
bool UnderWine();

// The port's handle goes with it: a board's bridge frees its ports for the next one.
struct ComPort : PortListBackend::OpenPort {
    ~ComPort() override {
        receiver.reset(); // its thread waits on the handle: it ends first
        CloseHandle(handle);
        if (written)
            CloseHandle(written);
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE written = nullptr; // the event of its writes
    DWORD baudRate = 0;
    std::unique_ptr<ComReceiver> receiver;
};

class ComBackend final : public PortListBackend {
public:
    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override {
        ComPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        SerialLineSettings line;
        if (!DecodeLineControl(lineControl, &line))
            return SI_INVALID_PARAMETER;
        BYTE parity = NOPARITY;
        switch (line.parity) {
        case 'O':
            parity = ODDPARITY;
            break;
        case 'E':
            parity = EVENPARITY;
            break;
        case 'M':
            parity = MARKPARITY;
            break;
        case 'S':
            parity = SPACEPARITY;
            break;
        }
        const BYTE dataBits = static_cast<BYTE>(line.dataBits);
        const BYTE stopBits = line.oneAndHalfStop  ? ONE5STOPBITS
                              : line.stopBits == 2 ? TWOSTOPBITS
                                                   : ONESTOPBIT;
        if (SetLine(port->handle, stopBits, parity, dataBits))
            return SI_SUCCESS;
        // Many UARTs send 1.5 stop bits only with 5 data bits; 2 are read correctly wherever 1.5 are.
        if (line.oneAndHalfStop && SetLine(port->handle, TWOSTOPBITS, parity, dataBits))
            return SI_SUCCESS;
        return SI_INVALID_PARAMETER;
    }

    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override {
        ComPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (baudRate == 0 || baudRate > 0x7FFFFFFF)
            return SI_INVALID_PARAMETER;
        // The speed alone: the line stays as SetLineControl set it.
        ULONG speed = baudRate;
        if (!SerialRequest(port->handle, SerialSetBaudRate, &speed, sizeof speed)) {
            DCB dcb{};
            dcb.DCBlength = sizeof dcb;
            if (!GetCommState(port->handle, &dcb))
                return SI_DEVICE_IO_FAILED;
            dcb.BaudRate = baudRate;
            if (!SetCommState(port->handle, &dcb))
                return SI_INVALID_PARAMETER;
        }
        port->baudRate = baudRate;
        SetTimeouts(*port);
        return SI_SUCCESS;
    }

    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override {
        ComPort *port = Port(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (bytesToWrite == 0)
            return SI_SUCCESS;
        DWORD done = 0;
        const BOOL ok = ComWriteWait(port->handle, port->written, buffer, bytesToWrite, &done);
        *bytesWritten = done;
        if (ok && done == bytesToWrite)
            return SI_SUCCESS;
        // What did not leave in time is dropped, so that it cannot turn up after the count was reported.
        PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
        return ok ? SI_WRITE_TIMEOUT : SI_WRITE_ERROR;
    }

    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override {
        ComPort *port = Port(handle);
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
        ComPort *port = Port(handle);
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
        const ComPort *open = Find<ComPort>(handle);
        if (!open)
            return {};
        // The bridge's USB ids and serial number from the walk that checked the board at the open, just
        // before (a second walk for them took as long again at every board's start).
        BridgePortInfo info = LatestLook(open->name, 100).bridge;
        info.port = open->name;
        return info;
    }

protected:
    std::vector<ListedPort> ListPorts() override { return ListBridges(); }
    std::string BoardBehind(const ListedPort &entry) override {
        return ComPortName(entry.name) + " @ " + ComPortPlugging(entry.name, true);
    }
    // A board told by its link under Wine is looked up by that link alone: a look at every port, at each
    // step's open of every board a station writes, held the window several milliseconds each time.
    bool IsBoardBehind(const ListedPort &entry, const std::string &board) override {
        const std::string named = ComPortName(entry.name) + " @ ";
        if (board.rfind(named + "node ", 0) == 0)
            return named + WineNode(entry.name) == board;
        return BoardBehind(entry) == board;
    }

    ListedPort NamedPort(const std::string &named) override {
        const std::string name = ComPortName(named);
        return {name, name, {}, {}, {}};
    }

    std::unique_ptr<OpenPort> OpenListed(const ListedPort &entry, DWORD, SI_STATUS *status) override {
        const std::string name = entry.name;
        HANDLE port = CreateFileW(Wide(ComDevicePath(name)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (port == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            OpenError(ComOpenFailureText(name, error));
            *status = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? SI_DEVICE_NOT_FOUND
                                                                                     : SI_DEVICE_IO_FAILED;
            return nullptr;
        }
        // A file or another device opened by a wrong name has no line settings: refuse it as a port.
        DCB dcb{};
        dcb.DCBlength = sizeof dcb;
        if (!GetCommState(port, &dcb)) {
            OpenError(ComOpenFailureText(name, ERROR_NOT_SUPPORTED));
            CloseHandle(port);
            *status = SI_DEVICE_IO_FAILED;
            return nullptr;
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
        // A line the driver cannot have set (Wine reads a pseudo-terminal's parity back so) would make the
        // whole state refused; SetLineControl sets the real line next.
        if (dcb.Parity > SPACEPARITY)
            dcb.Parity = NOPARITY;
        SetCommState(port, &dcb);
        // A fresh open starts from an empty line, as the bridge does after it is plugged in.
        PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);

        auto open = std::make_unique<ComPort>();
        open->handle = port;
        open->written = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!open->written) {
            OpenError(ComOpenFailureText(name, GetLastError()));
            *status = SI_DEVICE_IO_FAILED;
            return nullptr;
        }
        open->baudRate = dcb.BaudRate;
        SetTimeouts(*open);
        // The sink, not this backend, goes with the receiver: it may outlive the backend's own members.
        open->receiver = std::make_unique<ComReceiver>(port, [sink = arrivals_] { sink->Arrived(); });
        return open;
    }

public:
    bool NotifyArrivals(std::function<void()> arrived) override {
        std::lock_guard<std::mutex> hold(arrivals_->lock);
        arrivals_->arrived = std::move(arrived);
        return true;
    }

private:
    // Where a receiver's thread says bytes have arrived.
    struct ArrivalSink {
        std::mutex lock;
        std::function<void()> arrived;
        void Arrived() {
            std::lock_guard<std::mutex> hold(lock);
            if (arrived)
                arrived();
        }
    };
    std::shared_ptr<ArrivalSink> arrivals_ = std::make_shared<ArrivalSink>();

    // Reads are the receiver's (see ComReceiver::ReadTimeouts). A write may take one second plus the time
    // its bytes need on the line (12 bits each at most), as on Linux.
    static void SetTimeouts(const ComPort &port) {
        COMMTIMEOUTS timeouts{};
        ComReceiver::ReadTimeouts(timeouts);
        const DWORD baud = std::max<DWORD>(port.baudRate, 300);
        timeouts.WriteTotalTimeoutMultiplier = (12 * 1000 + baud - 1) / baud;
        timeouts.WriteTotalTimeoutConstant = 1000;
        SetCommTimeouts(port.handle, &timeouts);
    }

    ComPort *Port(SI_HANDLE handle) { return Find<ComPort>(handle); }
};

} // namespace

std::unique_ptr<PortListBackend> MakeComBridge() {
    return std::make_unique<ComBackend>();
}

std::vector<std::string> ListComPorts() {
    std::vector<std::string> names;
    for (const ListedPort &entry : ListBridges())
        names.push_back(entry.name);
    return names;
}

std::vector<BridgeSeen> SeeComBridges() {
    std::vector<BridgeSeen> seen;
    for (const ListedPort &entry : ListBridges())
        seen.push_back({entry.name, entry.serialNumber, {}, false, {}});
    ForEachBridgeComPort([&](const BridgeComPort &bridge) {
        for (BridgeSeen &one : seen)
            if (one.port == bridge.port && one.place.empty())
                one.place = RegistryText(bridge.set, bridge.device, SPDRP_LOCATION_INFORMATION);
    });
    return seen;
}

bool ComPortPresent(const std::string &port) {
    // Wine: a link the prefix lists leads to a file that is there (a link whose terminal has gone is not
    // listed). One walk over the ports at most 25 ms old serves a station's look at every slot: an open of
    // each, four times a second, which Wine answers slowly, held the window 20 ms a look with 64 slots.
    if (UnderWine() && LatestLook(port, 25).plugging.rfind("node ", 0) == 0)
        return true;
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

namespace {
// DEVPKEY_Device_LastArrivalDate: when the system last saw the device arrive (Windows 8 on; a FILETIME).
const DEVPROPKEY LastArrivalDate = {
    {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}}, 102};

std::string Number(std::uint64_t value) {
    return std::to_string(static_cast<unsigned long long>(value));
}
} // namespace

namespace {

bool UnderWine() {
    return GetEnvironmentVariableW(L"WINECONFIGDIR", nullptr, 0) > 0;
}

// The prefix's dosdevices folder under Wine, opened for listing; INVALID_HANDLE_VALUE elsewhere.
HANDLE OpenWineDosDevices() {
    wchar_t config[1024];
    const DWORD length = GetEnvironmentVariableW(L"WINECONFIGDIR", config, 1024);
    if (length < 5 || length >= 1024 || std::wcsncmp(config, L"\\??\\", 4) != 0)
        return INVALID_HANDLE_VALUE;
    const std::wstring directory = L"\\\\?\\" + std::wstring(config + 4) + L"\\dosdevices";
    return CreateFileW(directory.c_str(), FILE_LIST_DIRECTORY,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The COM ports' links among a listing's entries, each with what tells its plugging ("node <change time>").
void ForEachWineNode(const BYTE *entries,
                     const std::function<void(const std::string &, const std::string &)> &each) {
    for (DWORD at = 0;;) {
        const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(entries + at);
        const std::wstring entryName(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
        const std::string name = ComPortName(Utf8(entryName));
        if (ComPortNumber(name) != ComPortNumber("") && entry->ChangeTime.QuadPart != 0)
            each(name, "node " + Number(static_cast<std::uint64_t>(entry->ChangeTime.QuadPart)));
        if (entry->NextEntryOffset == 0)
            break;
        at += entry->NextEntryOffset;
    }
}

// The one port's link under Wine, as the listing tells it; empty where there is none. The folder is asked
// for that name alone, which Wine answers without reading the whole folder.
std::string WineNode(const std::string &port) {
    using QueryDirectory = LONG(NTAPI *)(HANDLE, HANDLE, void *, void *, IO_STATUS_BLOCK *, void *, ULONG,
                                         int, BOOLEAN, UNICODE_STRING *, BOOLEAN);
    static const auto query = reinterpret_cast<QueryDirectory>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryDirectoryFile")));
    const HANDLE list = query ? OpenWineDosDevices() : INVALID_HANDLE_VALUE;
    if (list == INVALID_HANDLE_VALUE)
        return {};
    std::wstring mask = Wide(ComPortName(port));
    for (wchar_t &c : mask)
        c = static_cast<wchar_t>(std::towlower(c));
    UNICODE_STRING name{static_cast<USHORT>(mask.size() * sizeof(wchar_t)),
                        static_cast<USHORT>(mask.size() * sizeof(wchar_t)), mask.data()};
    alignas(8) BYTE entries[1024];
    IO_STATUS_BLOCK status{};
    constexpr int FileIdBothDirectoryInformation = 37;
    std::string node;
    if (query(list, nullptr, nullptr, nullptr, &status, entries, sizeof entries,
              FileIdBothDirectoryInformation, TRUE, &name, TRUE) >= 0)
        ForEachWineNode(entries, [&](const std::string &found, const std::string &plugging) {
            if (found == ComPortName(port))
                node = plugging;
        });
    CloseHandle(list);
    return node;
}

// What tells one plugging from the next, of every COM port at once, by port name ("COM7").
std::map<std::string, PortFound> PluggingTable() {
    std::map<std::string, PortFound> table;
    // The bridge's device instance (its id ends in the bridge's serial number) and when it last arrived,
    // where the system keeps that.
    ForEachBridgeComPort([&](const BridgeComPort &bridge) {
        const std::string name = ComPortName(bridge.port);
        if (table.count(name))
            return;
        std::string plugging = bridge.instance;
        FILETIME arrival{};
        DEVPROPTYPE type = 0;
        if (SetupDiGetDevicePropertyW(bridge.set, &bridge.device, &LastArrivalDate, &type,
                                      reinterpret_cast<BYTE *>(&arrival), sizeof arrival, nullptr, 0) &&
            type == DEVPROP_TYPE_FILETIME)
            plugging += " " + Number((std::uint64_t(arrival.dwHighDateTime) << 32) | arrival.dwLowDateTime);
        PortFound &found = table[name];
        found.plugging = plugging;
        found.bridge.port = bridge.port;
        found.bridge.usbVendorId = bridge.vendor;
        found.bridge.usbProductId = bridge.product;
        found.bridge.serialNumber = SerialOf(bridge.instance);
    });
    // Wine: the port is a link in its prefix's dosdevices to a terminal, made anew at each plugging. Wine
    // answers no question about the file behind a COM port, nor about its link opened by path, but lists
    // the link in its directory with the times of the file it points to: a terminal's change time is when
    // it was made (or its access rights set), kept while it is there, used or not, and new for a terminal
    // made under the same number.
    const HANDLE list = OpenWineDosDevices();
    if (list == INVALID_HANDLE_VALUE)
        return table;
    alignas(8) BYTE entries[16 * 1024];
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
         GetFileInformationByHandleEx(list, kind, entries, sizeof entries); kind = FileIdBothDirectoryInfo)
        ForEachWineNode(entries, [&](const std::string &name, const std::string &node) {
            if (!table.count(name))
                table[name].plugging = node;
        });
    CloseHandle(list);
    return table;
}

// The latest walk over the system's ports, shared: a station looks at every slot four times a second, and
// one walk serves them all for a moment. An update's own check of its board walks afresh.
PortFound LatestLook(const std::string &port, ULONGLONG maxAgeMs) {
    static std::mutex lock;
    static std::map<std::string, PortFound> table;
    static ULONGLONG takenAt = 0; // when the walk began
    std::lock_guard<std::mutex> hold(lock);
    const ULONGLONG now = GetTickCount64();
    if (takenAt == 0 || now - takenAt >= maxAgeMs) {
        table = PluggingTable();
        takenAt = now;
    }
    const auto it = table.find(ComPortName(port));
    return it == table.end() ? PortFound{} : it->second;
}

} // namespace

std::string ComPortPlugging(const std::string &port, bool fresh) {
    return LatestLook(port, fresh ? 0 : 100).plugging;
}
