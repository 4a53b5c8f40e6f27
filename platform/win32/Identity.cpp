#include "Identity.h"
#include "Utf16.h"

#include <windows.h>

#include <ntsecapi.h>

#include <random>

std::string ComputerName() {
    // The name the network knows (as hostname gives it), not the NetBIOS one: that is cut to 15
    // characters in upper case, and two stations may share it.
    wchar_t name[256] = {};
    DWORD size = 256;
    if (GetComputerNameExW(ComputerNameDnsHostname, name, &size) && size > 0)
        return Utf8(name);
    size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size))
        return {};
    return Utf8(name);
}

void SystemRandom(std::uint8_t *bytes, std::size_t n) {
    // The system's random source in ADVAPI32, which every Windows has and the program imports already.
    if (RtlGenRandom(bytes, static_cast<ULONG>(n)))
        return;
    std::random_device source;
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(source());
}
