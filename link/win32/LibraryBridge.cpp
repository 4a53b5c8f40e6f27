#include "LibraryBridge.h"
#include "SiUsbXp.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

struct Library {
    LibraryState state;
    siusbxp::GetNumDevicesFn GetNumDevices = nullptr;
    siusbxp::GetProductStringFn GetProductString = nullptr;
    siusbxp::OpenFn Open = nullptr;
    siusbxp::CloseFn Close = nullptr;
    siusbxp::ReadFn Read = nullptr;
    siusbxp::WriteFn Write = nullptr;
    siusbxp::SetTimeoutsFn SetTimeouts = nullptr;
    siusbxp::CheckRXQueueFn CheckRXQueue = nullptr;
    siusbxp::SetBaudRateFn SetBaudRate = nullptr;
    siusbxp::SetLineControlFn SetLineControl = nullptr;
};

// A function by its plain name, else by the names a 32-bit __stdcall export may carry ("_SI_Open@8",
// "SI_Open@8"), argumentBytes being what its arguments take on the stack.
template <class Fn> bool Find(HMODULE module, const char *name, int argumentBytes, Fn *fn) {
    FARPROC found = GetProcAddress(module, name);
#ifndef _WIN64
    const std::string decorated = std::string(name) + "@" + std::to_string(argumentBytes);
    if (!found)
        found = GetProcAddress(module, ("_" + decorated).c_str());
    if (!found)
        found = GetProcAddress(module, decorated.c_str());
#else
    (void)argumentBytes;
#endif
    *fn = reinterpret_cast<Fn>(reinterpret_cast<void *>(found));
    return found != nullptr;
}

std::wstring ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0)
            return {};
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L'\\'));
}

std::wstring SystemFolder() {
    wchar_t path[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(path, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(path, n) : std::wstring();
}

bool NotThere(DWORD error) {
    return error == ERROR_MOD_NOT_FOUND || error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Library Load() {
    Library lib;
    HMODULE module = LoadSiUsbXp();
    if (!module) {
        const DWORD error = GetLastError();
        // Absent is the usual case; anything else (a 64-bit DLL beside a 32-bit program) is worth saying.
        if (error != ERROR_MOD_NOT_FOUND)
            lib.state.problem =
                "SiUSBXp.dll: would not load (Windows error " + std::to_string(error) +
                (error == ERROR_BAD_EXE_FORMAT ? ", a library for the other of 32 and 64 bits)" : ")");
        return lib;
    }
    const int p = static_cast<int>(sizeof(void *)), d = 4;
    struct Wanted {
        const char *name;
        int bytes;
        bool found;
    };
    const Wanted wanted[] = {
        {"SI_GetNumDevices", p, Find(module, "SI_GetNumDevices", p, &lib.GetNumDevices)},
        {"SI_GetProductString", d + p + d,
         Find(module, "SI_GetProductString", d + p + d, &lib.GetProductString)},
        {"SI_Open", d + p, Find(module, "SI_Open", d + p, &lib.Open)},
        {"SI_Close", p, Find(module, "SI_Close", p, &lib.Close)},
        {"SI_Read", p + p + d + p + p, Find(module, "SI_Read", p + p + d + p + p, &lib.Read)},
        {"SI_Write", p + p + d + p + p, Find(module, "SI_Write", p + p + d + p + p, &lib.Write)},
        {"SI_SetTimeouts", d + d, Find(module, "SI_SetTimeouts", d + d, &lib.SetTimeouts)},
        {"SI_CheckRXQueue", p + p + p, Find(module, "SI_CheckRXQueue", p + p + p, &lib.CheckRXQueue)},
        {"SI_SetBaudRate", p + d, Find(module, "SI_SetBaudRate", p + d, &lib.SetBaudRate)},
        {"SI_SetLineControl", p + d, Find(module, "SI_SetLineControl", p + d, &lib.SetLineControl)},
    };
    for (const Wanted &w : wanted) {
        if (!w.found) {
            lib.state.problem = std::string("SiUSBXp.dll: ") + w.name + " missing";
            FreeLibrary(module);
            return Library{lib.state};
        }
    }
    // Reads never wait (only what has arrived is asked for); a write may take a second, as on a COM port.
    lib.SetTimeouts(10, 1000);
    lib.state.loaded = true;
    return lib;
}

const Library &Lib() {
    static const Library lib = Load();
    return lib;
}

std::optional<std::string> ProductText(DWORD index, DWORD option) {
    char text[SI_MAX_DEVICE_STRLEN + 1] = {};
    if ((Lib().GetProductString(index, text, option) & 0xFF) != SI_SUCCESS)
        return std::nullopt;
    text[SI_MAX_DEVICE_STRLEN] = '\0';
    return text;
}

std::string ProductString(DWORD index, DWORD option) {
    return ProductText(index, option).value_or(std::string());
}

std::optional<std::uint16_t> UsbId(DWORD index, DWORD option) {
    const std::string text = ProductString(index, option);
    char *end = nullptr;
    const unsigned long value = std::strtoul(text.c_str(), &end, 16);
    if (text.empty() || *end != '\0' || value > 0xFFFF)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

DWORD DeviceCount() {
    DWORD count = 0;
    if (!Lib().state.loaded || (Lib().GetNumDevices(&count) & 0xFF) != SI_SUCCESS)
        return 0;
    return count;
}

std::vector<ListedPort> ListDevices() {
    std::vector<ListedPort> ports;
    const DWORD count = DeviceCount();
    for (DWORD i = 0; i < count; ++i) {
        ListedPort port{LibraryPortName(i), ProductString(i, SI_RETURN_DESCRIPTION),
                        ProductString(i, SI_RETURN_SERIAL_NUMBER), UsbId(i, siusbxp::ReturnVid),
                        UsbId(i, siusbxp::ReturnPid)};
        if (port.description.empty())
            port.description = port.name;
        ports.push_back(std::move(port));
    }
    return ports;
}

// The library's handle goes with the port.
struct LibraryPort : PortListBackend::OpenPort {
    ~LibraryPort() override { Lib().Close(handle); }
    HANDLE handle = nullptr;
    ListedPort listed;
};

class LibraryBackend final : public PortListBackend {
public:
    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        return port ? Lib().SetLineControl(port->handle, lineControl) : SI_INVALID_HANDLE;
    }

    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        return port ? Lib().SetBaudRate(port->handle, baudRate) : SI_INVALID_HANDLE;
    }

    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        if (bytesToWrite == 0)
            return SI_SUCCESS;
        DWORD written = 0;
        const SI_STATUS status =
            Lib().Write(port->handle, const_cast<void *>(buffer), bytesToWrite, &written, nullptr);
        *bytesWritten = std::min(written, bytesToWrite);
        return status;
    }

    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        // The library's read waits for all it is asked for: ask only for what has arrived.
        DWORD queued = 0, queueStatus = 0;
        const SI_STATUS checked = Lib().CheckRXQueue(port->handle, &queued, &queueStatus);
        if ((checked & 0xFF) != SI_SUCCESS)
            return checked;
        const DWORD wanted = std::min(queued, bytesToRead);
        if (wanted == 0)
            return SI_SUCCESS;
        DWORD got = 0;
        const SI_STATUS status = Lib().Read(port->handle, buffer, wanted, &got, nullptr);
        *bytesReturned = std::min(got, wanted);
        return status;
    }

    SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        if (!port)
            return SI_INVALID_HANDLE;
        DWORD queueStatus = 0;
        return Lib().CheckRXQueue(port->handle, numBytesInQueue, &queueStatus);
    }

    void BeginUpdate() override {
        board_.reset();
        boardPending_ = true;
    }

    BridgePortInfo PortInfo(SI_HANDLE handle) const override {
        const LibraryPort *port = Find<LibraryPort>(handle);
        if (!port)
            return {};
        return {port->name, port->listed.vendorId, port->listed.productId, port->listed.serialNumber};
    }

protected:
    std::vector<ListedPort> ListPorts() override { return ListDevices(); }

    ListedPort NamedPort(const std::string &name) override {
        unsigned index = 0;
        if (LibraryPortIndex(name, &index) && index < DeviceCount()) {
            const std::vector<ListedPort> all = ListDevices();
            if (index < all.size())
                return all[index];
        }
        return {name, name, {}, {}, {}};
    }

    std::unique_ptr<OpenPort> OpenListed(const ListedPort &listed, DWORD, SI_STATUS *status) override {
        unsigned index = 0;
        if (!Lib().state.loaded || !LibraryPortIndex(listed.name, &index)) {
            OpenError(listed.name + ": no such device of SiUSBXp.dll");
            *status = SI_DEVICE_NOT_FOUND;
            return nullptr;
        }
        // The library numbers its devices afresh when one is unplugged: the update's board, known by its
        // serial number, is looked for under the number it has now (another board pulled out of the
        // station must not fail it).
        if (board_ && !board_->empty())
            index = IndexOfSerial(*board_, index);
        // Checked before the open, which could take another board's device from it, and after, in case
        // the devices were numbered afresh in between.
        const std::optional<std::string> serial = ProductText(index, SI_RETURN_SERIAL_NUMBER);
        if (!SameBoard(listed.name, board_, serial)) {
            *status = SI_DEVICE_NOT_FOUND;
            return nullptr;
        }
        HANDLE handle = nullptr;
        const SI_STATUS opened = Lib().Open(index, &handle);
        if ((opened & 0xFF) != SI_SUCCESS) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned>(opened & 0xFF));
            OpenError(listed.name + ": SiUSBXp.dll would not open the device (status " + code +
                      "); is another program using it?");
            *status = opened;
            return nullptr;
        }
        auto port = std::make_unique<LibraryPort>();
        port->handle = handle;
        port->listed = listed;
        const std::optional<std::string> after = ProductText(index, SI_RETURN_SERIAL_NUMBER);
        if (!SameBoard(listed.name, board_ ? board_ : serial, after)) {
            *status = SI_DEVICE_NOT_FOUND;
            return nullptr;
        }
        if (boardPending_) {
            board_ = serial ? serial : after;
            boardPending_ = false;
        }
        return port;
    }

private:
    // The number of the one device with this serial number now; where none or several have it, the number
    // given, whose check below then says so.
    static unsigned IndexOfSerial(const std::string &serial, unsigned given) {
        std::optional<unsigned> found;
        for (DWORD i = 0, count = DeviceCount(); i < count; ++i) {
            if (ProductText(i, SI_RETURN_SERIAL_NUMBER) != serial)
                continue;
            if (found)
                return given;
            found = static_cast<unsigned>(i);
        }
        return found.value_or(given);
    }

    // The library numbers its devices afresh when one is unplugged, so the update's board is known by
    // its serial number: false (and the reason said) when the device's serial number now is another than
    // the one expected. Where either is not known (nothing there) the open goes ahead and fails as it would.
    bool SameBoard(const std::string &name, const std::optional<std::string> &expected,
                   const std::optional<std::string> &now) {
        if (!expected || !now || *now == *expected)
            return true;
        const auto shown = [](const std::string &serial) { return serial.empty() ? "none" : serial; };
        OpenError(name + ": another board (serial number " + shown(*now) + ", not " + shown(*expected) +
                  " as at the start); was a board unplugged?");
        return false;
    }

    std::optional<std::string> board_; // the serial number of the update's board, once opened
    bool boardPending_ = false;        // the next open finds the update's board
};

} // namespace

HMODULE LoadSiUsbXp(LoadLibraryExFn load) {
    // Never from the current folder: after the file dialog that is the firmware's folder, or a USB stick.
    HMODULE module =
        load(L"SiUSBXp.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module || GetLastError() != ERROR_INVALID_PARAMETER)
        return module;
    // A Windows 7 without its 2011 loader update takes no folders to search: each is named in full.
    for (const std::wstring &folder : {ProgramFolder(), SystemFolder()}) {
        if (folder.empty())
            continue;
        module = load((folder + L"\\SiUSBXp.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module || !NotThere(GetLastError()))
            return module;
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

const LibraryState &SiUsbXpLibrary() {
    return Lib().state;
}

std::string LibraryPortName(unsigned index) {
    return "SiUSBXp:" + std::to_string(index);
}

bool LibraryPortIndex(const std::string &name, unsigned *index) {
    static const std::string prefix = "SiUSBXp:";
    if (name.size() <= prefix.size() || name.size() > prefix.size() + 3 ||
        _strnicmp(name.c_str(), prefix.c_str(), prefix.size()) != 0)
        return false;
    unsigned n = 0;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(name[i] - '0');
    }
    *index = n;
    return true;
}

std::unique_ptr<PortListBackend> MakeLibraryBridge() {
    return std::make_unique<LibraryBackend>();
}

std::string LibraryDeviceSerial(unsigned index) {
    if (!Lib().state.loaded || index >= DeviceCount())
        return {};
    return ProductString(index, SI_RETURN_SERIAL_NUMBER);
}

std::string LibraryDevicePlugging(unsigned index) {
    if (!Lib().state.loaded || index >= DeviceCount())
        return {};
    return ProductString(index, SI_RETURN_LINK_NAME);
}

std::vector<std::string> ListLibraryPorts() {
    std::vector<std::string> names;
    for (DWORD i = 0, count = DeviceCount(); i < count; ++i)
        names.push_back(LibraryPortName(i));
    return names;
}
