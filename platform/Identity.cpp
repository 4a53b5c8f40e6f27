/*
 * Turns 16 bytes from SystemRandom into text, two digits a byte.
 */
#include "Identity.h"

#include <array>
#include <cstdio>

std::string RandomId() {
    std::array<std::uint8_t, 16> bytes{};
    SystemRandom(bytes.data(), bytes.size());
    std::string hex;
    for (const std::uint8_t b : bytes) {
        // Two digits and snprintf's terminating null.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}
