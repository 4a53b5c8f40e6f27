// What the console front end needs to know of its terminal.
#pragma once

// Standard output is a terminal (a console on Windows), not a file or a pipe.
bool StdoutIsTerminal();
// Lines on standard output may be redrawn with the usual escape sequences (switched on where the
// console needs it); false on a console that cannot.
bool EnableLineRedraw();
// Columns of the terminal on standard output; 80 when it cannot be told.
int TerminalColumns();
