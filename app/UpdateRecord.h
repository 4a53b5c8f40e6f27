// The record of one board's update: one JSON object on one line, appended to a file that several
// stations may share.
#pragma once

#include "Files.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// How an update ended: the record's "result", and the result column of the station's summary.
namespace UpdateResult {
inline constexpr char Success[] = "success";
inline constexpr char FailedCheck[] = "failed-check"; // a check of the sequence ended the update
inline constexpr char PageError[] = "page-error";     // the board refused a page
inline constexpr char Interrupted[] = "interrupted";  // stopped from outside: Ctrl-C, the window closed
// Only in the summary, for a board that ended without a record: nothing was left to wait for, or an
// end nobody knows.
inline constexpr char Stopped[] = "stopped";
inline constexpr char Unknown[] = "unknown";
} // namespace UpdateResult

struct UpdateRecord {
    std::chrono::system_clock::time_point start, end;
    std::string port;
    // What the system knows of the USB bridge behind the port.
    std::optional<std::uint16_t> usbVendorId, usbProductId;
    std::string serialNumber;
    std::string firmwarePath;
    std::optional<std::uint64_t> firmwareSize;  // of the file as loaded at the press of "Старт"
    std::string firmwareSha256;
    // The image bytes sent to the board: the pages sent, as a dump of its flash shows them (the file cut
    // to the flash, 0xFF after the image's end). Empty digest: no page was sent.
    std::uint64_t imageSize = 0;
    std::string imageSha256;
    std::string result;   // one of UpdateResult
    std::string message;  // what the operator was told, for anything but success
    int stage = 0;
    int pagesSent = 0;
    std::int64_t durationMs = 0;
    // The station's name for the socket the board was in; empty: none named.
    std::string slot;
    // Who wrote it: the station's name ([Station] Name, else the computer's), and an id no other record
    // has, of any station or run (128 random bits in hexadecimal), so that files merged count it once.
    std::string station, id;
};

// UTC with milliseconds, e.g. 2026-12-15T10:38:05.123Z.
std::string IsoUtc(std::chrono::system_clock::time_point t);
// The record as one line of JSON, without the line end. Text that is not valid UTF-8 is kept readable:
// each run of bytes that is no character becomes U+FFFD.
std::string RecordJson(const UpdateRecord &record);
// The record is appended with AppendLine (Files.h): whole, under the lock every writer of records takes.
