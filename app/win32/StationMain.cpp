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

void Say(const std::string &text, bool error) {
    SayText(text, error, L"tarnwick-station");
}

} // namespace

// Help, version and usage errors return before any window exists. Otherwise the settings are
// merged, then the loop, file worker, panel and window are built, each on those before it.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const StationCommand command = ParseStationCommandLine(CommandLine(0, nullptr), true);
    switch (command.action) {
    case StationCommand::Help:
        Say(StationUsage(true) + StationHelp(true), false);
        return 0;
    case StationCommand::Version:
        Say("tarnwick-station " TARNWICK_VERSION "\n", false);
        return 0;
    case StationCommand::UsageError:
        Say(command.error + "\n" + StationUsage(true), true);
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

    // Registers the common control classes, tooltips among them, before the window's constructor
    // creates such controls.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    // Declared first so that it is destroyed last: the file worker's replies are posted through a
    // reference to it, and the window and panel hold it too.
    Win32TaskLoop loop(instance);
    // The station's records and counts are written off the window's thread.
    ThreadFileWork files([&loop](FileWork::Reply reply) { loop.PostFromAnyThread(std::move(reply)); });
    // Must be set before the panel is made: the panel takes the setup by value, so a later change
    // would not reach it.
    setup.files = &files;
    // Shared by the port source and the Location callback, so both work from the same object.
    const auto places = std::make_shared<UsbPlaces>();
    StationPanel panel(loop, setup, UsbStationPorts(StationPorts::System(), places));
    panel.Location = UsbLocations(places);
    StationWindow window(instance, panel, loop);
    window.Show();
    return window.Run();
}
