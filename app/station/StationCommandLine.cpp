/*
 * Turns the program's arguments into a request, lays that request over the station settings read
 * from the ini file, and builds the usage, help and refusal texts. The parser looks only at the
 * words themselves; the set-up step then fills what they left open from the settings. Choices such
 * as the way of running and the bridge stay unset until given, so "not named" can be told from
 * "named as the default". Neither step throws for a refusal: the parser returns a command whose
 * action is UsageError, the set-up step fills its error string, and each must be checked before
 * the result is used. No state is kept between calls.
 */
#include "StationCommandLine.h"
#include "PortName.h"
#include "Utf8Path.h"

#include <algorithm>
#include <filesystem>

namespace {

// Builds a fresh command, so nothing parsed before the mistake reaches the caller.
StationCommand Refuse(const std::string &why) {
    StationCommand command;
    command.action = StationCommand::UsageError;
    command.error = "tarnwick-station: " + why;
    return command;
}

// Fixes a relative name to the folder that is current at this call; the file need not exist.
std::string Absolute(const std::string &name) {
    // Empty means "not given" and must stay empty: MakeStationSetup passes the record name through
    // here even when there is none.
    if (name.empty())
        return name;
    std::error_code ec;
    // The error_code overload reports a failure instead of throwing; the name is then kept as it
    // was given.
    const std::filesystem::path path = std::filesystem::absolute(Utf8Path(name), ec);
    return ec ? name : Utf8String(path);
}

} // namespace

// Reads left to right and returns at the first mistake, or at the first --help or --version. The
// checks that need the whole line, for conflicting modes and repeated ports, run after the loop.
StationCommand ParseStationCommandLine(const std::vector<std::string> &argv, bool offerBridge) {
    StationCommand command;
    const std::size_t argc = argv.size();
    // Kept apart until the loop ends, so the conflict is found in either order.
    bool all = false, watch = false;
    for (std::size_t i = 1; i < argc; ++i) {
        const std::string &arg = argv[i];
        // "--name VALUE" or "--name=VALUE"; nullopt when arg is not that option.
        const auto value = [&](const std::string &name) -> std::optional<std::string> {
            // Takes the next word whatever it looks like: "--record --fast" names a file "--fast".
            // With no word left the value is empty, which --record and --port refuse.
            if (arg == name)
                return ++i < argc ? argv[i] : std::string();
            // The "=" is part of the match, so "--portable" is not taken for --port. For
            // "--port=COM5" the name has 6 characters and the value starts at 7, giving "COM5".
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
            // A later --record replaces an earlier one, while ports add up and a second firmware
            // file is refused.
            command.record = *record;
        } else if (const auto port = value("--port")) {
            // An empty name is no port: the search for bridges is what leaving --port out asks for.
            if (port->empty())
                return Refuse("--port needs a port");
            // The order given is kept, as it becomes the order of the slots.
            command.ports.push_back(*port);
        } else if (const auto bridge = offerBridge ? value("--bridge") : std::nullopt) {
            BridgeWay way = BridgeWay::Auto;
            if (!ParseBridgeWay(*bridge, &way))
                return Refuse("--bridge " + *bridge + ": not auto, library or com");
            command.way = way;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // Where --bridge is not offered it ends here too. A lone "-" has only one character
            // and passes on as a file name.
            return Refuse("unknown option " + arg);
        } else {
            std::string file = arg;
            // Lets a firmware name begin with a dash: "-- -a.hex" gives "-a.hex". Only the one
            // word after it is exempt; later words are read as options again.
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
    // Left unset when neither was given, so that the file's Mode can decide.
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

// An empty error means the set-up is complete. After a refusal it is filled only as far as the
// check that failed, so it must not be run.
StationSetup MakeStationSetup(const StationCommand &command, const Settings &settings, std::string *error) {
    StationSetup setup;
    error->clear();
    // Set before the first refusal, so even a refused set-up tells whether the station is locked.
    setup.locked = settings.StationLocked;
    // What the file says of the station is taken as written or not at all: a value misread would run
    // another station than the one set up (unlocked, all at once, or on every bridge found).
    if (!settings.StationProblems.empty()) {
        *error = "tarnwick-station: " + settings.StationProblems.front() + " ([Station] of Tarnwick.ini)";
        return setup;
    }
    // For the way of running this asks whether an option was given, not its value: --all is
    // refused here as well as --watch. --fast, --record and --bridge remain open on a locked
    // station.
    if (setup.locked && (!command.firmware.empty() || command.continuous || !command.ports.empty())) {
        *error = "tarnwick-station: Tarnwick.ini locks the firmware, the way of running and the slots "
                 "([Station] Locked=1); change them there";
        return setup;
    }
    // Only the command line's name is made absolute here; the settings' name is passed on as it
    // stands.
    setup.firmware = !command.firmware.empty() ? Absolute(command.firmware) : settings.StationFirmware;
    // Comes from the file alone, so it also applies to a firmware named on the command line.
    setup.approved = settings.StationSha256;
    // Ports on the command line replace the file's slots as a whole; the two lists are never
    // merged. The parser has already refused repeats among them, and their empty names make
    // StationModel call each slot by its port.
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
    // With Mode=watch, --all still gives false, because a value that is set wins even when it is
    // false.
    setup.continuous = command.continuous.value_or(settings.StationMode == "watch");
    // Either source can turn fast mode on; the command line has no way to turn the file's off.
    setup.fast = command.fast || settings.Fast;
    // May stay unset; StationModel::Way then reads the settings' Bridge.
    setup.way = command.way;
    setup.record = Absolute(command.record);
    return setup;
}

std::string StationRefusalText(const std::string &error) {
    return "Настройки станции в Tarnwick.ini не приняты:\n\n" + error;
}

// The system is a parameter, not a compile-time switch, so either text can be built anywhere.
std::string StationUsage(bool windows) {
    return windows ? "usage: tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE]\n"
                     "                        [--bridge auto|library|com] [FIRMWARE]\n"
                   : "usage: tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE] [FIRMWARE]\n";
}

std::string StationHelp(bool windows) {
    // The leading line end leaves a blank line after the usage text, which already ends its own
    // line.
    std::string help = "\n"
                       "The window of a production line: the boards on every CP210x bridge (or on the ports named) are\n"
                       "updated with one firmware file, each on a tile of its own, and counted.\n"
                       "\n";
    help += windows ? "  --port PORT    a slot of the station: a COM port (COM5), a device of SiUSBXp.dll by its\n"
                      "                 index (SiUSBXp:0), or a USB socket as Windows names its place\n"
                      "                 (usb:Port_#0002.Hub_#0003); named more than once: one slot each. A port\n"
                      "                 not there yet is waited for. Without it every CP210x bridge found gets a\n"
                      "                 tile, unless [Station] of Tarnwick.ini names the slots\n"
                    : "  --port PORT    a slot of the station: the board on this port (named more than once: one slot\n"
                      "                 each); a port not there yet is waited for. Without it every CP210x bridge found\n"
                      "                 gets a tile, unless [Station] of Tarnwick.ini names the slots\n";
    help += "  --all          all at once: \"Старт\" updates every board present (the default)\n"
            "  --watch        continuous: each board is updated once as it is plugged in\n"
            "  --fast         fast mode, as [Port] Fast=1\n"
            "  --record FILE  append the record of each update to FILE, as [Record] File\n";
    if (windows)
        help += "  --bridge WAY   how to reach the boards: \"library\" through SiUSBXp.dll, \"com\" through COM\n"
                "                 ports, \"auto\" (the default) the library when it lists a board\n";
    help += "  --help, -h     show this text\n"
            "  --version      print the program's name and version\n"
            "\n"
            "FIRMWARE (a .blc or Intel HEX file) is for the whole line; without it the window takes\n"
            "[Station] Firmware of Tarnwick.ini, or the file chosen with \"Выбрать прошивку…\".\n"
            "[Station] Mode=watch starts continuous; Locked=1 keeps the firmware, the way of running and the\n"
            "slots as the file says (a command line naming any of them is refused); SlotN and NameN name the\n"
            "slots (N from 1); Sha256 names the approved firmware's SHA-256, and another file is refused.\n"
            "\n"
            "Exit codes (once the window is closed)\n"
            "  0    every board updated succeeded, or none was updated\n";
    help += windows ? "  1    a board failed a check of the sequence\n"
                    : "  1    a board failed a check of the sequence, or no display could be opened\n";
    // StationModel::Finish turns 0 or 2 into 3 while boards are uncounted, then 0, 2 or 3 into 4
    // when record lines are lost; 1 and 130 are kept. A change there must be repeated in this
    // text.
    help += "  2    a board's update stopped with nothing left to wait for (a page error)\n"
            "  3    as 0 or 2, but a board with a whole image could not be counted in Tarnwick.ini\n"
            "  4    as 0, 2 or 3, but a line of the update record could not be appended by the end\n"
            "  64   wrong command line\n";
    help += windows ? "  130  closed while boards were being updated; the boards in flight were stopped\n"
                    : "  130  closed while boards were being updated, or ended by SIGTERM, SIGHUP or SIGINT;\n"
                      "       the boards in flight were stopped\n";
    // Boards ending with 0, 2 and 1 give 1, as StationModel::OverallCode looks for 130 first, then
    // 1, then 2.
    help += "With several boards the code is the worst of theirs, in the order 130, 1, 3, 2.\n";
    return help;
}
