/*
 * Holds the Windows wording of the same help strings, where a port may be a COM name or a
 * SiUSBXp.dll index and the way to the board can be chosen.
 */
#include "HelpTexts.h"

namespace help {

const char *const PortWord = "PORT";
const char *const PortNoun = "port name";
// The leading blank is part of the text, so it can directly follow another option.
const char *const BridgeOption = " [--bridge auto|library|com]";
const char *const PortOption =
    R"TEXT(  --port PORT   use this COM port (for example COM5) instead of searching for CP210x
                bridges (the same as the key Device in section [Port] of Tarnwick.ini), or
                the device of SiUSBXp.dll with this index (SiUSBXp:0 is the first); named
                more than once, the boards on all of them are updated at once
  --bridge WAY  how to reach the board: "library" through the bridge vendor's SiUSBXp.dll
                (USBXpress; boards bound to its driver show no COM port), "com" through COM
                ports, "auto" (the default) the library when it is installed and lists a
                board, else COM ports (the same as Bridge=WAY in section [Port])
)TEXT";
// A raw literal keeps the backslashes of the path as typed; the Cyrillic folder name makes the
// text non-ASCII.
const char *const Examples = R"TEXT(Examples:
  tarnwick-cli firmware.blc
  tarnwick-cli --port COM5 --verbose "D:\Прошивки\firmware.hex"
  tarnwick-cli --port COM5 --port COM6 --port COM7 firmware.blc
  tarnwick-cli --watch firmware.blc
  tarnwick-cli --bridge library --all firmware.blc
)TEXT";

} // namespace help
