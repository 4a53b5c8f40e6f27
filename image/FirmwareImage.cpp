#include "FirmwareImage.h"
#include "Utf8Path.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace fs = std::filesystem;

const std::array<TargetDevice, 5> TargetDevices = {{
    {"M8", "ATmega8", 32, 8},
    {"M128", "ATmega128", 128, 128},
    {"M168", "ATmega168", 64, 16},
    {"M88", "ATmega88", 32, 8},
    {"M48", "ATmega48", 32, 4},
}};

std::string AsciiLower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string FileExtension(const std::string &path) {
    const std::size_t slash = path.find_last_of("/\\");
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return path.substr(dot);
}

namespace {

std::string ErrnoText(int err) {
    return std::error_code(err, std::generic_category()).message();
}

} // namespace

// Folders, FIFOs and devices are refused before opening, so a wrong pick can neither block nor read
// endlessly.
bool ReadFileBytes(const std::string &path, std::size_t limit, std::vector<std::uint8_t> &bytes,
                   std::string &error) {
    std::error_code ec;
    const fs::file_status st =
        path.empty() ? fs::file_status(fs::file_type::not_found) : fs::status(Utf8Path(path), ec);
    if (st.type() == fs::file_type::not_found) {
        error = ErrnoText(ENOENT);
        return false;
    }
    if (ec) {
        error = ec.message();
        return false;
    }
    if (st.type() == fs::file_type::directory) {
        error = ErrnoText(EISDIR);
        return false;
    }
    if (st.type() != fs::file_type::regular) {
        error = "Not a regular file";
        return false;
    }

    errno = 0;
    std::FILE *f = OpenUtf8(path, "rb");
    if (!f) {
        error = ErrnoText(errno ? errno : EIO);
        return false;
    }
    // Grow the buffer as data comes, so a large limit costs nothing for a small file.
    bytes.clear();
    std::size_t got = 0;
    while (got < limit) {
        const std::size_t want = std::min<std::size_t>(limit - got, 1 << 16);
        bytes.resize(got + want);
        const std::size_t n = std::fread(bytes.data() + got, 1, want, f);
        got += n;
        if (n < want)
            break;
    }
    bytes.resize(got);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) {
        error = ErrnoText(err ? err : EIO);
        return false;
    }
    return true;
}

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

struct HexRecord {
    std::uint8_t Type = 0;
    std::uint16_t Address = 0;
    std::vector<std::uint8_t> Data;
    std::uint64_t Start = 0; // image index of the first data byte: base + address
};

// Decodes one non-empty line (trailing blanks already removed) and checks its form.
HexDefect DecodeRecord(std::string_view text, HexRecord &record) {
    // ':' then count, address, type and checksum: 11 characters for a record without data.
    if (text.size() < 11 || text[0] != ':' || (text.size() - 1) % 2 != 0)
        return HexDefect::NotARecord;
    std::vector<std::uint8_t> bytes;
    bytes.reserve((text.size() - 1) / 2);
    for (std::size_t i = 1; i < text.size(); i += 2) {
        const int hi = HexDigit(text[i]);
        const int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return HexDefect::NotARecord;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    const std::size_t count = bytes[0];
    if (bytes.size() != count + 5)
        return HexDefect::LengthMismatch;
    std::uint8_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0)
        return HexDefect::BadChecksum;
    record.Address = static_cast<std::uint16_t>(bytes[1] << 8 | bytes[2]);
    record.Type = bytes[3];
    record.Data.assign(bytes.begin() + 4, bytes.end() - 1);
    return HexDefect::None;
}

// Big-endian value of an address record's data field. A field longer than the usual two bytes
// saturates, so data after it is refused as lying beyond the image instead of wrapping around.
std::uint64_t FieldValue(const std::vector<std::uint8_t> &data) {
    std::uint64_t value = 0;
    for (std::uint8_t b : data) {
        value = value << 8 | b;
        if (value > 0xFFFFFFFFu)
            return 0x100000000u;
    }
    return value;
}

} // namespace

RawLoadResult LoadRawImage(const std::string &path, std::span<std::uint8_t> image, std::size_t maxBytes) {
    RawLoadResult result;
    std::vector<std::uint8_t> bytes;
    if (!ReadFileBytes(path, std::min(maxBytes, image.size()), bytes, result.Error))
        return result;
    std::copy(bytes.begin(), bytes.end(), image.begin());
    result.Ok = true;
    result.ImageSize = static_cast<std::int32_t>(bytes.size());
    return result;
}

bool ReadTextLines(const std::string &path, std::vector<std::string> &lines, std::string &error) {
    std::vector<std::uint8_t> bytes;
    // One byte past the limit tells a file that is too large from one that just fits.
    if (!ReadFileBytes(path, MaxTextFileBytes + 1, bytes, error))
        return false;
    if (bytes.size() > MaxTextFileBytes) {
        error = "File is too large (over 64 MiB)";
        return false;
    }
    lines = SplitLines(bytes);
    return true;
}

std::vector<std::string> SplitLines(std::span<const std::uint8_t> bytes) {
    // A line ends at CR, LF or CRLF, whichever system the file was written on.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r')
            ++end;
        lines.emplace_back(bytes.begin() + start, bytes.begin() + end);
        start = end;
        if (start < bytes.size() && bytes[start] == '\r')
            ++start;
        if (start < bytes.size() && bytes[start] == '\n')
            ++start;
    }
    return lines;
}

std::string HexDefectText(HexDefect defect) {
    switch (defect) {
    case HexDefect::None:
        return "";
    case HexDefect::NotARecord:
        return "строка не является записью Intel HEX";
    case HexDefect::LengthMismatch:
        return "длина записи не совпадает с числом байт";
    case HexDefect::BadChecksum:
        return "неверная контрольная сумма записи";
    case HexDefect::BeyondImage:
        return "данные лежат за пределами образа (256 КиБ)";
    }
    return "";
}

HexParseResult ParseIntelHex(const std::vector<std::string> &lines, std::span<std::uint8_t> image) {
    HexParseResult result;
    const std::uint64_t capacity = std::min<std::uint64_t>(image.size(), ImageCapacity);

    // Everything is checked before anything is stored, so a refused file leaves the image as it was.
    std::vector<HexRecord> data;
    std::uint64_t base = 0;
    std::uint64_t largestEnd = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view text = lines[i];
        while (!text.empty() && IsBlank(text.back()))
            text.remove_suffix(1);
        if (text.empty())
            continue;
        HexRecord record;
        HexDefect defect = DecodeRecord(text, record);
        // An address record's own extent counts with the base in force before it.
        record.Start = base + record.Address;
        const std::uint64_t end = record.Start + record.Data.size();
        if (defect == HexDefect::None && record.Type == 0x00 && !record.Data.empty() && end > capacity)
            defect = HexDefect::BeyondImage;
        if (defect != HexDefect::None) {
            result.Line = static_cast<int>(i + 1);
            result.Defect = defect;
            return result;
        }
        largestEnd = std::max(largestEnd, end);
        if (record.Type == 0x00)
            data.push_back(std::move(record));
        else if (record.Type == 0x02)
            base = FieldValue(record.Data) * 16;
        else if (record.Type == 0x04)
            base = FieldValue(record.Data) * 65536;
    }

    for (const HexRecord &record : data)
        std::copy(record.Data.begin(), record.Data.end(), image.begin() + record.Start);
    result.Ok = true;
    result.ImageSize = static_cast<std::int32_t>(std::min(largestEnd, capacity));
    return result;
}
