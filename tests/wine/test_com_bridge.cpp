// The COM-port backend's own rules, what an open of a port that is not there says, and how its receiver
// bears a port whose reads keep failing; how the library's devices and the ways to the board are named.
#include "Bridge.h"
#include "ComPortRules.h"
#include "ComReceiver.h"
#include "LibraryBridge.h"
#include "SerialRules.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>

TEST(ComBridge, PortNamesGivenInAnyFormOpenAsDevicePaths) {
    struct Case {
        const char *given, *name, *path;
        unsigned number;
    };
    const Case cases[] = {
        {"COM5", "COM5", "\\\\.\\COM5", 5},
        {"com12", "COM12", "\\\\.\\COM12", 12}, // above COM9 only the device path opens
        {"\\\\.\\COM3", "COM3", "\\\\.\\COM3", 3},
        {"Com256", "COM256", "\\\\.\\COM256", 256},
        {"COMX", "COMX", "\\\\.\\COMX", ~0u}, // not a numbered port: kept as given, sorted last
        {"ttyUSB0", "ttyUSB0", "\\\\.\\ttyUSB0", ~0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(ComPortName(c.given), c.name);
        EXPECT_EQ(ComDevicePath(c.given), c.path);
        EXPECT_EQ(ComPortNumber(c.name), c.number);
    }
    EXPECT_LT(ComPortNumber("COM9"), ComPortNumber("COM10"));
}

TEST(ComBridge, UsbIdsAreReadFromDeviceInstanceIds) {
    struct Case {
        const char *id;
        bool ok;
        std::uint16_t vendor, product;
    };
    const Case cases[] = {
        {"USB\\VID_10C4&PID_EA60\\0001", true, 0x10C4, 0xEA60},
        {"usb\\vid_10c4&pid_ea70&mi_01\\6&2a3b&0&0001", true, 0x10C4, 0xEA70},
        {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, 0x0403, 0x6001},
        {"ACPI\\PNP0501\\1", false, 0, 0},
        {"USB\\VID_10C4&PID_EA6\\0001", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        std::uint16_t vendor = 0, product = 0;
        EXPECT_EQ(ParseUsbIds(c.id, &vendor, &product), c.ok);
        if (c.ok) {
            EXPECT_EQ(vendor, c.vendor);
            EXPECT_EQ(product, c.product);
        }
    }
}

TEST(ComBridge, OpenFailuresAreExplainedInPlainEnglish) {
    const std::pair<DWORD, const char *> cases[] = {
        {ERROR_FILE_NOT_FOUND, "COM5: no such port; is the board plugged in?"},
        {ERROR_PATH_NOT_FOUND, "COM5: no such port; is the board plugged in?"},
        {ERROR_ACCESS_DENIED, "COM5: in use by another program"},
        {ERROR_SHARING_VIOLATION, "COM5: in use by another program"},
        {ERROR_GEN_FAILURE, "COM5: the port does not answer; unplug the board and plug it in again"},
        {ERROR_NOT_SUPPORTED, "COM5: not a serial port"},
    };
    for (const auto &[error, text] : cases)
        EXPECT_EQ(ComOpenFailureText("COM5", error), text) << error;
    // Anything else in Windows' own words, never an empty reason.
    const std::string other = ComOpenFailureText("COM5", ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(other.rfind("COM5: ", 0), 0u);
    EXPECT_GT(other.size(), 8u) << other;
}

TEST(ComBridge, LineControlWordAsksForOneAndAHalfStopBits) {
    struct Case {
        WORD word;
        bool oneAndHalf;
        int stopBits;
    };
    // 0x0811 and 0x0821 are what the window sends for odd and even parity.
    const Case cases[] = {
        {0x0811, true, 2}, {0x0821, true, 2}, {0x0809, false, 1}, {0x0802, false, 2}, {0x0800, false, 1}};
    for (const Case &c : cases) {
        SerialLineSettings line;
        ASSERT_TRUE(DecodeLineControl(c.word, &line)) << std::hex << c.word;
        EXPECT_EQ(line.oneAndHalfStop, c.oneAndHalf) << std::hex << c.word;
        EXPECT_EQ(line.stopBits, c.stopBits) << std::hex << c.word;
    }
}

TEST(ComBridge, NamedPortThatIsNotThereIsTheWholeListAndFailsWithItsReason) {
    BridgeBackend &bridge = SerialBridge();
    bridge.SetNamedPort("com250");
    DWORD count = 0;
    ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
    ASSERT_EQ(count, 1u);
    char name[SI_MAX_DEVICE_STRLEN] = {};
    ASSERT_EQ(SI_GetProductString(0, name, SI_RETURN_LINK_NAME), SI_SUCCESS);
    EXPECT_STREQ(name, "COM250");
    SI_HANDLE handle = nullptr;
    EXPECT_NE(SI_Open(0, &handle), SI_SUCCESS);
    EXPECT_EQ(bridge.LastOpenError(), "COM250: no such port; is the board plugged in?");
    EXPECT_NE(SI_Open(1, &handle), SI_SUCCESS);
    EXPECT_EQ(bridge.LastOpenError(), "no serial bridge at index 1");
    bridge.SetNamedPort("");
}

TEST(LibraryBridge, DevicesAndWaysAreNamedOneWayEach) {
    struct Case {
        const char *name;
        bool library;
        unsigned index;
    };
    const Case cases[] = {
        {"SiUSBXp:0", true, 0},   {"siusbxp:12", true, 12},   {"SiUSBXp:", false, 0},
        {"SiUSBXp:1a", false, 0}, {"SiUSBXp:1234", false, 0}, {"COM5", false, 0},
        {"SiUSBXp0", false, 0},
    };
    for (const Case &c : cases) {
        unsigned index = 99;
        EXPECT_EQ(LibraryPortIndex(c.name, &index), c.library) << c.name;
        if (c.library) {
            EXPECT_EQ(index, c.index) << c.name;
        }
    }
    EXPECT_EQ(LibraryPortName(3), "SiUSBXp:3");

    BridgeWay way = BridgeWay::Com;
    EXPECT_TRUE(ParseBridgeWay("Library", &way));
    EXPECT_EQ(way, BridgeWay::Library);
    EXPECT_TRUE(ParseBridgeWay("AUTO", &way));
    EXPECT_EQ(way, BridgeWay::Auto);
    EXPECT_TRUE(ParseBridgeWay("com", &way));
    EXPECT_EQ(way, BridgeWay::Com);
    for (const char *bad : {"", "usb", "auto ", "libraries"}) {
        EXPECT_FALSE(ParseBridgeWay(bad, &way)) << bad;
        EXPECT_EQ(way, BridgeWay::Com) << bad;
    }
}

namespace {

std::atomic<unsigned> failedReads{0};

// A port whose every read fails at once, though its errors clear: a driver gone wrong.
BOOL WINAPI FailingRead(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    ++failedReads;
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

BOOL WINAPI ClearingErrors(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    *errors = 0;
    *status = COMSTAT{};
    return TRUE;
}

} // namespace

// Reading goes on after a read that fails and clears, but not at once: a driver that fails every read
// must not keep a core busy. Half a second allows some tries, not thousands.
TEST(ComReceiver, ReadsThatKeepFailingAreTriedAgainAfterAWhile) {
    failedReads = 0;
    ComReceiverCalls calls;
    calls.read = FailingRead;
    calls.clearError = ClearingErrors;
    {
        ComReceiver receiver(INVALID_HANDLE_VALUE, nullptr, calls);
        Sleep(500);
        char byte = 0;
        std::size_t taken = 0;
        EXPECT_TRUE(receiver.Take(&byte, 1, &taken)) << "the port is not given up";
        EXPECT_EQ(taken, 0u);
    }
    EXPECT_GE(failedReads.load(), 2u);
    EXPECT_LE(failedReads.load(), 50u);
}
