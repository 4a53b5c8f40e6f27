// UTF-8, the program's text, to and from UTF-16, Windows' own. Malformed input becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view wide);
