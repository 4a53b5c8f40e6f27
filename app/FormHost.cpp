// What every host gets unless it brings its own: the file's date and time in the user's formats.
#include "FormHost.h"
#include "Utf8Path.h"

#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <chrono>
#include <ctime>
#include <filesystem>
#endif

void FormHost::Hold(unsigned ms, const std::function<void()> &then) {
    const std::uint32_t start = GetTickCount();
    while (GetTickCount() - start < ms) {
    }
    then();
}

void FormHost::Diagnostic(const std::string &text) {
    std::cerr << text << std::endl;
}

#ifdef _WIN32

namespace {
std::string Utf8(const wchar_t *wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}
} // namespace

// The user's own formats from the regional settings, as Windows programs show them.
std::string FormHost::FileTimeText(const std::string &path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Utf8Path(path).c_str(), GetFileExInfoStandard, &data))
        return {};
    FILETIME local{};
    SYSTEMTIME time{};
    if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &time))
        return {};
    wchar_t date[128] = {}, clock[128] = {};
    GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &time, nullptr, date, 128);
    GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &time, nullptr, clock, 128);
    return Utf8(date) + " " + Utf8(clock);
}

#else

std::string FormHost::FileTimeText(const std::string &path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto written = fs::last_write_time(Utf8Path(path), ec);
    if (ec)
        return {};
    // file_clock and system_clock differ by a fixed offset; take it from "now" on both.
    auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        written - fs::file_time_type::clock::now() + std::chrono::system_clock::now());
    std::time_t t = std::chrono::system_clock::to_time_t(sys);
    std::tm local{};
    localtime_r(&t, &local);
    char date[64] = {}, time[64] = {};
    std::strftime(date, sizeof date, "%x", &local);
    std::strftime(time, sizeof time, "%X", &local);
    return std::string(date) + " " + time;
}

#endif
