/*
 * Converts between UTF-8 strings and filesystem paths by way of char8_t text, and opens files by
 * UTF-8 name.
 */
#include "Utf8Path.h"

#include <string_view>

std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8String(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::FILE *OpenUtf8(const std::string &utf8, const char *mode) {
#ifdef _WIN32
    // Widening each character separately is enough for ASCII modes such as "rb".
    const std::wstring wideMode(mode, mode + std::string_view(mode).size());
    return ::_wfopen(Utf8Path(utf8).c_str(), wideMode.c_str());
#else
    return std::fopen(utf8.c_str(), mode);
#endif
}
