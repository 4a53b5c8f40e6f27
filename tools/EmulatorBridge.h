// An in-process bridge with emulated boards behind it, for tests. Time is the caller's: the clock
// given to the constructor (a test host's virtual clock) decides when an answer has crossed the wire
// and may be read.
//
//   int64_t now = 0;
//   EmulatorBridge bridge([&] { return now; });
//   EmulatedDevice busy;
//   busy.failOpen = true;
//   bridge.AddDevice(busy);                  // index 0 cannot be opened
//   bridge.AddDevice();                      // index 1: a good board
//   bridge.Board(1).Faults().delayMs = 80;   // faults may also be set later
//   SetBridgeBackend(&bridge);
//   ... SI_Open(1, &h); SI_Write(h, "\xB7", 1, &n); now += 500; SI_Read(h, buf, 300, &n); ...
//   bridge.Record(1).lineControls, bridge.Board(1).Flash(), bridge.CallLog() ...
//   SetBridgeBackend(nullptr);
//
// Devices stay listed in the order added; a board that dropped its connection or was unplugged
// leaves the list until it is plugged in again. A device takes one open at a time (a second open is
// refused as busy). Opening discards answer bytes that became visible while the port was closed.
#pragma once

#include "BoardEmulator.h"
#include "Bridge.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct EmulatedDevice {
    std::string product = "CP2102 USB to UART Bridge Controller"; // SI_GetProductString's text
    bool failOpen = false;                                        // SI_Open fails with openError
    std::string openError = "device busy; another program has the port open";
    bool failLineControl = false; // SI_SetLineControl returns SI_INVALID_PARAMETER
    bool failBaudRate = false;    // SI_SetBaudRate returns SI_INVALID_PARAMETER
    BoardConfig board;            // the board behind it, with its faults
};

class EmulatorBridge : public BridgeBackend {
public:
    struct Chunk {
        std::int64_t atMs;
        std::vector<std::uint8_t> bytes;
    };
    // What the host did to one device.
    struct DeviceRecord {
        int productStrings = 0; // SI_GetProductString calls
        int opens = 0;          // successful SI_Open calls
        int failedOpens = 0;
        int closes = 0; // successful SI_Close calls
        std::vector<WORD> lineControls;
        std::vector<DWORD> baudRates;
        std::vector<Chunk> writes; // one per SI_Write, as written
        std::vector<Chunk> reads;  // one per SI_Read, as returned (empty reads included)
    };

    explicit EmulatorBridge(std::function<std::int64_t()> nowMs);
    ~EmulatorBridge() override;

    // Adds a device at the end of the list; returns its index.
    std::size_t AddDevice(EmulatedDevice device = {});
    std::size_t DeviceCount() const { return devices_.size(); }
    // The device's options (failures may be switched at any time) and its board (flash, faults).
    EmulatedDevice &Device(std::size_t index);
    BoardEmulator &Board(std::size_t index);
    const DeviceRecord &Record(std::size_t index) const;
    // Every byte written to the device, in order.
    std::vector<std::uint8_t> Written(std::size_t index) const;
    bool IsOpen(std::size_t index) const;
    // Pulls the device's cable: it leaves the list and its handle fails from then on. Plugging it in
    // again lists it at its old place with the board in its bootloader and its flash kept; handles
    // from before stay dead, as a real port's would.
    void Unplug(std::size_t index);
    void Plug(std::size_t index);

    // SI_GetNumDevices fails (SI_GLOBAL_DATA_ERROR) while this is set.
    bool failDeviceCount = false;

    // One line per call, in order, for checking what the host did and when:
    //   "GetNumDevices 2", "GetProductString 0", "Open 0", "Open 0 failed", "Close 1",
    //   "Close invalid", "SetLineControl 1 0x0811", "SetBaudRate 1 460800", "Write 1 B7",
    //   "Read 1 B7 00 20 08 DF" (hex as written or read; "Read 1" when nothing came;
    //   "Write 1 B7 failed", "Read 1 failed" once the board has dropped the connection);
    //   and the test's own "Unplug 1", "Plug 1".
    const std::vector<std::string> &CallLog() const { return log_; }
    void ClearCallLog() { log_.clear(); }
    // The last path given to SetNamedPort (the emulated list ignores it).
    const std::string &NamedPort() const { return namedPort_; }
    // The last way given to SetWay (the emulated list has one way only).
    BridgeWay Way() const { return way_; }

    SI_STATUS GetNumDevices(DWORD *numDevices) override;
    SI_STATUS GetProductString(DWORD deviceNum, char *productString, DWORD options) override;
    SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) override;
    SI_STATUS Close(SI_HANDLE handle) override;
    SI_STATUS SetLineControl(SI_HANDLE handle, WORD lineControl) override;
    SI_STATUS SetBaudRate(SI_HANDLE handle, DWORD baudRate) override;
    SI_STATUS Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) override;
    SI_STATUS Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) override;
    // Not in the call log: a fast wait asks every millisecond.
    SI_STATUS CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue) override;
    std::string LastOpenError() const override { return lastOpenError_; }
    void SetNamedPort(const std::string &path) override { namedPort_ = path; }
    void SetWay(BridgeWay way) override { way_ = way; }

private:
    struct Slot;
    struct Handle;
    Slot *Listed(DWORD deviceNum);
    Handle *Find(SI_HANDLE handle);

    std::function<std::int64_t()> now_;
    std::vector<std::unique_ptr<Slot>> devices_;
    std::vector<std::unique_ptr<Handle>> handles_; // kept after close, so stale handles are known
    std::vector<std::string> log_;
    std::string lastOpenError_;
    std::string namedPort_;
    BridgeWay way_ = BridgeWay::Auto;
};
