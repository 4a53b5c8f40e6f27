#include "Utf8Path.h"

#include <system_error>

// Names are bytes here, and UTF-8 by convention: they go to the system as they are.
std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::filesystem::path(utf8);
}

std::string Utf8String(const std::filesystem::path &path) {
    return path.string();
}

std::FILE *OpenUtf8(const std::string &utf8, const char *mode) {
    return std::fopen(utf8.c_str(), mode);
}

std::string WorkingFolder() {
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

std::string RootFolder() {
    return "/";
}

bool FileNamesIgnoreCase() {
    return false;
}
