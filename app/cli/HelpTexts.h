// What tarnwick-cli's command line says and takes that differs between the systems: Windows names its
// ports COM1, COM2, ... and offers a choice of the way to the board (--bridge); elsewhere a port is a
// device path and there is one way only.
#pragma once

namespace help {

extern const char *const PortWord;     // in the usage line: --port PORT
extern const char *const PortNoun;     // what --port needs
extern const char *const BridgeOption; // in the usage line; empty where --bridge is not taken
extern const char *const PortOption;   // the help's lines on --port (and --bridge)
extern const char *const Examples;     // the help's last lines

} // namespace help
