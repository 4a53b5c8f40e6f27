// The walk over the present COM ports that finds the CP210x bridges among them, through SetupAPI, for
// whoever needs more of each device than its port's name (the port list, the USB socket it is in).
#pragma once

#include <windows.h>

#include <setupapi.h>

#include <cstdint>
#include <functional>
#include <string>

struct BridgeComPort {
    HDEVINFO set;            // the device set and the device in it: valid during the call only
    SP_DEVINFO_DATA &device; //
    std::string instance;    // the device instance id, "USB\VID_10C4&PID_EA60\0001"
    std::uint16_t vendor, product;
    std::string port; // "COM7"
};

// Calls each for every CP210x bridge among the present COM ports, in the order SetupAPI lists them.
void ForEachBridgeComPort(const std::function<void(const BridgeComPort &)> &each);
