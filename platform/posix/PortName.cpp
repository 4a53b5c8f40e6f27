/*
 * Names a port by its character device's numbers, or else by its resolved path.
 */
#include "PortName.h"

#include <filesystem>

#include <sys/stat.h>
#include <sys/sysmacros.h>

std::string PortIdentity(const std::string &port) {
    struct stat st;
    // stat follows links, so a link and its target give the same text.
    if (::stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(port, ec);
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : resolved).string();
}
