// What a console program needs of its terminal and of the system around it.
#pragma once

#include <string>
#include <vector>

// Standard output is a terminal (a console on Windows), not a file or a pipe.
bool StdoutIsTerminal();
// Lines on standard output may be redrawn with the usual escape sequences (switched on where the
// console needs it); false on a console that cannot.
bool EnableLineRedraw();
// Writes text whole to standard output or error, as the system takes it (a console on Windows gets it as
// UTF-16, so that every language shows); may wait as long as the reader does. False when it cannot.
bool WriteStandard(bool error, const std::string &text);
// Columns of the terminal on standard output; 80 when it cannot be told.
int TerminalColumns();

// The command line as UTF-8, the program's name first, whatever the system's code page.
std::vector<std::string> CommandLine(int argc, char **argv);
// The console shows UTF-8 text as such, whatever its language; and timers wake on time rather than on
// the system's default tick (15.6 ms on Windows), since answers are due within 50 ms.
void PrepareConsoleProgram();

// Calls interrupt on Ctrl-C, and end where the system ends the program (the terminal hung up, SIGTERM,
// the console closed, logoff, shutdown), so that an update in flight is stopped and recorded. A closed
// output is a failed write rather than the end of the program, and a file-size limit reached is an error
// of that write only. The functions are called from a signal handler or the system's console thread.
void CatchStops(void (*interrupt)(), void (*end)());
// How long the program may still take, once told of the end, to write settings it owes: Windows ends a
// console program a few seconds after a logoff, a shutdown or its console closed. 0 where the end leaves
// no such time: what is owed is then given up at once.
unsigned EndGraceMs();
