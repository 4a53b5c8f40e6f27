// tarnwick-cli: the guided firmware update from a terminal.
#include "Bridge.h"
#include "ConsoleHost.h"
#include "ConsoleOutput.h"
#include "FirmwareImage.h"
#include "HelpTexts.h"
#include "PortName.h"
#include "Settings.h"
#include "Station.h"
#include "Terminal.h"
#include "Utf8Path.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Help is built from this string at start-up, and the objects of one source file are initialized
// in the order they stand, so this one has to stay above Help.
const std::string Usage = std::string("usage: tarnwick-cli [--port ") + help::PortWord + "]..." +
                          help::BridgeOption +
                          " [--all] [--watch] [--verbose] [--fast] [--record FILE]\n"
                          "                   [--expect-sha256 HEX] FIRMWARE\n"
                          "       tarnwick-cli --list" +
                          help::BridgeOption + "\n";

// The help text; only the port and the examples differ between the platforms.
const std::string Help =
    std::string("tarnwick-cli - update the firmware of the accelerometer board from a terminal\n\n") + Usage +
    R"HELP(
Runs the same guided update as the Tarnwick window, in real time: starts the board's
bootloader, tests the link, writes the flash page by page, tests again and starts the
application. FIRMWARE is a raw image (".blc") or an Intel HEX file. The settings file
"Tarnwick.ini" of the current folder is read at start and written at a normal end,
as the window does.

)HELP" +
    help::PortOption + R"HELP(  --all         update every CP210x bridge found, all at once
  --watch       keep running and update each board once as it is plugged in: the ports
                named with --port, or every CP210x bridge; a board left plugged in is not
                updated again, one plugged in again is. Ctrl-C ends the watch once the
                boards being updated are done (Ctrl-C again stops them)
  --verbose     also print every device answer and verdict of the status bar
  --fast        end every wait for an answer as soon as the answer is complete, and go on
                at once (the same as Fast=1 in section [Port]); the checks, texts and limits
                stay the same, and a slow board is judged as without it
  --record FILE append one line of JSON per update to FILE: when, which port and bridge,
                the firmware's path, size and SHA-256, the size and SHA-256 of the image
                sent, the result, the stage reached, the pages sent, and which station
                wrote it with an id of its own (the same as File=FILE in section
                [Record] of Tarnwick.ini)
  --expect-sha256 HEX
                the approved firmware's SHA-256 (of the whole file, 64 hexadecimal digits,
                any case): a FIRMWARE with another is refused before any board is touched,
                with both digests (exit code 66); while --watch runs, a file replaced by
                one with another digest updates no board until the approved one is back
  --list        print every CP210x bridge a search would take, one a line: its port, the
                bridge's serial number, where it is plugged in and (on Linux) whether this
                user may open it, and if not, why; exit 0, also when there is none
  --help        show this text
  --version     print the program's name and version

Messages of the window go to standard error; each step mark is printed on its own line
as it is reached; the progress is one updating line when standard output is a terminal.

With several boards (--port more than once, --all, --watch) each board has its own
update, and a failed check ends that board's only. On a terminal each board in flight
has one live line (port, step, progress); otherwise every line of a board starts with
its port. At the end a summary shows each board's port, bridge serial number, result,
step reached and time. "Cnt" in Tarnwick.ini counts every board that received a whole
image, as soon as it ends. The two prompts the console answers itself are printed only
with --verbose.

SIGTERM and SIGHUP (the terminal closed) stop the update as Ctrl-C does, one board or
several; output that goes away (a closed pipe) never stops it, and a reader that stops
reading (Ctrl-S) holds no board: what it cannot take waits, up to 256 KiB, and beyond
that is dropped and counted.

Exit codes (with several boards: 0 when all succeeded, else the worst of theirs, in the
order 130, 1, 3, 2):
  0    "Процесс завершен" was reached (settings written)
  1    a check of the sequence failed and the program ended (settings not written)
  2    the update stopped with nothing left to wait for, e.g. after a page error
       (settings written, as when the operator closes the window)
  3    as 0 or 2, but a board that received a whole image could not be counted in
       Tarnwick.ini: another program held Tarnwick.ini.lock for the whole wait
       (10 s, which Ctrl-C cuts short), or the file is read-only or not a file
  4    as 0, 2 or 3, but a line of the update record could not be appended by the
       end (tried again while the run lasts, then for up to 10 s): it is lost
  64   wrong command line, or a record file or port in Tarnwick.ini whose bytes are
       not text in the file's encoding (written again, or given with --record/--port)
  66   FIRMWARE does not exist, cannot be read, is not a valid Intel HEX file, holds no
       data to write, was still being written after a wait of 5 s, or has another
       SHA-256 than --expect-sha256 approves
  130  interrupted with Ctrl-C, SIGTERM or SIGHUP (settings not written)

)HELP" +
    help::Examples;

// A file still being written is looked at again this often, for at most this long.
constexpr auto SettleLookMs = std::chrono::milliseconds(100);
// Longer than the second a file has to stay unchanged, so a finished file has time to settle. The
// waiting message prints count() followed by "s", so the unit here has to stay seconds.
constexpr auto SettleWait = std::chrono::seconds(5);

// A stop (Ctrl-C, SIGTERM, SIGHUP, the console closed) before the loop runs: while the file settles.
std::atomic<bool> stopAsked{false};
// Given to CatchStops for both kinds of stop. It does no more than set an atomic flag, which main
// looks at where it can still leave without having started a board.
void AskStop() {
    stopAsked = true;
}
bool StopAsked() {
    return stopAsked;
}

// What the output still holds is written before the program ends, for as long as a reader that stopped
// reading lets it within a bound; Ctrl-C cuts that short.
int OutputWritten(int code) {
    // The code passes through whether or not everything could be written: a reader that takes
    // nothing for ten seconds delays the exit but does not change the result of the update.
    console::Flush(std::chrono::seconds(10), EventLoop::StopPending);
    return code;
}

// A raw image longer than the flash is cut to it when loaded: say so once, before any board starts.
void NoteRawImageCut(const std::string &firmware, const FirmwareFile &loaded) {
    // Widened before multiplying, so the product cannot overflow a narrower integer. If FlashKB
    // were 64, the limit would be 65536: a raw file of 70000 bytes gets the notice, one of exactly
    // 65536 does not. An Intel HEX file is left out because its size is that of its text, not of
    // the data in it.
    const std::uintmax_t flash = std::uintmax_t(TargetDevices[0].FlashKB) * 1024;
    if (loaded.command == FirmwareCommandRaw && loaded.fileSize > flash)
        std::cerr << firmware << " is " << loaded.fileSize << " bytes; the flash holds " << flash
                  << ": the first " << flash << " are written" << std::endl;
}

} // namespace

// The stages stand in a deliberate order: read the command line, refuse contradictions, check the
// names in the settings, load the firmware and compare its digest, and only then start on a board.
// Each refusal returns at once, so a wrong call or file ends before any update begins. Last comes
// the choice between a Station for several boards or a watch and a ConsoleHost for one board.
int main(int argc_, char **argv_) {
    // The Russian texts are UTF-8; answers are due within 50 ms.
    PrepareConsoleProgram();
    const std::vector<std::string> argv = CommandLine(argc_, argv_);
    const int argc = static_cast<int>(argv.size());
    std::vector<std::string> ports;
    std::string firmware, record;
    // Empty unless --bridge is given, which keeps "not chosen" apart from an explicit auto.
    std::optional<BridgeWay> way;
    bool verbose = false, fast = false, all = false, watch = false, list = false;
    std::optional<std::string> approved; // --expect-sha256
    // Options and the file may come in any order. A repeated option keeps its last value, except
    // --port, which collects. --help and --version return at once, so nothing after them is
    // examined.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << Help;
            return 0;
        } else if (arg == "--version") {
            std::cout << "tarnwick-cli " TARNWICK_VERSION "\n";
            return 0;
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--fast") {
            fast = true;
        } else if (arg == "--all") {
            all = true;
        } else if (arg == "--watch") {
            watch = true;
        } else if (arg == "--list") {
            list = true;
        } else if (arg == "--record") {
            // Stepping i consumes the value, so the next round does not take it for the firmware
            // file.
            if (++i >= argc) {
                std::cerr << "tarnwick-cli: --record needs a file\n" << Usage;
                return ConsoleHost::ExitUsage;
            }
            // An empty value counts as no --record at all, since the later checks test
            // record.empty().
            record = argv[i];
        } else if (arg == "--expect-sha256" || arg.rfind("--expect-sha256=", 0) == 0) {
            // Both spellings end in value: "--expect-sha256=" has 16 characters, so substr(16) is
            // what follows the equals sign. A missing argument leaves value empty and goes through
            // the same parse as a malformed one.
            std::string value;
            if (arg != "--expect-sha256")
                value = arg.substr(16);
            else if (++i < argc)
                value = argv[i];
            // The parsed digest is kept rather than the text as typed, because it is later
            // compared as a string with the digest of the loaded file.
            approved = Sha256Digest(value);
            if (!approved) {
                std::cerr << "tarnwick-cli: --expect-sha256 needs a SHA-256 (64 hexadecimal digits)\n"
                          << Usage;
                return ConsoleHost::ExitUsage;
            }
        } else if (*help::BridgeOption && (arg == "--bridge" || arg.rfind("--bridge=", 0) == 0)) {
            // Only where the usage line offers a choice of way (Windows); elsewhere an unknown option.
            std::string value;
            if (arg == "--bridge") {
                if (++i >= argc) {
                    std::cerr << "tarnwick-cli: --bridge needs auto, library or com\n" << Usage;
                    return ConsoleHost::ExitUsage;
                }
                value = argv[i];
            } else {
                value = arg.substr(9);
            }
            BridgeWay chosen = BridgeWay::Auto;
            if (!ParseBridgeWay(value, &chosen)) {
                std::cerr << "tarnwick-cli: --bridge " << value << ": not auto, library or com\n" << Usage;
                return ConsoleHost::ExitUsage;
            }
            way = chosen;
        } else if (arg == "--port" || arg.rfind("--port=", 0) == 0) {
            std::string port;
            if (arg != "--port")
                port = arg.substr(7);
            else if (++i < argc)
                port = argv[i];
            // An empty name is no port: the search for bridges is what leaving --port out asks for.
            if (port.empty()) {
                std::cerr << "tarnwick-cli: --port needs a " << help::PortNoun << "\n" << Usage;
                return ConsoleHost::ExitUsage;
            }
            // The order given is kept: the duplicate check finds the earlier spelling by its
            // index, and the single-board run takes the front one.
            ports.push_back(port);
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            // Reached only after the known options have been tried. A lone "-" is too short for
            // this branch and passes as a file name; "--" goes on to the branches below.
            std::cerr << "tarnwick-cli: unknown option " << arg << "\n" << Usage;
            return ConsoleHost::ExitUsage;
        } else if (firmware.empty()) {
            // "--" allows a file name that begins with a dash: "-- -fw.blc" gives "-fw.blc". Only
            // that one argument is exempt, and those after it are read as options again. With
            // nothing behind it, firmware stays empty, which is refused below unless --list was
            // given.
            if (arg == "--") {
                if (++i >= argc)
                    break;
                firmware = argv[i];
            } else {
                firmware = arg;
            }
        } else {
            std::cerr << "tarnwick-cli: only one firmware file, please\n" << Usage;
            return ConsoleHost::ExitUsage;
        }
    }
    if (list) {
        // Whatever would ask for an update is refused here. --bridge chooses how to look, and
        // --verbose and --fast pass without effect.
        if (!firmware.empty() || !ports.empty() || all || watch || !record.empty() || approved) {
            std::cerr << "tarnwick-cli: --list goes alone" << (*help::BridgeOption ? " or with --bridge" : "")
                      << "\n"
                      << Usage;
            return ConsoleHost::ExitUsage;
        }
        // Needed here as well, because a listing returns before the call that precedes an update.
        PrepareSerialBridgeForLoop(argc_, argv_);
        const std::vector<BridgeSeen> seen = SeeBridges(way.value_or(BridgeWay::Auto));
        for (const BridgeSeen &bridge : seen)
            std::cout << BridgeSeenLine(bridge) << "\n";
        // Finding none is a note on standard error and still exit 0, so a script reading standard
        // output simply gets no lines.
        if (seen.empty())
            std::cerr << "tarnwick-cli: no CP210x bridge found" << std::endl;
        std::cout.flush();
        return 0;
    }
    // A call without arguments ends here too, with the usage as its only message.
    if (firmware.empty()) {
        std::cerr << Usage;
        return ConsoleHost::ExitUsage;
    }
    // Only --all conflicts with named ports: a watch takes them as the ports to watch, and --all
    // together with --watch is accepted.
    if (all && !ports.empty()) {
        std::cerr << "tarnwick-cli: --all finds the ports itself; it goes without --port\n" << Usage;
        return ConsoleHost::ExitUsage;
    }
    // Two names of one port would update one board twice at once.
    std::vector<std::string> identities;
    // One identity is pushed for each port that passes, so identities and ports share their
    // indexes. For A, B, A the third matches index 0 and, being spelled alike, is "named twice"; a
    // different spelling of A gets the message with both names.
    for (const std::string &port : ports) {
        const std::string identity = PortIdentity(port);
        const auto same = std::find(identities.begin(), identities.end(), identity);
        if (same != identities.end()) {
            const std::string &first = ports[static_cast<std::size_t>(same - identities.begin())];
            if (first == port)
                std::cerr << "tarnwick-cli: the port " << port << " is named twice\n" << Usage;
            else
                std::cerr << "tarnwick-cli: " << first << " and " << port << " name the same port\n" << Usage;
            return ConsoleHost::ExitUsage;
        }
        identities.push_back(identity);
    }
    // A record file or a port that Tarnwick.ini names in bytes that are not text would be written or
    // opened under a name nobody meant: refused as a bad command line would be, before any board is touched.
    {
        // The command line takes precedence, so a bad record name matters only without --record,
        // and a bad port only without --port, --all and --watch. If both are bad, the record is
        // reported. The settings read here serve this check alone and are dropped at the end of
        // the block.
        const Settings settings = LoadSettings(Utf8String(std::filesystem::current_path() / "Tarnwick.ini"));
        std::string refusal;
        if (record.empty() && !settings.RecordFileNotText.empty())
            refusal = settings.RecordFileNotText;
        else if (ports.empty() && !all && !watch && !settings.DeviceNotText.empty())
            refusal = settings.DeviceNotText;
        if (!refusal.empty()) {
            // The hint repeats the first condition above, so that the option it names belongs to
            // the refusal shown; the two have to change together.
            std::cerr << "tarnwick-cli: " << refusal << "; give the name with "
                      << (record.empty() && !settings.RecordFileNotText.empty() ? "--record" : "--port")
                      << " or write it again" << std::endl;
            return ConsoleHost::ExitUsage;
        }
    }
    // The absolute path is made once and used for loading and for both kinds of run, while
    // messages keep the name as typed. Passing ec keeps a path the system cannot make absolute
    // from throwing.
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(Utf8Path(firmware), ec);
    // Read once, before any board is touched: every board is given these bytes, and a file that does not
    // load is refused. It is taken once seen unchanged for a second, which is said only when it is seen to
    // change meanwhile; a stop meanwhile ends the program as an interrupt, with no board touched.
    FirmwareLoader loader;
    // No event loop exists yet, so a stop can only be noted. This comes before the first load so
    // that a stop during it is noted too.
    CatchStops(AskStop, AskStop);
    FirmwareLoad load = loader.Load(Utf8String(path), ConsoleFirmwareLoad);
    bool told = false;
    // Taken from the steady clock, so setting the system time neither shortens nor stretches the
    // wait.
    const auto until = std::chrono::steady_clock::now() + SettleWait;
    // At 100 ms a look, 5 s allow about 50 looks, fewer when loading is slow. Any result but
    // Changing ends the loop at once, good or bad; at the deadline the load is still Changing and
    // is refused below.
    while (load.trouble == FirmwareTrouble::Changing && std::chrono::steady_clock::now() < until) {
        if (load.moved && !told) {
            std::cerr << "tarnwick-cli: " << firmware << " is still being written; waiting up to "
                      << SettleWait.count() << " s for it to settle" << std::endl;
            told = true;
        }
        // Looked at once a round, so a stop waits for at most one sleep and one load. If the file
        // settles in that very round, the check after the second CatchStops takes the stop.
        if (StopAsked()) {
            std::cerr << "tarnwick-cli: interrupted while waiting for " << firmware << "; no board was touched"
                      << std::endl;
            return ConsoleHost::ExitInterrupted;
        }
        std::this_thread::sleep_for(SettleLookMs);
        // The same loader is asked again, since a file settles by being seen unchanged from one
        // look to the next.
        load = loader.Load(Utf8String(path), ConsoleFirmwareLoad);
    }
    // Refuses a file that cannot be read or parsed as well as one still changing at the deadline.
    // load.firmware is dereferenced only past this point.
    if (!load.Ok()) {
        std::cerr << FirmwareRefusal(load, firmware) << std::endl;
        return ConsoleHost::ExitNoInput;
    }
    // Not the approved build: no board gets it.
    if (approved && load.firmware->sha256 != *approved) {
        // The digest covers the whole file, not the image sent, so a HEX file and a raw image of
        // the same firmware do not share one.
        std::cerr << UnapprovedText(firmware, load.firmware->sha256, *approved) << "; no board was touched"
                  << std::endl;
        return ConsoleHost::ExitNoInput;
    }
    // After the comparison, so that a refused file gets no notice about being cut.
    NoteRawImageCut(firmware, *load.firmware);

    PrepareSerialBridgeForLoop(argc_, argv_);
    // --all and --watch take the station even if a single board turns up; one --port or none goes
    // to the ConsoleHost. Inside the branch below, the Station object hides this flag.
    const bool station = watch || all || ports.size() > 1;
    // From here on stops go to the event loop. The flag is checked after the switch because a stop
    // arriving between an earlier check and the switch would only set the flag and be forgotten.
    CatchStops(EventLoop::Interrupt, EventLoop::Terminate);
    if (StopAsked()) {
        std::cerr << "tarnwick-cli: interrupted before any board was touched" << std::endl;
        return ConsoleHost::ExitInterrupted;
    }

    if (station) {
        // Both the path and the loaded firmware go in: the boards start from the bytes already
        // checked, and a watch needs the path to read the file again.
        StationConsoleOptions options;
        options.station.firmware = Utf8String(path);
        options.station.loaded = load.firmware;
        // Passed on although this load has been compared already, because a watch compares again
        // when the file has changed.
        options.approved = approved.value_or(std::string());
        for (const std::string &port : ports)
            options.station.slots.push_back({port, {}});
        // With --all or a bare --watch, slots is still empty here: no port was named, and the
        // bridges are to be searched for.
        options.watch = watch;
        options.station.verbose = verbose;
        options.station.fast = fast;
        // Passed on without a default, unlike in the listing, so the station can tell that no way
        // was chosen.
        options.station.way = way;
        if (!record.empty())
            options.station.record = Utf8String(std::filesystem::absolute(Utf8Path(record), ec));
        // Asked only for a station, as on Windows it also switches the console's mode. False gives
        // plain lines prefixed with the port.
        options.live = EnableLineRedraw();
        // Declared before the station, which keeps a reference to it: locals are destroyed in
        // reverse order, so the loop outlives its user.
        EventLoop loop;
        Station station(loop, options);
        // Set before Run, so that a stop reaches the station from the start of the run.
        loop.OnInterrupt = [&station] { station.Interrupt(); };
        loop.OnTerminate = [&station] { station.Terminate(); };
        return OutputWritten(station.Run());
    }

    // What is set on the form below has to be in place before Run.
    ConsoleHost host(Utf8String(path), verbose);
    // The board gets the very bytes whose digest was compared, even if the file is replaced
    // meanwhile.
    host.Form().Handed = load.firmware;
    // Empty without --port, the case in which the port named in Tarnwick.ini was checked above.
    host.Form().PortOverride = ports.empty() ? std::string() : ports.front();
    host.Form().FastMode = fast;
    host.Form().WayOverride = way;
    if (!record.empty())
        host.Form().RecordFile = Utf8String(std::filesystem::absolute(Utf8Path(record), ec));
    host.Loop().OnInterrupt = [&host] { host.Interrupt(); };
    // The end of the session: what is still owed is waited for as long as the system leaves us.
    host.Loop().OnTerminate = [&host] {
        // With time left, the settings' wait gets that limit first. If settings are then still
        // waiting, the handler returns without interrupting, so that they can be written;
        // otherwise, or with no time left, the run is stopped as by Ctrl-C.
        if (EndGraceMs() > 0) {
            host.GiveUpSettingsAfter(EndGraceMs());
            if (host.Form().SettingsWaiting())
                return;
        }
        host.Interrupt();
    };
    // The run is over before the flush starts, so a slow reader here delays only the exit.
    return OutputWritten(host.Run());
}
