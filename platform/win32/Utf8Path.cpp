#include "Utf8Path.h"
#include "Utf16.h"

#include <windows.h>

#include <string_view>

// Through the system's own conversion, which takes malformed text as U+FFFD: the library's would throw,
// and a name is never worth ending the program for.
std::filesystem::path Utf8Path(const std::string &utf8) {
    return std::filesystem::path(Wide(utf8));
}

std::string Utf8String(const std::filesystem::path &path) {
    return Utf8(path.native());
}

std::FILE *OpenUtf8(const std::string &utf8, const char *mode) {
    const std::wstring wideMode(mode, mode + std::string_view(mode).size());
    return ::_wfopen(Utf8Path(utf8).c_str(), wideMode.c_str());
}

// Through the wide call: the narrow one gives the ANSI code page.
std::string WorkingFolder() {
    const DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring wide(n, L'\0');
    wide.resize(GetCurrentDirectoryW(n, wide.data()));
    return Utf8(wide);
}

std::string RootFolder() {
    return "C:\\";
}

bool FileNamesIgnoreCase() {
    return true;
}
