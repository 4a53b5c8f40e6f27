/*
 * Builds the page frames sent to the board and turns its answers into verdicts and operator's
 * texts. A page frame carries a 16-bit sum that is computed over the bytes already placed in it.
 * Link-test answers are judged by text, page answers by an enum that PageAnswerMessage then words.
 */
#include "Protocol.h"

#include <algorithm>
#include <cassert>

const char *const ConnectionOkText = "Connection OK";

namespace {

const char HexDigits[] = "0123456789ABCDEF";

std::string HexByte(std::uint8_t b) {
    return {HexDigits[b >> 4], HexDigits[b & 0x0F]};
}

} // namespace

std::uint16_t FrameChecksum(std::span<const std::uint8_t> bytes) {
    std::uint16_t sum = 0;
    for (std::uint8_t b : bytes)
        sum = static_cast<std::uint16_t>(sum + b);
    return sum;
}

void BuildPageFrame(std::uint8_t command, std::uint16_t pageNo, std::span<const std::uint8_t> data,
                    std::span<std::uint8_t> frame) {
    // Command and page number take 3 bytes, so 64 data bytes end at 67 and the checksum fills
    // frame[67] and frame[68]. The assert vanishes under NDEBUG: the caller must size the frame.
    const std::size_t dataEnd = 3 + data.size();
    assert(frame.size() >= dataEnd + 2);
    frame[0] = command;
    frame[1] = static_cast<std::uint8_t>(pageNo >> 8);
    frame[2] = static_cast<std::uint8_t>(pageNo & 0xFF);
    std::copy(data.begin(), data.end(), frame.begin() + 3);
    // The sum covers command and page number too, so it comes after all of them are written.
    const std::uint16_t sum = FrameChecksum(frame.first(dataEnd));
    frame[dataEnd] = static_cast<std::uint8_t>(sum >> 8);
    frame[dataEnd + 1] = static_cast<std::uint8_t>(sum & 0xFF);
}

std::string AnswerHexText(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text += HexByte(b);
        text += ' ';
    }
    return text;
}

std::string TestAnswerVerdict(std::span<const std::uint8_t> bytes) {
    // Checked first, since the indexing below needs all five bytes.
    if (bytes.size() != TestAnswerLength)
        return "MC's answer contains " + std::to_string(bytes.size()) + " bytes, not 5";
    if (bytes[0] != cmdLinkTest)
        return "Wrong leading byte ib MC's answer:" + std::to_string(bytes[0]);
    // Only the low 8 bits count here, unlike in a page frame: B7 00 40 20 adds up to 0x117, so the
    // fifth byte must be 17.
    const auto sum = static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]);
    if (sum != bytes[4])
        return "Control SUM error in MC's answer";
    if (bytes[1] != 0)
        return "The 2nd byte =h" + HexByte(bytes[1]) + ", it must be 0";
    return ConnectionOkText;
}

bool TestAnswerGood(std::span<const std::uint8_t> bytes) {
    return TestAnswerVerdict(bytes) == ConnectionOkText;
}

namespace {

// Unknown means any byte that is not a refusal, AA included; JudgePageAnswer relies on this to
// skip such bytes while it scans.
PageAnswer Refusal(std::uint8_t b) {
    switch (b) {
    case ansChecksumError:
        return PageAnswer::ChecksumError;
    case ansLengthError:
        return PageAnswer::LengthError;
    case ansWriteError:
        return PageAnswer::WriteError;
    default:
        return PageAnswer::Unknown;
    }
}

} // namespace

PageAnswer JudgePageAnswer(std::span<const std::uint8_t> bytes) {
    if (bytes.empty())
        return PageAnswer::Unknown;
    // Without a leading AA the later bytes are not looked at: 00 E2 is Unknown, while AA 00 E4 is
    // LengthError.
    if (bytes[0] != ansPageOk)
        return Refusal(bytes[0]);
    // A stray AA on the line (the page before's, or noise) may come just ahead of the board's own refusal
    // of this page: a refusal anywhere in the answer is the answer.
    for (const std::uint8_t b : bytes.subspan(1))
        if (const PageAnswer refused = Refusal(b); refused != PageAnswer::Unknown)
            return refused;
    return PageAnswer::Accepted;
}

std::string PageAnswerMessage(PageAnswer answer, std::int32_t pageNo) {
    const std::string page = std::to_string(pageNo);
    switch (answer) {
    case PageAnswer::ChecksumError:
        return "Control Sum Error on Data transmitting for Page #" + page;
    case PageAnswer::LengthError:
        return "Wrong BYTE's number on Data transmitting for Page #" + page +
               " (проверить скорость передачи/время ожидания символа в программе-загрузчике МК)";
    case PageAnswer::WriteError:
        return "Error on Clearing or Writting Page #" + page;
    // Both give empty text, so an empty message alone does not prove that the page was accepted.
    case PageAnswer::Accepted:
    case PageAnswer::Unknown:
        break;
    }
    return "";
}

std::string ShortWriteMessage(std::uint32_t written, std::int32_t pageNo) {
    return "Only " + std::to_string(written) + " bytes are transmitted for Page #" + std::to_string(pageNo);
}
