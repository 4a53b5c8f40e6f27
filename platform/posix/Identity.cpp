#include "Identity.h"

#include <sys/random.h>
#include <unistd.h>

#include <random>

std::string ComputerName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

void SystemRandom(std::uint8_t *bytes, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t more = ::getrandom(bytes + got, n - got, 0);
        if (more <= 0)
            break;
        got += static_cast<std::size_t>(more);
    }
    // getrandom does not fail on a system this runs on; the library's source is the fallback.
    if (got < n) {
        std::random_device source;
        for (std::size_t i = got; i < n; ++i)
            bytes[i] = static_cast<std::uint8_t>(source());
    }
}
