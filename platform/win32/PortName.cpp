#include "PortName.h"

#include <cctype>

std::string PortIdentity(const std::string &port) {
    std::string name = port;
    if (name.rfind("\\\\.\\", 0) == 0 || name.rfind("\\\\?\\", 0) == 0)
        name.erase(0, 4);
    for (char &c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string digits = name.size() > 3 && name.rfind("COM", 0) == 0 ? name.substr(3) : std::string();
    if (!digits.empty() && digits.size() <= 6 && digits.find_first_not_of("0123456789") == std::string::npos)
        return "COM" + std::to_string(std::stoul(digits));
    // A device of the bridge vendor's library by its number, as the library's names take it (up to 3 digits).
    const std::string library = "SIUSBXP:";
    const std::string number = name.rfind(library, 0) == 0 ? name.substr(library.size()) : std::string();
    if (!number.empty() && number.size() <= 3 && number.find_first_not_of("0123456789") == std::string::npos)
        return "SiUSBXp:" + std::to_string(std::stoul(number));
    return name;
}
