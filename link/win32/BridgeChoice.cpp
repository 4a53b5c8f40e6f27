// On Windows a board is reached one of two ways: the vendor's library (boards bound to its driver) or a
// COM port (boards bound to the serial driver). This backend picks the way at every listing and hands
// each call to the backend that took it.
#include "Bridge.h"
#include "ComBridge.h"
#include "LibraryBridge.h"
#include "PortName.h"

namespace {

class BridgeChoice final : public BridgeBackend {
public:
    SI_STATUS GetNumDevices(DWORD *numDevices) override {
        Pick();
        return active_->GetNumDevices(numDevices);
    }
    SI_STATUS GetProductString(DWORD deviceNum, char *productString, DWORD options) override {
        return Active().GetProductString(deviceNum, productString, options);
    }
    SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) override { return Active().Open(deviceNum, handle); }
    SI_STATUS Close(SI_HANDLE handle) override { return Owner(handle).Close(handle); }
    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override {
        return Owner(handle).SetLineControl(handle, lineControl);
    }
    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override {
        return Owner(handle).SetBaudRate(handle, baudRate);
    }
    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override {
        return Owner(handle).Write(handle, buffer, bytesToWrite, bytesWritten);
    }
    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override {
        return Owner(handle).Read(handle, buffer, bytesToRead, bytesReturned);
    }
    SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) override {
        return Owner(handle).CheckRXQueue(handle, numBytesInQueue);
    }
    BridgePortInfo PortInfo(SI_HANDLE handle) const override { return Owner(handle).PortInfo(handle); }
    std::string LastOpenError() const override { return Active().LastOpenError(); }
    void SetNamedPort(const std::string &name) override {
        named_ = name;
        com_->SetNamedPort(name);
        library_->SetNamedPort(name);
    }
    void SetWay(BridgeWay way) override { way_ = way; }
    void BeginUpdate() override {
        library_->BeginUpdate();
        com_->BeginUpdate();
    }
    // Only the COM ports tell when bytes arrive; the library is looked at on the window's timer.
    bool NotifyArrivals(std::function<void()> arrived) override {
        library_->NotifyArrivals(arrived);
        return com_->NotifyArrivals(std::move(arrived));
    }
    bool WakesOnArrival(SI_HANDLE handle) const override { return com_->Owns(handle); }

    std::string FoundBy(SI_HANDLE handle) const override {
        if (library_->Owns(handle))
            return "SiUSBXp.dll: " + std::to_string(libraryCount_) +
                   (libraryCount_ == 1 ? " device" : " devices");
        return com_->NameOf(handle);
    }

    std::vector<std::string> TakeNotices() override {
        // Said once: a library that is there but cannot serve (unless COM ports were chosen), and an absent
        // one only when it was asked for.
        std::vector<std::string> notices;
        const LibraryState &library = SiUsbXpLibrary();
        if (told_ || library.loaded || way_ == BridgeWay::Com)
            return notices;
        unsigned index = 0;
        if (!library.problem.empty())
            notices.push_back(library.problem);
        else if (way_ == BridgeWay::Library || LibraryPortIndex(named_, &index))
            notices.push_back("SiUSBXp.dll: not installed beside the program or in the system folder");
        told_ = !notices.empty();
        return notices;
    }

private:
    void Pick() {
        unsigned index = 0;
        const bool libraryName = LibraryPortIndex(named_, &index);
        // A port named in the settings or on the command line is a COM port, unless it names a library
        // device.
        if (!named_.empty()) {
            active_ = libraryName ? library_.get() : com_.get();
        } else if (way_ == BridgeWay::Com) {
            active_ = com_.get();
        } else {
            libraryCount_ = ListLibraryPorts().size();
            active_ = way_ == BridgeWay::Library || libraryCount_ > 0 ? library_.get() : com_.get();
            return;
        }
        if (libraryName)
            libraryCount_ = ListLibraryPorts().size();
    }

    BridgeBackend &Active() const { return *active_; }
    // The backend that opened a handle; a handle neither knows goes to the active one, which refuses it.
    BridgeBackend &Owner(SI_HANDLE handle) const {
        if (library_->Owns(handle))
            return *library_;
        if (com_->Owns(handle))
            return *com_;
        return *active_;
    }

    std::unique_ptr<PortListBackend> com_ = MakeComBridge();
    std::unique_ptr<PortListBackend> library_ = MakeLibraryBridge();
    PortListBackend *active_ = com_.get();
    BridgeWay way_ = BridgeWay::Auto;
    std::string named_;
    std::size_t libraryCount_ = 0;
    bool told_ = false;
};

} // namespace

BridgeBackend &SerialBridge() {
    static BridgeChoice backend;
    return backend;
}

std::unique_ptr<BridgeBackend> MakeSerialBridge() {
    return std::make_unique<BridgeChoice>();
}

void PrepareSerialBridgeForLoop(int &, char **) {}

std::vector<std::string> ListBridgePorts(BridgeWay way) {
    if (way != BridgeWay::Com) {
        std::vector<std::string> devices = ListLibraryPorts();
        if (!devices.empty() || way == BridgeWay::Library)
            return devices;
    }
    return ListComPorts();
}

std::vector<BridgeSeen> SeeBridges(BridgeWay way) {
    if (way != BridgeWay::Com) {
        std::vector<BridgeSeen> seen;
        const std::vector<std::string> devices = ListLibraryPorts();
        for (unsigned i = 0; i < devices.size(); ++i)
            seen.push_back({devices[i], LibraryDeviceSerial(i), "SiUSBXp.dll", false, {}});
        if (!seen.empty() || way == BridgeWay::Library)
            return seen;
    }
    // Whether another program has a COM port open is known only by opening it, which is not done here.
    return SeeComBridges();
}

std::string BridgeIdentity(const std::string &port) {
    unsigned index = 0;
    if (LibraryPortIndex(port, &index))
        if (const std::string serial = LibraryDeviceSerial(index); !serial.empty())
            return "SiUSBXp#" + serial;
    return PortIdentity(port);
}

std::string BridgePlugging(const std::string &port) {
    unsigned index = 0;
    if (LibraryPortIndex(port, &index))
        return LibraryDevicePlugging(index);
    return ComPortPlugging(port);
}

bool PortPresent(const std::string &port) {
    unsigned index = 0;
    if (LibraryPortIndex(port, &index))
        return index < ListLibraryPorts().size();
    return ComPortPresent(port);
}
