// Slots named by USB socket: which bridge's port a slot stands for, from the places Windows gives. Wine has
// no USB devices, so the places here are given; the lookup itself (SetupAPI) is left to a real machine.
#include "UsbSockets.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>

namespace {

const std::vector<UsbPlace> Places = {
    {"COM7",
     "Port_#0002.Hub_#0003",
     {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "ACPI(_SB_)#ACPI(PCI0)#USB(2)"}},
    {"COM12", "Port_#0001.Hub_#0003", {"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)"}},
    {"COM3", "", {"PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)"}},
};

TEST(UsbSocketsTest, ASocketStandsForTheBridgePluggedIntoIt) {
    struct Case {
        const char *slot, *port;
    };
    const Case cases[] = {
        {"usb:Port_#0002.Hub_#0003", "COM7"},
        {"USB:port_#0001.hub_#0003", "COM12"},   // the prefix and the place in any case
        {"usb: Port_#0001.Hub_#0003 ", "COM12"}, // blanks around the place, as an editor leaves them
        {"usb:PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)", "COM7"},
        {"usb:ACPI(_SB_)#ACPI(PCI0)#USB(2)", "COM7"}, // any of a device's paths
        {"usb:PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)", "COM3"},
        {"usb:Port_#0004.Hub_#0003", ""}, // an empty socket
        {"usb:Port_#0002", ""},           // a part of a place is not the place
        {"usb:", ""},
        {"COM7", ""}, // not a socket
        {"Port_#0002.Hub_#0003", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.slot);
        EXPECT_EQ(PortInSocket(c.slot, Places), c.port);
    }
    EXPECT_TRUE(IsUsbSlot("Usb:x"));
    EXPECT_FALSE(IsUsbSlot("usb"));
    EXPECT_FALSE(IsUsbSlot("SiUSBXp:0"));
}

TEST(UsbSocketsTest, ATileShowsWhereItsPortsBridgeIs) {
    EXPECT_EQ(LocationOfPort("COM7", Places), "Port_#0002.Hub_#0003");
    EXPECT_EQ(LocationOfPort("\\\\.\\com12", Places), "Port_#0001.Hub_#0003");
    EXPECT_EQ(LocationOfPort("COM3", Places), "PCIROOT(0)#PCI(1A00)#USBROOT(0)#USB(1)#USB(4)");
    EXPECT_EQ(LocationOfPort("COM9", Places), "");
    EXPECT_EQ(LocationOfPort("SiUSBXp:0", Places), "");
}

// The model's view of the system: a socket follows whichever bridge is in it, a port slot is there when its
// port is, and the system is asked again only after a while.
TEST(UsbSocketsTest, ResolveFollowsTheSocketAndAsksTheSystemSparingly) {
    auto places = std::make_shared<std::vector<UsbPlace>>(Places);
    int looks = 0;
    StationPorts base;
    base.present = [](const std::string &port) { return port == "COM5"; };
    const auto shared = std::make_shared<UsbPlaces>([&] {
        ++looks;
        return *places;
    });
    const StationPorts ports = UsbStationPorts(base, shared);
    const auto location = UsbLocations(shared);
    ASSERT_TRUE(ports.resolve);
    EXPECT_EQ(ports.resolve("usb:Port_#0002.Hub_#0003"), "COM7");
    EXPECT_EQ(ports.resolve("COM5"), "COM5");
    EXPECT_EQ(ports.resolve("COM6"), "");
    // Another board in the same socket: a bridge with its own serial number has its own COM number.
    (*places)[0].port = "COM21";
    EXPECT_EQ(ports.resolve("usb:Port_#0001.Hub_#0003"), "COM12");
    EXPECT_EQ(location("COM12"), "Port_#0001.Hub_#0003");
    EXPECT_EQ(looks, 1) << "one look serves the slots of one poll and the tiles of a redraw";
    Sleep(250);
    EXPECT_EQ(ports.resolve("usb:Port_#0002.Hub_#0003"), "COM21");
    EXPECT_EQ(looks, 2);
    places->clear();
    Sleep(250);
    EXPECT_EQ(ports.resolve("usb:Port_#0002.Hub_#0003"), "");
}

} // namespace
