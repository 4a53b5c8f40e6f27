#include "StationCommandLine.h"
#include "PortName.h"
#include "Utf8Path.h"

#include <algorithm>
#include <filesystem>

namespace {

StationCommand Refuse(const std::string &why) {
    StationCommand command;
    command.action = StationCommand::UsageError;
    command.error = "tarnwick-station: " + why;
    return command;
}

std::string Absolute(const std::string &name) {
    if (name.empty())
        return name;
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(Utf8Path(name), ec);
    return ec ? name : Utf8String(path);
}

} // namespace

StationCommand ParseStationCommandLine(const std::vector<std::string> &argv, bool offerBridge) {
    StationCommand command;
    const std::size_t argc = argv.size();
    bool all = false, watch = false;
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string &arg = argv[i];
        // "--name VALUE" or "--name=VALUE"; nullopt when arg is not that option.
        const auto value = [&](const std::string &name) -> std::optional<std::string> {
            if (arg == name)
                return ++i < argc ? argv[i] : std::string();
            if (arg.rfind(name + "=", 0) == 0)
                return arg.substr(name.size() + 1);
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            command.action = StationCommand::Help;
            return command;
        } else if (arg == "--version") {
            command.action = StationCommand::Version;
            return command;
        } else if (arg == "--fast") {
            command.fast = true;
        } else if (arg == "--all") {
            all = true;
        } else if (arg == "--watch") {
            watch = true;
        } else if (const auto record = value("--record")) {
            if (record->empty())
                return Refuse("--record needs a file");
            command.record = *record;
        } else if (const auto port = value("--port")) {
            // An empty name is no port: the search for bridges is what leaving --port out asks for.
            if (port->empty())
                return Refuse("--port needs a port");
            command.ports.push_back(*port);
        } else if (const auto bridge = offerBridge ? value("--bridge") : std::nullopt) {
            BridgeWay way = BridgeWay::Auto;
            if (!ParseBridgeWay(*bridge, &way))
                return Refuse("--bridge " + *bridge + ": not auto, library or com");
            command.way = way;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            return Refuse("unknown option " + arg);
        } else {
            std::string file = arg;
            if (arg == "--") {
                if (++i >= argc)
                    break;
                file = argv[i];
            }
            if (!command.firmware.empty())
                return Refuse("only one firmware file, please");
            command.firmware = file;
        }
    }
    if (all && watch)
        return Refuse("--all and --watch are two ways of running; choose one");
    if (all || watch)
        command.continuous = watch;
    // Two names of one port would update one board twice at once.
    for (std::size_t i = 0; i < command.ports.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (PortIdentity(command.ports[i]) == PortIdentity(command.ports[j]))
                return Refuse(command.ports[i] == command.ports[j]
                                  ? "the port " + command.ports[i] + " is named twice"
                                  : command.ports[j] + " and " + command.ports[i] + " name the same port");
    return command;
}

StationSetup MakeStationSetup(const StationCommand &command, const Settings &settings, std::string *error) {
    StationSetup setup;
    error->clear();
    setup.locked = settings.StationLocked;
    // What the file says of the station is taken as written or not at all: a value misread would run
    // another station than the one set up (unlocked, all at once, or on every bridge found).
    if (!settings.StationProblems.empty()) {
        *error = "tarnwick-station: " + settings.StationProblems.front() + " ([Station] of Tarnwick.ini)";
        return setup;
    }
    if (setup.locked && (!command.firmware.empty() || command.continuous || !command.ports.empty())) {
        *error = "tarnwick-station: Tarnwick.ini locks the firmware, the way of running and the slots "
                 "([Station] Locked=1); change them there";
        return setup;
    }
    setup.firmware = !command.firmware.empty() ? Absolute(command.firmware) : settings.StationFirmware;
    setup.approved = settings.StationSha256;
    if (!command.ports.empty()) {
        for (const std::string &port : command.ports)
            setup.slots.push_back({port, {}});
    } else {
        for (const Settings::Slot &slot : settings.StationSlots) {
            // A port in two sockets would show one board in both, and update it in one only.
            for (const StationSlot &before : setup.slots)
                if (PortIdentity(before.port) == PortIdentity(slot.Port)) {
                    *error = "tarnwick-station: Tarnwick.ini names the port " + slot.Port +
                             " in two slots of [Station]";
                    return setup;
                }
            setup.slots.push_back({slot.Port, slot.Name});
        }
        // Locked, the slots are the file's alone: none named is no station, never every bridge found.
        if (setup.locked && setup.slots.empty()) {
            *error = "tarnwick-station: Tarnwick.ini locks the slots ([Station] Locked=1) but names none "
                     "(Slot1=...)";
            return setup;
        }
    }
    setup.continuous = command.continuous.value_or(settings.StationMode == "watch");
    setup.fast = command.fast || settings.Fast;
    setup.way = command.way;
    setup.record = Absolute(command.record);
    return setup;
}

std::string StationRefusalText(const std::string &error) {
    return "Настройки станции в Tarnwick.ini не приняты:\n\n" + error;
}
