#include "OpenFailure.h"

#include <grp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// The group a user must join to use the port: the one owning the device node, unless that is root.
std::string PortGroup(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && st.st_gid != 0) {
        if (const struct group *g = ::getgrgid(st.st_gid))
            return g->gr_name;
    }
    return "dialout";
}

} // namespace

std::string OpenFailureText(const std::string &path, int err) {
    switch (err) {
    case EACCES:
    case EPERM: {
        const std::string group = PortGroup(path);
        return path + ": permission denied; the user must be in the group that owns the port (" + group +
               "): sudo usermod -aG " + group + " $USER, then log in again";
    }
    case EBUSY:
        return path + ": device busy; another program has the port open";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return path + ": no such device";
    case ENOTTY:
        return path + ": not a serial port (not a terminal)";
    default:
        return path + ": " + std::strerror(err);
    }
}
