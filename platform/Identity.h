// Who writes a record: the computer's name, and a value no other record of any station or run has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The computer's name as the system gives it (the host name; on Windows the NetBIOS name), UTF-8; empty
// when it cannot be told.
std::string ComputerName();
// 128 bits from the system's random source, as 32 hexadecimal digits in lower case.
std::string RandomId();
// n bytes from the system's random source.
void SystemRandom(std::uint8_t *bytes, std::size_t n);
