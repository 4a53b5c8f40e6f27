// A firmware file read once into the image it stands for. Whoever sends it to a board, records it or shows
// it takes this one value: the bytes sent are the bytes digested, however the file changes afterwards.
#pragma once

#include "FirmwareImage.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The command byte of the pages of a raw image, and of a HEX file's.
constexpr std::uint8_t FirmwareCommandRaw = 0xB9;
constexpr std::uint8_t FirmwareCommandHex = 0xB8;

struct FirmwareFile {
    std::string path;
    // Flash bytes 0 to ImageSize - 1, gaps of a HEX file 0xFF; nothing beyond ImageSize is ever sent.
    std::vector<std::uint8_t> image;
    std::int32_t ImageSize = 0;
    std::uint8_t command = FirmwareCommandHex; // the pages' command byte, by the file's extension
    // The file as it was read: its size, last-write time and SHA-256 (64 lower-case hexadecimal digits).
    std::uint64_t fileSize = 0;
    std::filesystem::file_time_type fileTime{};
    std::string sha256;
};
using FirmwareValue = std::shared_ptr<const FirmwareFile>;

enum class FirmwareTrouble {
    None,
    Missing,    // nothing by that name (an empty name included)
    Unreadable, // error holds the operating system's reason
    HexDefect,  // line and defect say where and what
    NoData,     // read and parsed, but nothing to send (firmware still holds what was read)
    Changing,   // still being written: its size or time moved, or it was written a moment ago
};

struct FirmwareLoad {
    FirmwareValue firmware; // set when the file was read whole and parsed, NoData included
    FirmwareTrouble trouble = FirmwareTrouble::Missing;
    std::string error;
    int line = 0;
    HexDefect defect = HexDefect::None;
    // Changing, and seen to change: its size or time moved since the last look, or during the read (not
    // merely not yet watched for long enough).
    bool moved = false;
    bool Ok() const { return trouble == FirmwareTrouble::None; }
};

// A file's size and last-write time, by one look.
struct FirmwareStamp {
    bool present = false;
    std::uint64_t size = 0;
    std::filesystem::file_time_type time{};
    bool operator==(const FirmwareStamp &) const = default;
};
FirmwareStamp StampOf(const std::string &path);

struct FirmwareLoadOptions {
    std::size_t rawLimit = 8 * 1024;   // a raw image is cut at the flash's size
    bool extensionIgnoresCase = false; // a dropped file's: ".BLC" is raw too
    // A file written a second ago by its own time has settled. Where files are replaced under a running
    // station or fed to the console by whoever copies them, the time may come from a share whose clock
    // is behind ours, or be rounded to seconds: there only our own looks count, the same size and time
    // seen for SettleTime.
    bool trustFileTime = true;
};

// The command byte a file's name calls for: raw for ".blc", else HEX.
std::uint8_t FirmwareCommand(const std::string &path, bool extensionIgnoresCase);

// Loads files, remembering the last look at each so that a file whose time lies ahead of this machine's
// clock (a share's clock) counts as settled once it has stayed the same for SettleTime.
class FirmwareLoader {
public:
    // A file written less than this ago may still be being written; one seen unchanged this long has settled.
    static constexpr std::chrono::milliseconds SettleTime{1000};

    FirmwareLoad Load(const std::string &path, const FirmwareLoadOptions &options);

    // The clocks, for tests: the file system's and a steady one.
    std::function<std::filesystem::file_time_type()> FileNow = [] {
        return std::filesystem::file_time_type::clock::now();
    };
    std::function<std::chrono::steady_clock::time_point()> SteadyNow = [] {
        return std::chrono::steady_clock::now();
    };
    // Called between the read and the look after it, for tests that change the file meanwhile.
    std::function<void()> AfterRead;

private:
    // Whether the file has settled; moved: its stamp changed since the last look at the same file.
    bool Settled(const std::string &path, const FirmwareStamp &stamp, bool trustFileTime, bool &moved);
    std::string seenPath;
    FirmwareStamp seen;
    std::chrono::steady_clock::time_point seenSince{};
};

// A load with no memory of earlier looks.
FirmwareLoad LoadFirmware(const std::string &path, const FirmwareLoadOptions &options = {});

// The operator's message for a load that failed (Russian, as the window says it), path named.
std::string FirmwareTroubleText(const FirmwareLoad &load, const std::string &path);
