// Firmware contents for tests: firmware-like bytes and their Intel HEX text.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// A file a test has just written, dated two seconds back: as a file left alone, which a load takes at once
// (one written within the last second may still be being written, and is not taken). Keeps the order of
// the files' times.
inline void Settled(const std::filesystem::path &path) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    if (!ec)
        std::filesystem::last_write_time(path, written - std::chrono::seconds(2), ec);
}

// Firmware-like bytes with no runs of 0xFF, so that no page counts as blank.
inline std::vector<std::uint8_t> Firmware(std::size_t size, unsigned seed = 1) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 7 + seed * 13 + (i >> 8)) % 251);
    return bytes;
}

// One Intel HEX record, checksum included.
inline std::string HexRecord(std::uint8_t type, std::uint16_t address, const std::vector<std::uint8_t> &data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text = ":";
    unsigned sum = 0;
    auto put = [&](unsigned v) {
        text += digits[(v >> 4) & 0xF];
        text += digits[v & 0xF];
        sum += v;
    };
    put(static_cast<unsigned>(data.size()));
    put(address >> 8u);
    put(address & 0xFFu);
    put(type);
    for (std::uint8_t b : data)
        put(b);
    put((0x100 - (sum & 0xFF)) & 0xFF);
    return text;
}

// Data records of 16 bytes from `start`, one per line, without the end-of-file record.
inline std::vector<std::string> HexLines(const std::vector<std::uint8_t> &data, std::uint16_t start = 0) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos < data.size(); pos += 16) {
        const auto from = data.begin() + static_cast<std::ptrdiff_t>(pos);
        const auto to = data.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 16, data.size()));
        lines.push_back(HexRecord(0, static_cast<std::uint16_t>(start + pos), {from, to}));
    }
    return lines;
}

// The lines with CRLF ends, then the end-of-file record.
inline std::string JoinHex(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    return text + ":00000001FF\r\n";
}

inline std::string MakeHex(const std::vector<std::uint8_t> &data, std::uint16_t start = 0) {
    return JoinHex(HexLines(data, start));
}
