/*
 * Goes through std::u8string both ways, since the library takes char8_t text as UTF-8 everywhere.
 */
#include "Utf8Path.h"

std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8String(const std::filesystem::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}
