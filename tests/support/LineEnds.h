// The settings file is written with the platform's line ends: CRLF on Windows, LF elsewhere.
#pragma once

#include <string>

// text, given with "\n" line ends, as the program writes it on this platform.
inline std::string Written(std::string text) {
#ifdef _WIN32
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2))
        text.insert(at, 1, '\r');
#endif
    return text;
}
