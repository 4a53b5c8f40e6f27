// What every host gets unless it brings its own: the file's date and time in the user's formats.
#include "FormHost.h"
#include "Files.h"

#include <iostream>

void FormHost::Hold(unsigned ms, const std::function<void()> &then) {
    const std::uint32_t start = GetTickCount();
    while (GetTickCount() - start < ms) {
    }
    then();
}

void FormHost::Diagnostic(const std::string &text) {
    std::cerr << text << std::endl;
}

std::string FormHost::FileTimeText(std::filesystem::file_time_type written) {
    return ::FileTimeText(written);
}

std::string FormHost::FileTimeText(const std::string &path) {
    return ::FileTimeText(path);
}
