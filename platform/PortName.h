// Ports compared by what they name, not by how they are written: two names of one port must never
// start two updates of one board at once.
#pragma once

#include <string>

// What a port name stands for. On Linux: the device of a character device (so a link, a path with "." or
// "..", and the device's own path agree), else the path with its links followed as far as they go. On
// Windows: the COM port's number, whatever the letters' case and with or without "\\.\" in front, and
// a device of the bridge vendor's library by its number ("SiUSBXp:01" is "SiUSBXp:1").
std::string PortIdentity(const std::string &port);
