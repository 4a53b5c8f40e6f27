// The lock files serial programs leave in the system's lock folder, one a port ("LCK..ttyUSB0", holding
// the owner's process id as text, or as a binary int in the oldest form): the one Qt SerialPort takes
// for a port, who holds it, and the removal of one whose process no longer runs, as the usual serial
// tools do. Kept free of Qt so it can be checked without a port.
#pragma once

#include <string>
#include <vector>

// The folders looked in for a port's lock, in Qt SerialPort's order.
std::vector<std::string> PortLockFolders();

// The lock file Qt SerialPort takes for the device at path: "LCK.." and the device's name under /dev
// (or its whole path), each "/" as "_", in the first of the folders that can be read and either holds
// that file or may be written. Empty when none can.
std::string PortLockFile(const std::string &path,
                         const std::vector<std::string> &folders = PortLockFolders());

struct PortLockHolder {
    long pid = 0;         // 0: the file names no process
    bool running = false; // the process is there (or may be: another user's or machine's), or the file is
                          // no regular file (then pid 0): held either way
    std::string program;  // its name where the system tells it; "on HOST" for another machine's
};

// Who holds the lock file; pid 0 when there is none, or it names no process. It is read without following
// a link or waiting, 128 bytes at most: the lock folders may be written by every user.
PortLockHolder ReadPortLock(const std::string &file);

// A lock file whose process no longer runs is removed, unless it changed since it was read. Returns what to
// tell the operator: empty when there is no such file, or a line saying that a stale one was removed, or why
// it could not be.
std::string RemoveStalePortLock(const std::string &path,
                                const std::vector<std::string> &folders = PortLockFolders());

// What holds the port, for the reason an open failed: " (locked by minicom, process 1234)"; empty when
// no lock file names a process. Qt SerialPort takes over a lock whose program it does not know (the
// usual serial tools write only the number): a lock of another running process, this one's own aside,
// is checked here before Qt opens the port, and the port refused.
std::string PortLockNote(const std::string &path,
                         const std::vector<std::string> &folders = PortLockFolders());

// The names a port's lock may be under: the path given, and the device it leads to ("/dev/ttyUSB0", which
// minicom and the like lock), when that is another.
std::vector<std::string> PortLockNames(const std::string &path);
