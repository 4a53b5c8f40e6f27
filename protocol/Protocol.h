// Bytes on the wire between this program and the board's bootloader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Command bytes; the host always speaks first.
constexpr std::uint8_t cmdLinkTest = 0xB7;
constexpr std::uint8_t cmdPageHex = 0xB8;   // page frame of an image loaded from Intel HEX
constexpr std::uint8_t cmdPageRaw = 0xB9;   // page frame of a raw ".blc" image
constexpr std::uint8_t cmdStartApp = 0xBA;  // no answer
constexpr std::uint8_t cmdStartBoot = 0xBB;

// Page answers (first byte read).
constexpr std::uint8_t ansPageOk = 0xAA;
constexpr std::uint8_t ansChecksumError = 0xE2;
constexpr std::uint8_t ansLengthError = 0xE4;
constexpr std::uint8_t ansWriteError = 0xEE;

constexpr std::size_t TestAnswerLength = 5;

// How many bytes make the whole answer to a command, for waits that end when it is complete; 0 for a
// command whose answer nobody waits for (start of the bootloader or of the application).
constexpr std::size_t CompleteAnswerLength(std::uint8_t command) {
    switch (command) {
    case cmdLinkTest: return TestAnswerLength;
    case cmdPageHex:
    case cmdPageRaw: return 1;
    default: return 0;
    }
}

// A page frame: command, page number (big-endian), 2 * pageWords data bytes, checksum (big-endian).
constexpr std::size_t PageFrameLength(int pageWords) { return 2 * static_cast<std::size_t>(pageWords) + 5; }

// Sum of the bytes, each unsigned, truncated to 16 bits.
std::uint16_t FrameChecksum(std::span<const std::uint8_t> bytes);

// Writes a whole frame of PageFrameLength(data.size() / 2) bytes into frame (which must be that long).
void BuildPageFrame(std::uint8_t command, std::uint16_t pageNo, std::span<const std::uint8_t> data,
                    std::span<std::uint8_t> frame);

// Each byte as two upper-case hexadecimal digits and one blank: {0xAA} -> "AA ", {} -> "".
std::string AnswerHexText(std::span<const std::uint8_t> bytes);

extern const char *const ConnectionOkText;  // "Connection OK"

// Verdict on a link-test answer: ConnectionOkText, or the text of the first check that fails
// (length, echo, checksum, status, in that order).
std::string TestAnswerVerdict(std::span<const std::uint8_t> bytes);
bool TestAnswerGood(std::span<const std::uint8_t> bytes);

enum class PageAnswer { Accepted, ChecksumError, LengthError, WriteError, Unknown };

// The first byte counts, but an answer that begins with AA and also holds E2, E4 or EE is the first of
// those refusals (AA followed by other bytes, such as AA 00, is accepted); no byte at all is Unknown.
PageAnswer JudgePageAnswer(std::span<const std::uint8_t> bytes);

// Operator's message for an error answer to page pageNo (the page's index plus 1);
// empty for Accepted and Unknown.
std::string PageAnswerMessage(PageAnswer answer, std::int32_t pageNo);

// Message for a page frame that was not written whole.
std::string ShortWriteMessage(std::uint32_t written, std::int32_t pageNo);
