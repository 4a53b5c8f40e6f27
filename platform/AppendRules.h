// What the appends of both systems share (Files.h, AppendLine).
#pragma once

#include <cstddef>
#include <string>

namespace append {

inline const char *const NotRegular = "not a regular file";
inline const char *const LockedText = "locked by another program";
// How often an append tries for the lock, 1 ms apart: another station holds it for one write, and a
// station's loop must not stall behind a program that keeps the file locked.
constexpr int LockTries = 200;

// A name that is there and is not a regular file: refused before it is opened, since a pipe would wait
// for a reader and a device may do anything on being opened. (Looked at again once open, in case the
// name changed meanwhile.)
bool NamesOtherThanAFile(const std::string &utf8Path);

// What became of the part of a line that was written when the rest could not be.
std::string TakenBack(std::size_t written, std::size_t size, bool undone, const std::string &why);

} // namespace append
