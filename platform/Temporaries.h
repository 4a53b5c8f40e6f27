// The temporary files of a replace (Files.h, ReplaceFileText), which both systems name and clear away alike.
#pragma once

#include <string>

namespace replace {

// PATH.tmp-PID: the temporary file beside path of the process pid.
std::string TemporaryName(const std::string &utf8Path, unsigned long pid);

// Removes the temporary files beside path whose process is no longer running: a writer killed between its
// temporary file and the rename leaves its file behind for good otherwise.
void RemoveStale(const std::string &utf8Path);

// Per system: whether a process of that id may still be running (true when it cannot be told).
bool ProcessRunning(unsigned long pid);

} // namespace replace
