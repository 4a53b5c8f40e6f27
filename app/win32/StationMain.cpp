// tarnwick-station.exe: every board of a line updated in one window, on Windows.
#include "ConsoleText.h"
#include "StationCommandLine.h"
#include "StationWindow.h"
#include "Terminal.h"
#include "UsbSockets.h"
#include "Utf8Path.h"
#include "FileWork.h"
#include "Win32TaskLoop.h"

#include <commctrl.h>

namespace {

const char Usage[] = "usage: tarnwick-station [--port PORT]... [--all | --watch] [--fast] [--record FILE]\n"
                     "                        [--bridge auto|library|com] [FIRMWARE]\n";

const char Help[] =
    "The station window: every board of a line updated in one window, a tile for each.\n"
    "  --port PORT   a slot for this run: a COM port (COM5), a device of SiUSBXp.dll by its\n"
    "                index (SiUSBXp:0), or a USB socket as Windows names its place\n"
    "                (usb:Port_#0002.Hub_#0003); repeated, a slot each. Without it, the slots of\n"
    "                [Station] in Tarnwick.ini, or else every CP210x bridge found\n"
    "  --all         all at once: \"Старт\" updates every board plugged in (the default)\n"
    "  --watch       continuous: each board is updated once as it is plugged in\n"
    "  --fast        fast mode: each page as soon as the board has taken the one before\n"
    "  --record FILE append a line for each update to FILE (JSON Lines)\n"
    "  --bridge WAY  how to reach the boards: \"library\" through SiUSBXp.dll, \"com\" through\n"
    "                COM ports, \"auto\" (the default) the library when it lists a board\n"
    "  --help        show this text\n"
    "  --version     show the program's version\n"
    "FIRMWARE is the .blc or .hex file for the whole line; without it, [Station] Firmware= of\n"
    "Tarnwick.ini, or the file chosen in the window. [Station] Locked=1 keeps the firmware, the\n"
    "way of running and the slots as the file says.\n"
    "Exit codes: 0 every board updated; 1 a board failed a check; 2 a board stopped with nothing\n"
    "left to wait for; 3 a whole image could not be counted in Tarnwick.ini; 4 a line of the\n"
    "update record could not be appended; 130 boards were being updated when the window was\n"
    "closed; 64 a wrong command line.\n";

void Say(const std::string &text, bool error) {
    SayText(text, error, L"tarnwick-station");
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const StationCommand command = ParseStationCommandLine(CommandLine(0, nullptr), true);
    switch (command.action) {
    case StationCommand::Help:
        Say(std::string(Usage) + Help, false);
        return 0;
    case StationCommand::Version:
        Say("tarnwick-station " TARNWICK_VERSION "\n", false);
        return 0;
    case StationCommand::UsageError:
        Say(command.error + "\n" + Usage, true);
        return BoardHost::ExitUsage;
    case StationCommand::Run:
        break;
    }
    std::string error;
    StationSetup setup = MakeStationSetup(
        command, LoadSettings(Utf8String(Utf8Path(WorkingFolder()) / "Tarnwick.ini")), &error);
    if (!error.empty()) {
        Say(error + "\n", true);
        return BoardHost::ExitUsage;
    }

    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    Win32TaskLoop loop(instance);
    // The station's records and counts are written off the window's thread.
    ThreadFileWork files([&loop](FileWork::Reply reply) { loop.PostFromAnyThread(std::move(reply)); });
    setup.files = &files;
    const auto places = std::make_shared<UsbPlaces>();
    StationPanel panel(loop, setup, UsbStationPorts(StationPorts::System(), places));
    panel.Location = UsbLocations(places);
    StationWindow window(instance, panel, loop);
    window.Show();
    return window.Run();
}
