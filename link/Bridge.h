// What stands behind the SI_ functions, and the few settings of our own around them.
#pragma once

#include "USBXpress.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Which way a board is reached on Windows ("Bridge" in section [Port], --bridge): the bridge vendor's
// library when it is installed and lists a board, else COM ports; or only one of the two. Elsewhere
// there is one way only, and the choice changes nothing.
enum class BridgeWay { Auto, Library, Com };
// "auto", "library", "com" (any case); false for anything else.
bool ParseBridgeWay(const std::string &text, BridgeWay *way);

// What the system knows of the port behind an open handle.
struct BridgePortInfo {
    std::string port;
    std::optional<std::uint16_t> usbVendorId, usbProductId;
    std::string serialNumber;
};

class BridgeBackend {
public:
    virtual ~BridgeBackend() = default;
    virtual SI_STATUS GetNumDevices(DWORD *numDevices) = 0;
    virtual SI_STATUS GetProductString(DWORD deviceNum, char *productString, DWORD options) = 0;
    virtual SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) = 0;
    virtual SI_STATUS Close(SI_HANDLE handle) = 0;
    virtual SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) = 0;
    virtual SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) = 0;
    virtual SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite,
                            DWORD *bytesWritten) = 0;
    virtual SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) = 0;
    // Received bytes waiting to be read. A backend that cannot tell says none, and waits that would end
    // early on a complete answer then run to their end.
    virtual SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) {
        (void)handle;
        *numBytesInQueue = 0;
        return SI_SUCCESS;
    }
    // The port of an open handle and its USB bridge, as far as the system knows them.
    virtual BridgePortInfo PortInfo(SI_HANDLE handle) const {
        (void)handle;
        return {};
    }
    // Why the last Open failed, in English, as the operating system put it; empty when it did not fail.
    virtual std::string LastOpenError() const { return {}; }
    // A port named by the settings; when not empty it is the whole device list.
    virtual void SetNamedPort(const std::string &) {}
    // Which way to reach the board where there are several.
    virtual void SetWay(BridgeWay) {}
    // An update begins: the board the next Open reaches is the update's. Where a port's name is a number
    // that may come to stand for another board (a device of the bridge vendor's library, renumbered when
    // another is unplugged), the opens that follow refuse any other board and say so (LastOpenError).
    virtual void BeginUpdate() {}
    // Where there are several ways: which one found the open handle's board, for the operator ("COM5",
    // "SiUSBXp.dll: 1 device"); empty where there is one way only.
    virtual std::string FoundBy(SI_HANDLE handle) const {
        (void)handle;
        return {};
    }
    // What went wrong on the way since the last call, once each, for the operator (a library that
    // would not load); empty when nothing did.
    virtual std::vector<std::string> TakeNotices() { return {}; }
    // From now on arrived() is called when bytes arrive on a port this bridge has open (nullptr: no
    // more). It may come on another thread, or from inside the bridge's own calls: the host posts it on
    // to its window. Once it returns, the arrived() given before is neither running nor called again.
    // False when the backend cannot tell; fast waits then look every millisecond.
    virtual bool NotifyArrivals(std::function<void()> arrived) {
        (void)arrived;
        return false;
    }
    // Whether arrivals on this open handle are told (NotifyArrivals); a backend that joins several ways
    // may tell them for some handles only.
    virtual bool WakesOnArrival(SI_HANDLE handle) const {
        (void)handle;
        return true;
    }
};

// A backend with no bridge at all: nothing on the machine is touched, every open fails.
class NoBridge : public BridgeBackend {
public:
    SI_STATUS GetNumDevices(DWORD *numDevices) override {
        *numDevices = 0;
        return SI_SUCCESS;
    }
    SI_STATUS GetProductString(DWORD, char *, DWORD) override { return SI_DEVICE_NOT_FOUND; }
    SI_STATUS Open(DWORD, SI_HANDLE *) override { return SI_DEVICE_NOT_FOUND; }
    SI_STATUS Close(SI_HANDLE) override { return SI_INVALID_HANDLE; }
    SI_STATUS SetLineControl(SI_HANDLE, WORD) override { return SI_INVALID_HANDLE; }
    SI_STATUS SetBaudRate(SI_HANDLE, DWORD) override { return SI_INVALID_HANDLE; }
    SI_STATUS Write(SI_HANDLE, const void *, DWORD, DWORD *written) override {
        *written = 0;
        return SI_INVALID_HANDLE;
    }
    SI_STATUS Read(SI_HANDLE, void *, DWORD, DWORD *got) override {
        *got = 0;
        return SI_INVALID_HANDLE;
    }
};

// The SI_ functions on a given backend, with the same guards of their out-pointers. A window calls
// these on its own bridge; the plain SI_ functions call them on the process-wide one.
SI_STATUS SI_GetNumDevices(BridgeBackend &bridge, DWORD *numDevices);
SI_STATUS SI_GetProductString(BridgeBackend &bridge, DWORD deviceNum, char *productString, DWORD options);
SI_STATUS SI_Open(BridgeBackend &bridge, DWORD deviceNum, SI_HANDLE *handle);
SI_STATUS SI_Close(BridgeBackend &bridge, SI_HANDLE handle);
SI_STATUS SI_SetLineControl(BridgeBackend &bridge, SI_HANDLE handle, WORD lineControl);
SI_STATUS SI_SetBaudRate(BridgeBackend &bridge, SI_HANDLE handle, DWORD baudRate);
SI_STATUS SI_Write(BridgeBackend &bridge, SI_HANDLE handle, const void *buffer, DWORD bytesToWrite,
                   DWORD *bytesWritten);
SI_STATUS SI_Read(BridgeBackend &bridge, SI_HANDLE handle, void *buffer, DWORD bytesToRead,
                  DWORD *bytesReturned);
SI_STATUS SI_CheckRXQueue(BridgeBackend &bridge, SI_HANDLE handle, DWORD *numBytesInQueue,
                          DWORD *queueStatus);

// Puts a backend behind the plain SI_ functions (not owned); nullptr brings back the serial one.
void SetBridgeBackend(BridgeBackend *backend);
BridgeBackend &CurrentBridgeBackend();

// The program's serial backend: Qt SerialPort on Linux (link/qt), the COM-port API on Windows (link/win32).
// SerialBridge() is the one process-wide instance behind the plain SI_ functions; MakeSerialBridge()
// makes another, with its own open ports and named port, for one board of several.
BridgeBackend &SerialBridge();
std::unique_ptr<BridgeBackend> MakeSerialBridge();
// What the serial backend needs of a program that sleeps on a loop of its own between its timers
// (tarnwick-cli). On Linux: Qt's application object, and Qt's dispatcher running while the loop sleeps
// (platform's DispatcherSleep), so that the ports' notifiers take in what arrives; on Windows nothing,
// as the ports' own threads tell the loop. Call once, before any port is opened.
void PrepareSerialBridgeForLoop(int &argc, char **argv);

// The ports of the CP210x bridges present now, in the order a search tries them (on Windows, the
// library's devices or the COM ports, as way picks).
std::vector<std::string> ListBridgePorts(BridgeWay way = BridgeWay::Auto);
// A bridge present now, as tarnwick-cli --list tells it.
struct BridgeSeen {
    std::string port;     // as --port takes it
    std::string serial;   // the bridge's serial number; empty when not told
    std::string place;    // where it is plugged in, as the system tells it; empty when not told
    bool checked = false; // whether this user's access was looked at (never by opening the port)
    std::string refusal;  // why this user may not open it; empty when they may
};
// The bridges a search would take, in its order (way as for ListBridgePorts).
std::vector<BridgeSeen> SeeBridges(BridgeWay way = BridgeWay::Auto);
// One line of --list: "/dev/ttyUSB0  serial 0001  usb 1-1.2  may be opened".
std::string BridgeSeenLine(const BridgeSeen &seen);
// Whether a port named as --port names it is there now: a device (or a link to one) on Linux, a
// present COM port or a listed library device on Windows.
bool PortPresent(const std::string &port);
// What a port names now, so that two names of one board compare equal (PortIdentity); a device of the
// vendor's library, which numbers its devices afresh when one goes, is named by its serial number.
std::string BridgeIdentity(const std::string &port);
// What tells this plugging of a port from the next one under the same name, where the system tells it
// (Linux: the USB device behind the port, else the device node, made anew at each plugging; Windows: the
// device's instance and its last arrival, or under Wine the terminal a COM port's link leads to; the
// vendor's library: the device's serial number and path); empty when nothing does. It may change a moment
// after the port appears (access rights set on its node), never while that plugging stays.
std::string BridgePlugging(const std::string &port);
