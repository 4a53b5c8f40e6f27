// Target device table and loading of firmware files into the flat flash image.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Byte i of the image belongs at flash address i of the target.
constexpr std::size_t ImageCapacity = 262144;

struct TargetDevice {
    const char *Item;        // text of the entry in the "МК" group
    const char *Mcu;         // microcontroller it stands for
    std::uint8_t PageWords;  // flash page size in 16-bit words
    std::int32_t FlashKB;    // flash size in KiB
};

extern const std::array<TargetDevice, 5> TargetDevices;

// The shortest time the bootloader of any part above takes to put one page into its flash: a page erase
// and a page write by SPM, each at least 3.7 ms (the parts' data sheets, "SPM Programming Time": 3.7 to
// 4.5 ms per operation, e.g. ATmega8(L) 2486AA, Table 81). No page can be answered sooner after it has
// arrived.
constexpr std::int32_t ShortestPageWriteUs = 2 * 3700;

// The extension of a file name, from the last dot of its last component (after '/' or '\\'), dot
// included; empty when there is none. ".blc" names a raw image; anything else is read as Intel HEX.
std::string FileExtension(const std::string &path);
// Letters A to Z made lower case, nothing else: how Windows names are compared and dropped names taken.
std::string AsciiLower(std::string s);

// Raw ".blc" image: reads the file from its start into image, at most maxBytes bytes.
// A longer file is cut at maxBytes without complaint. On failure (no such file, a folder,
// no permission, an I/O error) Ok is false, Error holds the operating system's reason in
// English and image is left untouched.
struct RawLoadResult {
    bool Ok = false;
    std::int32_t ImageSize = 0;
    std::string Error;
};
RawLoadResult LoadRawImage(const std::string &path, std::span<std::uint8_t> image, std::size_t maxBytes);

// A text file bigger than this is not a firmware file; refusing it keeps a wrong pick from eating memory.
constexpr std::size_t MaxTextFileBytes = 64u * 1024 * 1024;

// Reads at most limit bytes of a regular file into bytes. On failure Error holds the operating system's
// reason in English.
bool ReadFileBytes(const std::string &path, std::size_t limit, std::vector<std::uint8_t> &bytes,
                   std::string &error);

// Text as lines; a line ends at CR, LF or CRLF, and the line ending is not kept.
std::vector<std::string> SplitLines(std::span<const std::uint8_t> bytes);

// Reads a text file as lines; a line ends at CR, LF or CRLF, and the line ending is not kept.
// Same failure rules as LoadRawImage.
bool ReadTextLines(const std::string &path, std::vector<std::string> &lines, std::string &error);

enum class HexDefect {
    None,
    NotARecord,      // no leading ':', an odd number of digits, a character that is not hexadecimal,
                     // or shorter than the 11 characters of an empty record
    LengthMismatch,  // the record's length does not match its byte count
    BadChecksum,     // the record's checksum is wrong
    BeyondImage,     // a data byte would land at index ImageCapacity or beyond
};

// Russian description of a defect, for the operator's message box.
std::string HexDefectText(HexDefect defect);

struct HexParseResult {
    bool Ok = false;
    std::int32_t ImageSize = 0;  // the largest end address seen, at most ImageCapacity
    int Line = 0;                // 1-based line of the first defect when !Ok
    HexDefect Defect = HexDefect::None;
};

// Parses Intel HEX lines into image. Every line is checked first; a refused file writes
// nothing into image. Data records (00) store bytes at base + address; an extended segment
// address (02) sets base to value * 16, an extended linear address (04) to value * 65536;
// other record types store nothing. Empty lines are skipped; records after the end-of-file
// record are processed like any other. ImageSize is the largest base + address + count of
// any record, whatever its type.
HexParseResult ParseIntelHex(const std::vector<std::string> &lines, std::span<std::uint8_t> image);
