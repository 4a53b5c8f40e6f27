// tarnwick-station's command line, the same on every system, and the set-up it makes with [Station] of
// Tarnwick.ini: tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE] [FIRMWARE].
#pragma once

#include "Bridge.h"
#include "Settings.h"
#include "StationPanel.h"

#include <optional>
#include <string>
#include <vector>

struct StationCommand {
    enum Action { Run, Help, Version, UsageError } action = Run;
    std::string error; // UsageError: what was wrong, one line starting "tarnwick-station: "
    std::vector<std::string> ports;
    std::optional<bool> continuous; // --watch: true, --all: false
    bool fast = false;
    std::optional<BridgeWay> way;
    std::string record;   // as given
    std::string firmware; // as given
};

// argv[0] is the program. offerBridge: --bridge is an option (Windows); elsewhere it is unknown.
StationCommand ParseStationCommandLine(const std::vector<std::string> &argv, bool offerBridge);

// The window's set-up: the command line over the settings' [Station]; relative names are taken from the
// working folder. With [Station] Locked=1 the file alone decides the firmware, the way of running and the
// slots: a command line that names any of them is refused (empty error: none).
StationSetup MakeStationSetup(const StationCommand &command, const Settings &settings, std::string *error);

// tarnwick-station's usage line(s), and its --help text after them. windows: the Windows program's, whose
// ports are COM ports, library devices and USB sockets and which takes --bridge.
std::string StationUsage(bool windows);
std::string StationHelp(bool windows);

// What a station window shows of a refused set-up, the refusal's own lines under a heading.
std::string StationRefusalText(const std::string &error);
