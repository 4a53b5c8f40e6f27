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
