// A window program started where there is no display (a console, an SSH session, a service): it says what
// is missing and what to run instead, rather than the toolkit's advice to reinstall.
#pragma once

// Whether a display may be there to open (Qt's platform, X11 or Wayland named in the environment).
bool DisplayNamed();
// From now on, the toolkit's failure to open a display prints text on standard error and ends the
// program with exitCode.
void SayWhenNoDisplay(const char *text, int exitCode = 1);
