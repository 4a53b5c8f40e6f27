#include "PortLock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

// A lock file as read: its bytes, and which file they came from (to remove that one and no other).
struct LockRead {
    std::string bytes;
    struct stat st {};
    std::string odd; // why it was not read: "a link", "not readable", "not a regular file"
};

// The lock folders may be written by every user: a lock is read without following a link, without
// waiting (a FIFO planted there would block the open), and only a little of it.
std::optional<LockRead> ReadLockFile(const std::string &file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        LockRead odd;
        if (error == ENOENT || ::lstat(file.c_str(), &odd.st) != 0)
            return std::nullopt;
        odd.odd = S_ISLNK(odd.st.st_mode)   ? "a link"
                  : S_ISREG(odd.st.st_mode) ? "not readable"
                                            : "not a regular file";
        return odd;
    }
    LockRead read;
    if (::fstat(fd, &read.st) != 0 || !S_ISREG(read.st.st_mode)) {
        read.odd = "not a regular file";
    } else {
        char buffer[128];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            read.bytes.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return read;
}

// The process a lock's bytes name: the UUCP text (the number padded with blanks), Qt's own (number,
// program, host, a line each) or the oldest form, a binary int; 0 for none.
long LockPid(const std::string &bytes) {
    long long pid = 0;
    if (bytes.size() == sizeof(int) && bytes.find_first_not_of(" 0123456789\n") != std::string::npos) {
        int binary = 0;
        std::memcpy(&binary, bytes.data(), sizeof binary);
        pid = binary;
    } else {
        std::istringstream first(bytes.substr(0, bytes.find('\n')));
        if (!(first >> pid))
            pid = 0;
    }
    return pid > 0 && pid <= INT_MAX ? static_cast<long>(pid) : 0;
}

PortLockHolder HolderOf(const LockRead &read) {
    PortLockHolder holder;
    if (!read.odd.empty()) {
        // Not a lock a serial program writes, or not ours to read: held, so that nobody removes it blindly
        // (nor Qt reads it: a FIFO would hold its open for good).
        holder.running = true;
        holder.program = read.odd;
        return holder;
    }
    const long pid = LockPid(read.bytes);
    if (pid == 0)
        return holder;
    holder.pid = pid;
    std::istringstream lines(read.bytes);
    std::string line, host;
    for (int i = 0; i < 3 && std::getline(lines, line); ++i)
        if (i == 2)
            host = line;
    // Qt's form names the host on its third line: a lock of another machine's process (a lock folder
    // shared over the network) is taken as held, whatever runs here under that number.
    char here[256] = {};
    if (!host.empty() && ::gethostname(here, sizeof here - 1) == 0 && host != here) {
        holder.running = true;
        holder.program = "on " + host;
        return holder;
    }
    holder.running = ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
    if (!holder.running)
        return holder;
    holder.program = ProgramOf(pid);
    return holder;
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
    const std::optional<LockRead> read = file.empty() ? std::nullopt : ReadLockFile(file);
    return read ? HolderOf(*read) : PortLockHolder{};
}

std::string RemoveStalePortLock(const std::string &path, const std::vector<std::string> &folders) {
    const std::string file = PortLockFile(path, folders);
    const std::optional<LockRead> read = file.empty() ? std::nullopt : ReadLockFile(file);
    if (!read)
        return {};
    const PortLockHolder holder = HolderOf(*read);
    if (holder.pid == 0 || holder.running)
        return {};
    const std::string stale =
        file + " was left by process " + std::to_string(holder.pid) + ", which no longer runs";
    // Only the file read: another program may have let the stale lock go and taken the port since.
    struct stat now {};
    if (::lstat(file.c_str(), &now) != 0 || now.st_dev != read->st.st_dev || now.st_ino != read->st.st_ino ||
        now.st_size != read->st.st_size || now.st_mtim.tv_sec != read->st.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != read->st.st_mtim.tv_nsec)
        return {};
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        return path + ": the lock file " + stale + ", and cannot be removed: " + std::strerror(errno);
    return path + ": removed the stale lock file " + stale;
}

std::string PortLockNote(const std::string &path, const std::vector<std::string> &folders) {
    const std::string file = PortLockFile(path, folders);
    const PortLockHolder holder = ReadPortLock(file);
    if (holder.pid == 0 && !holder.running)
        return {};
    if (holder.pid == 0)
        return " (" + file + " is " + holder.program + ")";
    const std::string who = (holder.program.empty() ? std::string() : holder.program + ", ") + "process " +
                            std::to_string(holder.pid);
    return holder.running ? " (locked by " + who + ")"
                          : " (" + file + " names " + who + ", which no longer runs)";
}

std::vector<std::string> PortLockNames(const std::string &path) {
    std::vector<std::string> names = {path};
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) && std::string(real) != path)
        names.push_back(real);
    return names;
}
