// SHA-256 (FIPS 180-4), for naming a firmware file in the update record.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

class Sha256 {
public:
    Sha256();
    void Update(std::span<const std::uint8_t> bytes);
    // The digest of everything given so far; the object is then used up.
    std::array<std::uint8_t, 32> Finish();

    // Lower-case hexadecimal digest of the bytes.
    static std::string Hex(std::span<const std::uint8_t> bytes);

private:
    void Block(const std::uint8_t *block);
    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};
