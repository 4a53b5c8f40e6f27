#include "AppendRules.h"
#include "Utf8Path.h"

#include <filesystem>
#include <system_error>

namespace append {

bool NamesOtherThanAFile(const std::string &utf8Path) {
    std::error_code ec;
    const std::filesystem::file_status named = std::filesystem::status(Utf8Path(utf8Path), ec);
    return !ec && std::filesystem::exists(named) && !std::filesystem::is_regular_file(named);
}

std::string TakenBack(std::size_t written, std::size_t size, bool undone, const std::string &why) {
    const std::string part = std::to_string(written) + " of " + std::to_string(size) + " bytes written";
    return undone ? " (" + part + ", then removed)"
                  : " (" + part + "; they could not be removed: " + why + ")";
}

} // namespace append
