// A window program has no console of its own: its --help and --version go to where its output was sent,
// or to the console it was started from, or else into a message box.
#pragma once

#include <string>

void SayText(const std::string &text, bool error, const wchar_t *caption);
