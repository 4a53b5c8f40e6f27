#include "PortLock.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

std::vector<std::string> PortLockFolders() {
    std::vector<std::string> folders = {"/var/lock", "/etc/locks", "/var/spool/locks",  "/var/spool/uucp",
                                        "/tmp",      "/var/tmp",   "/var/lock/lockdev", "/run/lock"};
    // Qt's last resort is the user's temporary folder.
    const char *tmp = std::getenv("TMPDIR");
    folders.push_back(tmp && *tmp ? std::string(tmp) : std::string("/tmp"));
    return folders;
}

namespace {

std::string LockName(const std::string &path) {
    std::string name = path.rfind("/dev/", 0) == 0 ? path.substr(5) : path;
    for (char &c : name)
        if (c == '/')
            c = '_';
    return "LCK.." + name;
}

std::string ProgramOf(long pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

} // namespace

std::string PortLockFile(const std::string &path, const std::vector<std::string> &folders) {
    const std::string name = LockName(path);
    for (std::string folder : folders) {
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        const std::string file = folder + "/" + name;
        if (::access(folder.c_str(), R_OK) == 0 &&
            (::access(file.c_str(), F_OK) == 0 || ::access(folder.c_str(), W_OK) == 0))
            return file;
    }
    return {};
}

PortLockHolder ReadPortLock(const std::string &file) {
    PortLockHolder holder;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return holder;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long pid = 0;
    if (bytes.size() == sizeof(int) && bytes.find('\n') == std::string::npos &&
        bytes.find_first_not_of(" 0123456789") != std::string::npos) {
        int binary = 0;
        std::memcpy(&binary, bytes.data(), sizeof binary);
        pid = binary;
    } else {
        // Text: the number on the first line, padded with blanks in the UUCP form.
        std::istringstream first(bytes.substr(0, bytes.find('\n')));
        if (!(first >> pid))
            pid = 0;
    }
    if (pid <= 0)
        return holder;
    // Qt's form names the host on its third line: a lock of another machine's process (a lock folder
    // shared over the network) is taken as held, whatever runs here under that number.
    std::istringstream lines(bytes);
    std::string line, host;
    for (int i = 0; i < 3 && std::getline(lines, line); ++i)
        if (i == 2)
            host = line;
    char here[256] = {};
    if (!host.empty() && ::gethostname(here, sizeof here - 1) == 0 && host != here) {
        holder.pid = pid;
        holder.running = true;
        holder.program = "on " + host;
        return holder;
    }
    holder.pid = pid;
    holder.running = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    if (holder.running)
        holder.program = ProgramOf(pid);
    return holder;
}

std::string RemoveStalePortLock(const std::string &path, const std::vector<std::string> &folders) {
    const std::string file = PortLockFile(path, folders);
    if (file.empty() || ::access(file.c_str(), F_OK) != 0)
        return {};
    const PortLockHolder holder = ReadPortLock(file);
    if (holder.pid == 0 || holder.running)
        return {};
    const std::string stale =
        file + " was left by process " + std::to_string(holder.pid) + ", which no longer runs";
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return path + ": the lock file " + stale + ", and cannot be removed: " + std::strerror(errno);
    return path + ": removed the stale lock file " + stale;
}

std::string PortLockNote(const std::string &path, const std::vector<std::string> &folders) {
    const std::string file = PortLockFile(path, folders);
    if (file.empty())
        return {};
    const PortLockHolder holder = ReadPortLock(file);
    if (holder.pid == 0)
        return {};
    const std::string who = (holder.program.empty() ? std::string() : holder.program + ", ") + "process " +
                            std::to_string(holder.pid);
    return holder.running ? " (locked by " + who + ")"
                          : " (" + file + " names " + who + ", which no longer runs)";
}
