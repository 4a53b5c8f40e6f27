/*
 * Holds the POSIX wording of the command-line help as constant strings, under the same names as
 * the win32 file.
 */
#include "HelpTexts.h"

namespace help {

const char *const PortWord = "PATH";
const char *const PortNoun = "path";
const char *const BridgeOption = "";
const char *const PortOption =
    R"TEXT(  --port PATH   use this serial port instead of searching for CP210x bridges (the same
                as the key Device in section [Port] of Tarnwick.ini); named more than
                once, the boards on all of them are updated at once
)TEXT";
// The half-second sleep gives the emulator time to write its path before head or sed reads the
// file. The unquoted $(sed ...) is split by the shell, so three path lines become three --port
// options.
const char *const Examples =
    R"TEXT(Example, against the board emulator (its first output line is its terminal's path):
  tarnwick-board --dump flash.bin > board.port &
  sleep 0.5; tarnwick-cli --port "$(head -n 1 board.port)" firmware.hex
  kill %1    # the emulator then writes its flash into flash.bin

Several boards (tarnwick-board --boards 3 prints three paths):
  tarnwick-board --boards 3 --dump flash.bin > boards.port &
  sleep 0.5; tarnwick-cli $(sed 's/^/--port /' boards.port) firmware.hex
)TEXT";

} // namespace help
