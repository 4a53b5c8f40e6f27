/*
 * Pins down the bytes sent for one firmware page and the way the board's replies are read, using
 * fixed inputs and no port. The frame tests go through one helper, which sizes a buffer with
 * PageFrameLength and lets BuildPageFrame fill it, so the two must agree on the length. The answer
 * tests are tables: each row feeds raw reply bytes to a judging function and compares the verdict
 * or message exactly, so rewording an operator text fails here.
 */
#include "Protocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int PageWords = 32; // 64-byte pages of the default device

// The page length is counted in two-byte words, so data needs an even number of bytes. The buffer
// starts as CC rather than zero: a byte left unwritten then cannot pass for an expected 00.
Bytes Frame(std::uint8_t command, std::uint16_t pageNo, const Bytes &data) {
    Bytes frame(PageFrameLength(static_cast<int>(data.size() / 2)), 0xCC);
    BuildPageFrame(command, pageNo, data, frame);
    return frame;
}

} // namespace

TEST(PageFrame, LayoutAndChecksum) {
    struct Case {
        const char *what;
        std::uint8_t command;
        std::uint16_t pageNo;
        std::uint8_t fill;
        std::uint8_t sumHigh, sumLow;
    };
    // The sum covers the command and both page number bytes as well as the data, and is stored
    // high byte first. With all-zero data only the command B8 is left, giving 00 B8.
    const Case cases[] = {
        {"HEX page 0, all 00", cmdPageHex, 0x0000, 0x00, 0x00, 0xB8},
        {"HEX page 0, all 55: B8 + 64 * 55 = 15F8", cmdPageHex, 0x0000, 0x55, 0x15, 0xF8},
        // B9 + 01 + 23 + 64 * FF = 0x409D
        {"raw page 0x0123, all FF", cmdPageRaw, 0x0123, 0xFF, 0x40, 0x9D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes frame = Frame(c.command, c.pageNo, Bytes(2 * PageWords, c.fill));
        // 3 bytes of header, 64 of data and 2 of checksum. A wrong size ends the test here, before
        // the indexes up to 68 are read.
        ASSERT_EQ(frame.size(), 69u);
        EXPECT_EQ(frame[0], c.command);
        EXPECT_EQ(frame[1], c.pageNo >> 8);
        EXPECT_EQ(frame[2], c.pageNo & 0xFF);
        for (int j = 0; j < 2 * PageWords; ++j)
            ASSERT_EQ(frame[3 + j], c.fill) << j;
        EXPECT_EQ(frame[67], c.sumHigh);
        EXPECT_EQ(frame[68], c.sumLow);
    }
}

TEST(PageFrame, DataKeepAddressOrderAndLargePagesFit) {
    // 256-byte pages: data sum 0 + 1 + ... + 255 = 0x7F80; the checksum keeps the low 16 bits.
    Bytes data(256);
    // Every byte value occurs once, so two bytes swapped within a word would show.
    for (int i = 0; i < 256; ++i)
        data[i] = static_cast<std::uint8_t>(i);
    const Bytes frame = Frame(cmdPageHex, 0xFFFF, data);
    ASSERT_EQ(frame.size(), PageFrameLength(128));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), frame.begin() + 3));
    // B8 + FF + FF = 2B6, and with 7F80 that makes 8236: the frame ends in 82 36. Nothing is cut
    // off by the mask here; the wrap itself is tested below.
    const unsigned sum = (0xB8 + 0xFF + 0xFF + 0x7F80) & 0xFFFF;
    EXPECT_EQ(frame[259], sum >> 8);
    EXPECT_EQ(frame[260], sum & 0xFF);
}

TEST(FrameChecksum, WrapsAt16Bits) {
    EXPECT_EQ(FrameChecksum(Bytes{}), 0);
    EXPECT_EQ(FrameChecksum(Bytes{0xFF, 0xFF}), 0x01FE);
    // 257 bytes of FF still fit, as exactly FFFF; the 258th gives 100FE, kept as 00FE.
    EXPECT_EQ(FrameChecksum(Bytes(258, 0xFF)), (258 * 0xFF) & 0xFFFF);
    EXPECT_EQ(FrameChecksum(Bytes(300, 0xFF)), (300 * 0xFF) & 0xFFFF); // 0x12AD4 wraps
}

// The blank also follows the last byte, so the text of a non-empty answer ends in one.
TEST(AnswerHexText, UpperCaseDigitsEachFollowedByBlank) {
    EXPECT_EQ(AnswerHexText(Bytes{}), "");
    EXPECT_EQ(AnswerHexText(Bytes{0xAA}), "AA ");
    EXPECT_EQ(AnswerHexText(Bytes{0xB7, 0x00, 0x0F, 0xE4, 0xFD}), "B7 00 0F E4 FD ");
}

TEST(TestAnswer, VerdictOfFirstFailingCheck) {
    struct Case {
        Bytes answer;
        std::string verdict;
    };
    // Length is judged first, and the last byte must be the sum of the four before it: B7 + 00 +
    // 12 + 34 = FD. Both rows with a wrong leading byte carry a correct sum, so that byte alone is
    // at fault. It is reported in decimal (AA as 170), the 2nd byte in hex.
    const Case cases[] = {
        {{0xB7, 0x00, 0x12, 0x34, 0xFD}, "Connection OK"},
        {{0xB7, 0x01, 0x12, 0x34, 0xFE}, "The 2nd byte =h01, it must be 0"},
        {{0xB7, 0xAB, 0x00, 0x00, 0x62}, "The 2nd byte =hAB, it must be 0"},
        {{0xB7, 0x00, 0x12}, "MC's answer contains 3 bytes, not 5"},
        {{}, "MC's answer contains 0 bytes, not 5"},
        {{0xB7, 0x00, 0x12, 0x34, 0xFD, 0x00}, "MC's answer contains 6 bytes, not 5"},
        {{0xAA, 0x00, 0x12, 0x34, 0xF0}, "Wrong leading byte ib MC's answer:170"},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, "Wrong leading byte ib MC's answer:0"},
        {{0xB7, 0x00, 0x12, 0x34, 0xFC}, "Control SUM error in MC's answer"},
        // Checksum is checked before status: a bad status with a bad sum reports the sum.
        {{0xB7, 0x01, 0x12, 0x34, 0xFD}, "Control SUM error in MC's answer"},
        // The sum is taken modulo 256.
        {{0xB7, 0x00, 0xFF, 0xFF, 0xB5}, "Connection OK"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(AnswerHexText(c.answer));
        EXPECT_EQ(TestAnswerVerdict(c.answer), c.verdict);
        // The yes-or-no check must agree with the text on every row, or the two could judge one
        // answer differently.
        EXPECT_EQ(TestAnswerGood(c.answer), c.verdict == ConnectionOkText);
    }
}

// The first byte decides, except that a refusal after a leading AA (a stray AA just before the board's
// own refusal) is that refusal: never a page taken as written.
TEST(PageAnswer, FirstByteDecidesAndARefusalAfterAnAaIsHeard) {
    struct Case {
        Bytes answer;
        PageAnswer judged;
    };
    // After a leading AA the refusal may stand further on (AA 00 E2), and the earliest one counts:
    // AA E4 E2 is a length error. Other bytes after AA change nothing. An AA behind a different
    // first byte does not rescue the answer, and an empty answer is Unknown.
    const Case cases[] = {
        {{0xAA}, PageAnswer::Accepted},      {{0xAA, 0x00}, PageAnswer::Accepted},
        {{0xE2}, PageAnswer::ChecksumError}, {{0xE4, 0xAA}, PageAnswer::LengthError},
        {{0xEE}, PageAnswer::WriteError},    {{0x00, 0xAA}, PageAnswer::Unknown},
        {{0xAB}, PageAnswer::Unknown},       {{}, PageAnswer::Unknown},
        {{0xAA, 0xE2}, PageAnswer::ChecksumError}, {{0xAA, 0xE4}, PageAnswer::LengthError},
        {{0xAA, 0xEE}, PageAnswer::WriteError},    {{0xAA, 0x00, 0xE2}, PageAnswer::ChecksumError},
        {{0xAA, 0xAA, 0xEE}, PageAnswer::WriteError}, {{0xAA, 0xE4, 0xE2}, PageAnswer::LengthError},
        {{0xAA, 0xAA}, PageAnswer::Accepted},      {{0xAA, 0x12, 0x34}, PageAnswer::Accepted},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(AnswerHexText(c.answer));
        EXPECT_EQ(JudgePageAnswer(c.answer), c.judged);
    }
}

TEST(PageAnswer, OperatorMessages) {
    EXPECT_EQ(PageAnswerMessage(PageAnswer::ChecksumError, 1),
              "Control Sum Error on Data transmitting for Page #1");
    EXPECT_EQ(
        PageAnswerMessage(PageAnswer::LengthError, 7),
        "Wrong BYTE's number on Data transmitting for Page #7 (проверить скорость передачи/время ожидания "
        "символа в программе-загрузчике МК)");
    EXPECT_EQ(PageAnswerMessage(PageAnswer::WriteError, 128), "Error on Clearing or Writting Page #128");
    // Unknown has no text either, so an empty message does not mean that the page was accepted.
    EXPECT_EQ(PageAnswerMessage(PageAnswer::Accepted, 3), "");
    EXPECT_EQ(PageAnswerMessage(PageAnswer::Unknown, 3), "");
    EXPECT_EQ(ShortWriteMessage(0, 1), "Only 0 bytes are transmitted for Page #1");
    EXPECT_EQ(ShortWriteMessage(40, 12), "Only 40 bytes are transmitted for Page #12");
}
