// Slots named by the USB socket a board is plugged into. Windows gives a CP210x bridge with a serial number
// of its own its own COM number, so "COM7" says which board, not which socket; a slot named
// "usb:Port_#0002.Hub_#0003" (the location Device Manager shows) or "usb:" and one of the device's
// location paths ("usb:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)") stands for whichever bridge is in that
// socket now. The system's part only lists the bridges with their places; the rest is plain matching.
#pragma once

#include "StationModel.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A CP210x bridge's COM port and where Windows says it is plugged in.
struct UsbPlace {
    std::string port;               // "COM7"
    std::string location;           // "Port_#0002.Hub_#0003"; empty when not told
    std::vector<std::string> paths; // "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", ...
};

// A slot's name that stands for a USB socket: "usb:" in any case, then the place.
bool IsUsbSlot(const std::string &name);
// The port of the bridge in the slot's socket among places; empty when the socket is empty.
std::string PortInSocket(const std::string &slot, const std::vector<UsbPlace> &places);
// Where a port's bridge is plugged in, as the tile shows it: the location, else its first path; empty for
// a port not among places (a device of the library, a port Windows does not tell the place of).
std::string LocationOfPort(const std::string &port, const std::vector<UsbPlace> &places);

// The CP210x bridges present now, through SetupAPI.
std::vector<UsbPlace> ListUsbPlaces();

// The bridges with their places, looked up at most every 200 ms: the model asks for each slot at each
// look, the window for each tile at each redraw, and one list serves them all.
class UsbPlaces {
public:
    explicit UsbPlaces(std::function<std::vector<UsbPlace>()> list = ListUsbPlaces) : list(std::move(list)) {}
    const std::vector<UsbPlace> &Now();

private:
    std::function<std::vector<UsbPlace>()> list;
    std::vector<UsbPlace> places;
    std::chrono::steady_clock::time_point lookedAt;
    bool looked = false;
};

// The system's ports with slots by USB socket: base's, with a resolve that follows each socket.
StationPorts UsbStationPorts(StationPorts base, std::shared_ptr<UsbPlaces> places);
// Where a port's bridge is plugged in, for the tiles.
std::function<std::string(const std::string &)> UsbLocations(std::shared_ptr<UsbPlaces> places);
