// Paths are UTF-8 std::strings throughout the program. On Windows the narrow file calls (fopen,
// std::filesystem::path(std::string)) read them in the ANSI code page instead, so every file is
// named and opened through these.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

std::filesystem::path Utf8Path(const std::string &utf8);
std::string Utf8String(const std::filesystem::path &path);
// std::fopen for a UTF-8 path.
std::FILE *OpenUtf8(const std::string &utf8, const char *mode);

// The working folder of the process, as UTF-8; empty when it cannot be told.
std::string WorkingFolder();
// Where the open-file dialog starts: the root of the system drive on Windows ("C:\"), where it always
// opened; elsewhere the root of the file system.
std::string RootFolder();
// Whether the system takes file names without regard to case (Windows).
bool FileNamesIgnoreCase();
