// The COM-port backend: CP210x bridges reached through Windows' COM ports.
#pragma once

#include "PortList.h"

#include <memory>
#include <string>
#include <vector>

// The backend over COM ports, and its list of the CP210x bridges' COM ports; a COM port present now.
std::unique_ptr<PortListBackend> MakeComBridge();
std::vector<std::string> ListComPorts();
// The CP210x bridges' COM ports with their serial numbers and where Windows says they are plugged in.
std::vector<BridgeSeen> SeeComBridges();
bool ComPortPresent(const std::string &port);
// What tells this plugging of a COM port from the next (BridgePlugging); empty when nothing does. One walk
// over the system's ports serves every port for 100 ms, unless fresh.
std::string ComPortPlugging(const std::string &port, bool fresh = false);
