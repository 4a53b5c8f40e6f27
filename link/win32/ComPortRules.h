// How COM ports are named, how their USB ids are read and what a failed open says: the COM-port
// backend's rules, kept apart from the port calls so they can be checked without a port.
#pragma once

#include <cstdint>
#include <string>

// The name a port is shown by ("COM5") from what the settings or --port give ("COM5", "com5",
// "\\.\COM5"); other names are kept as given.
std::string ComPortName(const std::string &name);
// The path CreateFileW opens for a port name: "\\.\COM5" (the only form that works above COM9).
std::string ComDevicePath(const std::string &name);
// The number of a port named "COMn", for ordering; a name without one sorts after all numbered ports.
unsigned ComPortNumber(const std::string &name);
// USB vendor and product id from a device instance or hardware id ("USB\VID_10C4&PID_EA60\0001").
bool ParseUsbIds(const std::string &deviceId, std::uint16_t *vendorId, std::uint16_t *productId);
// Why an open of port failed with Windows error code error, in plain English for the operator.
std::string ComOpenFailureText(const std::string &port, std::uint32_t error);
