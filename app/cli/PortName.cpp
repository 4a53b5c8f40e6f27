/*
 * Turns the different spellings of one port into one string, so that two names can be compared for
 * the same device.
 */
#include "PortName.h"

#include <cctype>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

std::string PortIdentity(const std::string &port) {
#ifdef _WIN32
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\\\?\\", 0) == 0)
        name.erase(0, 4);
    for (char &c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Leading zeros go as well: \\.\com03 becomes COM03, then COM3. More than six digits are left
    // as they are, so stoul cannot overflow.
    const std::string digits = name.size() > 3 && name.rfind("COM", 0) == 0 ? name.substr(3) : std::string();
    if (!digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos)
        return "COM" + std::to_string(std::stoul(digits));
    return name;
#else
    struct stat st;
    // stat follows links, so a link and the device it points to give the same pair of numbers.
    if (::stat(port.c_str(), &st) == 0 && S_ISCHR(st.st_mode))
        return "device " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(port, ec);
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    return (ec ? absolute.lexically_normal() : resolved).string();
#endif
}
