#include "Identity.h"
#include "Utf16.h"

#include <windows.h>

#include <bcrypt.h>

#include <random>

std::string ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return {};
    return Utf8(name);
}

void SystemRandom(std::uint8_t *bytes, std::size_t n) {
    if (BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0)
        return;
    // Not on any Windows this runs on; the library's source (rand_s) is the fallback.
    std::random_device source;
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(source());
}
