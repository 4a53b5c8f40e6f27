/*
 * Gives appends and whole-file replaces their shared checks, names and messages, on
 * std::filesystem with UTF-8 paths. TemporaryName and RemoveStale must change together: the second
 * finds leftovers by parsing the ".tmp-" and decimal process id that the first writes. Failures
 * here are not reported: an unreadable folder ends the clearing, and an unreadable link is
 * returned as it stands.
 */
#include "Files.h"
#include "AppendRules.h"
#include "Temporaries.h"
#include "Utf8Path.h"

#include <filesystem>
#include <limits>
#include <system_error>

namespace append {

bool NamesOtherThanAFile(const std::string &utf8Path) {
    std::error_code ec;
    const std::filesystem::file_status named = std::filesystem::status(Utf8Path(utf8Path), ec);
    // Links are followed, so one to a pipe gives true; a missing name or a failed status gives
    // false.
    return !ec && std::filesystem::exists(named) && !std::filesystem::is_regular_file(named);
}

std::string TakenBack(std::size_t written, std::size_t size, bool undone, const std::string &why) {
    const std::string part = std::to_string(written) + " of " + std::to_string(size) + " bytes written";
    return undone ? " (" + part + ", then removed)"
                  : " (" + part + "; they could not be removed: " + why + ")";
}

} // namespace append

namespace replace {

std::string TemporaryName(const std::string &utf8Path, unsigned long pid) {
    return utf8Path + ".tmp-" + std::to_string(pid);
}

void RemoveStale(const std::string &utf8Path) {
    namespace fs = std::filesystem;
    const fs::path path = Utf8Path(utf8Path);
    const std::string prefix = Utf8String(path.filename()) + ".tmp-";
    std::error_code ec;
    for (fs::directory_iterator it(path.has_parent_path() ? path.parent_path() : fs::path("."), ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = Utf8String(it->path().filename());
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size());
        // Ten digits hold any 32-bit id (up to 4294967295) and keep stoull from throwing;
        // 9999999999, where unsigned long has 32 bits, counts as gone below.
        if (digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const unsigned long long pid = std::stoull(digits);
        // Kept apart from ec, so that a file that cannot be removed does not end the loop.
        std::error_code removed;
        if (pid > std::numeric_limits<unsigned long>::max() ||
            !ProcessRunning(static_cast<unsigned long>(pid)))
            fs::remove(it->path(), removed);
    }
}

} // namespace replace

std::string LinkTarget(const std::string &utf8Path) {
    namespace fs = std::filesystem;
    fs::path path = Utf8Path(utf8Path);
    // As many links as the system itself follows before it gives up on a loop.
    for (int links = 0; links < 40; ++links) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec)))
            return Utf8String(path);
        const fs::path to = fs::read_symlink(path, ec);
        if (ec)
            return Utf8String(path);
        // A link /a/b to c/d continues as /a/c/d.
        path = to.is_absolute() ? to : path.parent_path() / to;
    }
    return {};
}
