// tarnwick.exe [--port COMn]: the firmware update window on Windows.
#include "ConsoleText.h"
#include "Terminal.h"
#include "Win32Host.h"

#include <commctrl.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const char Usage[] = "usage: tarnwick [--port COMn] [--bridge auto|library|com] [--help] [--version]\n"
                     "  --port COMn  use this COM port instead of searching for a USB bridge\n"
                     "  --bridge WAY reach the board through SiUSBXp.dll (library), COM ports (com),\n"
                     "               or the library when it lists a board, else COM ports (auto)\n"
                     "  --help       show this text\n"
                     "  --version    show the program's version\n";

void Say(const std::string &text, bool error) {
    SayText(text, error, L"tarnwick");
}

} // namespace

// Returns 0 after --help or --version, 2 for an argument it cannot take, else what the message
// loop returns. The arguments are read before the host is made, so a bad one ends the program with
// no window.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    std::string port;
    // Stays empty without --bridge, which keeps no choice apart from an explicit auto.
    std::optional<BridgeWay> way;
    // The program's name first, then the options.
    const std::vector<std::string> args = CommandLine(0, nullptr);
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h" || arg == "/?") {
            Say(Usage, false);
            return 0;
        } else if (arg == "--version") {
            Say("tarnwick " TARNWICK_VERSION "\n", false);
            // "--bridge com" takes the next argument and moves i past it; with nothing following
            // it falls through to the usage error. In "--bridge=com" the prefix is 9 characters
            // long, so substr(9) gives "com".
            return 0;
        } else if ((arg == "--bridge" && i + 1 < args.size()) || arg.rfind("--bridge=", 0) == 0) {
            BridgeWay chosen = BridgeWay::Auto;
            if (!ParseBridgeWay(arg == "--bridge" ? args[++i] : arg.substr(9), &chosen)) {
                Say(Usage, true);
                return 2;
            }
            way = chosen;
        } else if (arg == "--port" && i + 1 < args.size()) {
            port = args[++i];
        } else if (arg.rfind("--port=", 0) == 0) {
            // The prefix is 7 characters: "--port=COM3" gives "COM3", and a bare "--port=" leaves
            // the port empty, as without the option.
            port = arg.substr(7);
        } else {
            Say(Usage, true);
            return 2;
        }
    }

    // Registers the classes of the status bar and progress bar, without which creating those
    // controls fails.
    INITCOMMONCONTROLSEX icc{sizeof icc, ICC_STANDARD_CLASSES | ICC_BAR_CLASSES | ICC_PROGRESS_CLASS |
                                             ICC_UPDOWN_CLASS | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);

    Win32Host window(instance);
    // Both overrides go in before FormCreate, which may already open a bridge.
    window.Form().PortOverride = port;
    window.Form().WayOverride = way;
    // Creation may already show message boxes (a bridge that will not open); the window comes after.
    window.Form().FormCreate();
    window.Show();
    return window.Run();
}
