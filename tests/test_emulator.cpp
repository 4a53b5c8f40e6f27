/*
 * Checks an emulated board that speaks the bootloader's byte protocol, and an in-process bridge
 * that offers such boards through the SI_ device calls. No test sleeps: bytes go to the board with
 * a time in milliseconds, and TakeDue hands over and removes whatever is visible by a later time.
 * The bridge takes its time from the fixture's clock instead, so due times can be checked to the
 * millisecond. Page frames and their contents come from shared helpers, and flash contents and
 * counters are read back to confirm what the answers claim. State carries over from one exchange
 * to the next within a test, so the order of the calls and the forward steps in time matter.
 */
#include "BoardEmulator.h"
#include "EmulatorBridge.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Drops the times and keeps the byte order, for checks where only the content of an answer counts.
// Tests of pacing look at atMs directly.
Bytes Values(const std::vector<BoardEmulator::TimedByte> &timed) {
    Bytes bytes;
    for (const auto &b : timed)
        bytes.push_back(b.value);
    return bytes;
}

// Two bytes per word, so 32 words give 64 bytes. The step of 7 wraps at 256 without repeating a
// value inside such a page: seed 0x10 gives 0x10, 0x17, 0x1E and so on up to 0xC9. A shifted,
// swapped or partly written page therefore shows up in a comparison, and different seeds tell
// pages apart.
Bytes PageData(int pageWords, std::uint8_t seed) {
    Bytes data(2 * static_cast<std::size_t>(pageWords));
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(seed + i * 7);
    return data;
}

// The buffer must have its full size before BuildPageFrame fills it: five bytes more than the
// data, so 64 data bytes make a frame of 69 and 32 make one of 37.
Bytes Frame(std::uint16_t page, const Bytes &data, std::uint8_t command = cmdPageRaw) {
    Bytes frame(data.size() + 5);
    BuildPageFrame(command, page, data, frame);
    return frame;
}

// Sends bytes at t and returns everything the board says up to t + 100 ms.
Bytes Exchange(BoardEmulator &board, const Bytes &bytes, std::int64_t t) {
    board.Receive(bytes, t);
    // 100 ms covers both the default 1 ms latency and the 20 ms character timeout, so even the
    // answer to an unfinished frame falls inside the window. Callers start the next exchange no
    // earlier than the end of this one, which keeps answers from mixing.
    return Values(board.TakeDue(t + 100));
}

TEST(BoardEmulator, LinkTestAnswerIsGoodAndArrivesAfterTheLatency) {
    BoardEmulator board;
    board.Receive(Bytes{cmdLinkTest}, 1000);
    EXPECT_TRUE(board.TakeDue(1000).empty()) << "nothing crosses the wire instantly";
    ASSERT_EQ(board.NextEventMs(), 1001);
    const Bytes answer = Values(board.TakeDue(1001));
    // The last byte is the low byte of the sum of the four before it: B7 + 00 + 20 + 08 = DF. The
    // verdict on the next line depends on the length, the first byte and the zero in second place.
    EXPECT_EQ(answer, (Bytes{0xB7, 0x00, 32, 8, 0xDF}));
    EXPECT_EQ(TestAnswerVerdict(answer), ConnectionOkText);
    EXPECT_FALSE(board.HasPendingOutput());
}

TEST(BoardEmulator, StartBootloaderIsEchoedAndStrayBytesAreIgnored) {
    BoardEmulator board;
    EXPECT_TRUE(Exchange(board, Bytes{0x00, 0x55, 0xAA, 0xFF}, 0).empty());
    EXPECT_EQ(Exchange(board, Bytes{cmdStartBoot}, 200), Bytes{cmdStartBoot});
}

TEST(BoardEmulator, PageFrameIsCollectedFromAnyPiecesAndWritten) {
    const Bytes data = PageData(32, 0x10);
    const Bytes frame = Frame(3, data);
    // How the frame is cut into pieces, each piece arriving 1 ms after the previous one.
    const std::vector<std::vector<std::size_t>> cuts = {
        {69}, {1, 68}, {3, 64, 2}, std::vector<std::size_t>(69, 1)};
    for (const auto &cut : cuts) {
        BoardEmulator board;
        std::size_t pos = 0;
        std::int64_t t = 0;
        for (std::size_t piece : cut) {
            // Checked before each piece goes in, so it covers the state after every piece but the
            // last. With 69 pieces of one byte the frame takes 69 ms in all, yet each pause is 1
            // ms, well inside the 20 ms timeout, which counts from the latest byte and not from
            // the start of the frame.
            EXPECT_FALSE(board.HasPendingOutput()) << "answered before the frame was whole";
            board.Receive(std::span(frame).subspan(pos, piece), ++t);
            pos += piece;
        }
        EXPECT_EQ(Values(board.TakeDue(t + 100)), Bytes{ansPageOk}) << cut.size() << " pieces";
        const auto page = board.Page(3);
        EXPECT_EQ(Bytes(page.begin(), page.end()), data);
        EXPECT_EQ(board.PagesWritten(), 1u);
        const auto before = board.Page(2);
        // Erased flash reads as 0xFF. Looking at the page just below the written one catches a
        // write that lands one page too low.
        EXPECT_EQ(Bytes(before.begin(), before.end()), Bytes(64, 0xFF)) << "other pages stay erased";
    }
}

TEST(BoardEmulator, BothPageCommandsWriteTheSameWay) {
    BoardEmulator board;
    EXPECT_EQ(Exchange(board, Frame(0, PageData(32, 1), cmdPageHex), 0), Bytes{ansPageOk});
    EXPECT_EQ(Exchange(board, Frame(1, PageData(32, 2), cmdPageRaw), 200), Bytes{ansPageOk});
    EXPECT_EQ(board.PagesWritten(), 2u);
}

TEST(BoardEmulator, ChecksumMismatchIsAnsweredE2AndNothingIsWritten) {
    BoardEmulator board;
    Bytes frame = Frame(0, PageData(32, 0x40));
    // Only the last byte of the frame changes, so command, page number, data and length stay valid
    // and the checksum alone can be the reason for the refusal.
    frame.back() ^= 0x01;
    EXPECT_EQ(Exchange(board, frame, 0), Bytes{ansChecksumError});
    EXPECT_EQ(board.PagesWritten(), 0u);
    // Compares the whole default flash and not just page 0, so a write to a wrong place would be
    // noticed as well.
    EXPECT_EQ(board.Flash(), Bytes(8192, 0xFF));
}

TEST(BoardEmulator, ShortFrameIsAnsweredE4AfterTheCharacterTimeout) {
    BoardEmulator board;
    // Data and checksum free of command bytes, so that stray pieces of it start nothing.
    const Bytes frame = Frame(0, Bytes(64, 0x11), cmdPageHex);
    board.Receive(std::span(frame).first(40), 100);
    board.Receive(std::span(frame).subspan(40, 20), 110); // the gap restarts with each byte
    EXPECT_TRUE(board.TakeDue(129).empty());
    // NextEventMs reports the timeout itself, 110 + 20 = 130, and not the moment an answer can be
    // read. The answer is made at 130 and then needs the usual 1 ms latency, which is why it is
    // collected at 131.
    EXPECT_EQ(board.NextEventMs(), 130) << "the timeout is 20 ms after the last byte";
    EXPECT_EQ(Values(board.TakeDue(131)), Bytes{ansLengthError});
    EXPECT_EQ(board.PagesWritten(), 0u);

    // The rest of the old frame, arriving late, does not start anything; a new frame is served.
    board.Receive(std::span(frame).subspan(60), 200);
    // These are the last 9 of the 69 bytes. The timeout put the board back to waiting for a
    // command, so they are taken one by one as stray bytes, and none of them is a command.
    EXPECT_TRUE(board.TakeDue(300).empty());
    EXPECT_EQ(Exchange(board, frame, 400), Bytes{ansPageOk});
}

TEST(BoardEmulator, LateBytesOfAFrameStartAfterTheTimeoutAnswer) {
    // A byte arriving after the gap: the short frame is answered first, then the byte counts anew.
    BoardEmulator board;
    board.Receive(Bytes{cmdPageRaw, 0x00}, 0);
    // TakeDue is not called between the two writes, so the board has to settle the overdue timeout
    // before it looks at the new byte. Otherwise the link test byte would be swallowed as part of
    // the unfinished frame. The timeout falls at 0 + 20, its answer at 21, and the link test
    // answer at 50 + 1 = 51.
    board.Receive(Bytes{cmdLinkTest}, 50);
    const auto out = board.TakeDue(100);
    // One byte for the short frame and five for the link test.
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].value, ansLengthError);
    EXPECT_EQ(out[0].atMs, 21);
    EXPECT_EQ(out[1].value, cmdLinkTest);
    EXPECT_EQ(out[1].atMs, 51);
}

TEST(BoardEmulator, PageOutsideTheFlashIsAnsweredEE) {
    struct Case {
        int pageWords;
        std::size_t flashBytes;
        std::uint16_t page;
        std::uint8_t answer;
    };
    // Both geometries hold 128 pages: 8192 / 64 and 16384 / 128. Page 127 is therefore the last
    // valid one in each, and the limit has to come from the configuration and not from a fixed
    // byte address.
    const Case cases[] = {
        {32, 8192, 127, ansPageOk},     // last page of the default row
        {32, 8192, 128, ansWriteError}, // first page past it
        {64, 16384, 127, ansPageOk},    // larger pages and flash
        {64, 16384, 128, ansWriteError},
        {32, 8192, 0xFFFF, ansWriteError}, // the highest page number a frame can carry
    };
    for (const Case &c : cases) {
        BoardConfig config;
        config.pageWords = c.pageWords;
        config.flashBytes = c.flashBytes;
        BoardEmulator board(config);
        EXPECT_EQ(board.Flash().size(), c.flashBytes);
        const Bytes data = PageData(c.pageWords, 0x22);
        EXPECT_EQ(Exchange(board, Frame(c.page, data), 0), Bytes{c.answer}) << "page " << c.page;
        if (c.answer == ansPageOk) {
            // Page is asked for only when the number lies inside the flash. For a refused page the
            // whole flash is compared with the erased state instead.
            const auto page = board.Page(c.page);
            EXPECT_EQ(Bytes(page.begin(), page.end()), data);
        } else {
            EXPECT_EQ(board.Flash(), Bytes(c.flashBytes, 0xFF));
        }
    }
}

TEST(BoardEmulator, StartApplicationIsSilentAndOnlyStartBootloaderWakesIt) {
    BoardEmulator board;
    EXPECT_TRUE(Exchange(board, Bytes{cmdStartApp}, 0).empty());
    EXPECT_EQ(board.CurrentMode(), BoardEmulator::Mode::Application);
    EXPECT_TRUE(Exchange(board, Bytes{cmdLinkTest}, 200).empty());
    EXPECT_TRUE(Exchange(board, Frame(0, PageData(32, 0)), 400).empty());
    // Silence alone would not show whether the frame was ignored or written without an answer, so
    // the counter is checked too.
    EXPECT_EQ(board.PagesWritten(), 0u);

    EXPECT_EQ(Exchange(board, Bytes{cmdStartBoot}, 600), Bytes{cmdStartBoot});
    EXPECT_EQ(board.CurrentMode(), BoardEmulator::Mode::Bootloader);
    EXPECT_EQ(TestAnswerVerdict(Exchange(board, Bytes{cmdLinkTest}, 800)), ConnectionOkText);
}

TEST(BoardFaults, GivenTestAnswerReplacesTheGoodOne) {
    struct Case {
        Bytes answer;
        std::string verdict;
    };
    // In the second and third rows the last byte still matches the sum of the others, for example
    // B7 + 01 + 12 + 34 = FE, so it is the second or the leading byte that decides the verdict.
    // The last row shows that an empty answer is a fault of its own, meaning silence, and differs
    // from leaving testAnswer unset.
    const Case cases[] = {
        {{0xB7, 0x00, 0x00}, "MC's answer contains 3 bytes, not 5"},
        {{0xB7, 0x01, 0x12, 0x34, 0xFE}, "The 2nd byte =h01, it must be 0"},
        {{0xB6, 0x00, 0x12, 0x34, 0xFC}, "Wrong leading byte ib MC's answer:182"},
        {{}, "MC's answer contains 0 bytes, not 5"},
    };
    for (const Case &c : cases) {
        BoardConfig config;
        config.faults.testAnswer = c.answer;
        BoardEmulator board(config);
        const Bytes got = Exchange(board, Bytes{cmdLinkTest}, 0);
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(TestAnswerVerdict(got), c.verdict);
    }
}

TEST(BoardFaults, GivenPageAnswersReplaceOnlyTheAnswer) {
    BoardConfig config;
    config.faults.pageAnswers[1] = {0xAA, 0x00};
    // An empty entry means that the board says nothing for this page, while a page without an
    // entry, such as page 0 here, gets its normal answer. The entries change only what is sent
    // back: all four pages are still written.
    config.faults.pageAnswers[2] = {};
    config.faults.pageAnswers[3] = {ansWriteError};
    BoardEmulator board(config);
    EXPECT_EQ(Exchange(board, Frame(0, PageData(32, 0)), 0), Bytes{ansPageOk});
    EXPECT_EQ(Exchange(board, Frame(1, PageData(32, 1)), 200), (Bytes{0xAA, 0x00}));
    EXPECT_TRUE(Exchange(board, Frame(2, PageData(32, 2)), 400).empty());
    EXPECT_EQ(Exchange(board, Frame(3, PageData(32, 3)), 600), Bytes{ansWriteError});
    EXPECT_EQ(board.PagesWritten(), 4u) << "the pages themselves were good";
    const auto page2 = board.Page(2);
    EXPECT_EQ(Bytes(page2.begin(), page2.end()), PageData(32, 2));
}

TEST(BoardFaults, DelayPostponesEveryAnswer) {
    BoardConfig config;
    // The delay comes on top of the 1 ms latency, so the answer to a command at 0 is visible at
    // 61, and the answer to a page sent at 100 is visible at 161.
    config.faults.delayMs = 60;
    BoardEmulator board(config);
    board.Receive(Bytes{cmdLinkTest}, 0);
    EXPECT_TRUE(board.TakeDue(50).empty()) << "a 50 ms answer timer would see nothing";
    EXPECT_EQ(Values(board.TakeDue(61)).size(), 5u);

    board.Receive(Frame(0, PageData(32, 0)), 100);
    EXPECT_TRUE(board.TakeDue(160).empty());
    EXPECT_EQ(Values(board.TakeDue(161)), Bytes{ansPageOk});
}

TEST(BoardFaults, ByteByByteSpreadsTheAnswerOverTime) {
    BoardConfig config;
    config.faults.byteByByte = true;
    config.faults.byteGapMs = 3;
    BoardEmulator board(config);
    board.Receive(Bytes{cmdLinkTest}, 0);
    // The first byte keeps the normal latency and each later one follows 3 ms after the one
    // before, which puts the five bytes at 1, 4, 7, 10 and 13. Each TakeDue call removes what it
    // returns, so the three calls see 1, 2 and 2 bytes.
    const auto first = board.TakeDue(1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].value, cmdLinkTest);
    const auto next = board.TakeDue(7); // bytes at 4 and 7
    EXPECT_EQ(Values(next), (Bytes{0x00, 32}));
    const auto rest = board.TakeDue(100);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].atMs, 10);
    EXPECT_EQ(rest[1].atMs, 13);
}

TEST(BoardFaults, DropAtPageEndsTheConversation) {
    BoardConfig config;
    // The drop happens when the frame for page 2 is complete. That page is neither written nor
    // answered, so the count stays at the two pages before it, and from then on the board ignores
    // input and has no event ahead.
    config.faults.dropAtPage = 2;
    BoardEmulator board(config);
    EXPECT_EQ(Exchange(board, Frame(0, PageData(32, 0)), 0), Bytes{ansPageOk});
    EXPECT_EQ(Exchange(board, Frame(1, PageData(32, 1)), 200), Bytes{ansPageOk});
    EXPECT_FALSE(board.Dropped());
    EXPECT_TRUE(Exchange(board, Frame(2, PageData(32, 2)), 400).empty());
    EXPECT_TRUE(board.Dropped());
    EXPECT_TRUE(Exchange(board, Bytes{cmdLinkTest}, 600).empty());
    EXPECT_EQ(board.PagesWritten(), 2u);
    EXPECT_FALSE(board.NextEventMs().has_value());
}

// The real board's pace: each byte's character time on the wire both ways, and the page's erase and
// write before its answer. Times below are worked out by hand from the line settings.
TEST(BoardTiming, AnswersComeWhenTheWireAndThePageSay) {
    const Bytes frame = Frame(0, PageData(32, 0x10)); // 69 bytes
    Bytes badFrame = frame;
    badFrame.back() ^= 0x01;
    struct Case {
        const char *what;
        long baud;
        int charBits;
        int pageTimeUs;
        int delayMs;
        std::vector<Bytes> writes;          // each handed over whole at 1000 ms
        std::vector<std::int64_t> expected; // when each answer byte is visible
    };
    // An answer byte becomes visible at the sum of the exact times, rounded up to a whole
    // millisecond only at the end: 1.797 + 9 + 0.026 = 10.823 gives 1011. A sum that is already
    // whole stays as it is, as in 690 + 9 + 10 = 709, which gives 1709. The fixed 1 ms latency of
    // the default mode is not added here.
    const Case cases[] = {
        // 69 chars of 12 bits at 460800 baud: 1.797 ms; the page: 9 ms; the answer: 0.026 ms.
        {"the program's line, a page", 460800, 12, 9000, 0, {frame}, {1011}},
        // 1 char in, 5 out: 0.156 ms.
        {"the program's line, a link test",
         460800,
         12,
         9000,
         0,
         {{cmdLinkTest}},
         {1001, 1001, 1001, 1001, 1001}},
        // Nothing is written, so no page time: 1.797 + 0.026 ms.
        {"a checksum error", 460800, 12, 9000, 0, {badFrame}, {1002}},
        {"a page beyond the flash", 460800, 12, 9000, 0, {Frame(128, PageData(32, 0x10))}, {1002}},
        // 1.042 ms a character: the answer's bytes cross one by one, 2.08 to 6.25 ms after the command.
        {"a slow line, a link test", 9600, 10, 9000, 0, {{cmdLinkTest}}, {1003, 1004, 1005, 1006, 1007}},
        // 71.875 ms for the frame, 4.5 ms the page, 1.042 ms the answer.
        {"a slow line, a page", 9600, 10, 4500, 0, {frame}, {1078}},
        {"a slow line, start the bootloader", 9600, 10, 9000, 0, {{cmdStartBoot}}, {1003}},
        // The second command waits behind the first on the way in, its answer behind the first answer
        // on the way out: ten characters in a row from 1.042 ms.
        {"two commands written at once",
         9600,
         10,
         9000,
         0,
         {{cmdLinkTest}, {cmdLinkTest}},
         {1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012}},
        // 10 ms a character, half the character timeout: a frame written whole is no short frame.
        {"a very slow line, a page", 1200, 12, 9000, 0, {frame}, {1709}},
        // 8 data bits, even parity, 1 stop bit; a 16-word page of 37 bytes: 3.533 + 9 + 0.095 ms.
        {"11-bit characters at 115200 baud, a small page",
         115200,
         11,
         9000,
         0,
         {Frame(0, PageData(16, 0x10))},
         {1013}},
        {"a delay fault on top", 460800, 12, 9000, 5, {{cmdLinkTest}}, {1006, 1006, 1006, 1006, 1006}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig config;
        config.realTiming = true;
        config.baudRate = c.baud;
        config.charBits = c.charBits;
        config.pageTimeUs = c.pageTimeUs;
        config.faults.delayMs = c.delayMs;
        // The configured page size tells the board how many bytes make a frame. Left at 32 words,
        // it would wait for 69 bytes, and the 37-byte frame would end in a timeout.
        if (c.writes[0].size() == PageFrameLength(16))
            config.pageWords = 16;
        BoardEmulator board(config);
        for (const Bytes &write : c.writes)
            board.Receive(write, 1000);
        ASSERT_TRUE(board.NextEventMs().has_value());
        // The next event is the first answer byte, even though the command's own characters cross
        // the wire earlier. A caller can sleep until then without waking for bytes that are still
        // on their way in.
        EXPECT_EQ(*board.NextEventMs(), c.expected.front());
        EXPECT_TRUE(board.TakeDue(c.expected.front() - 1).empty()) << "nothing comes early";
        std::vector<std::int64_t> times;
        for (const auto &b : board.TakeDue(3000))
            times.push_back(b.atMs);
        EXPECT_EQ(times, c.expected);
    }
}

TEST(BoardTiming, OffByDefaultAndTheWireDoesNotMoveTheCharacterTimeout) {
    BoardEmulator plain;
    EXPECT_FALSE(plain.Config().realTiming);
    plain.Receive(Frame(0, PageData(32, 0)), 1000);
    EXPECT_EQ(plain.TakeDue(1001).size(), 1u) << "the fixed 1 ms latency, no wire and no page time";

    // On the wire the frame's last byte arrives 1.8 ms after the write; a pause that long before the
    // rest still counts from when each byte arrived.
    BoardConfig config;
    config.realTiming = true;
    BoardEmulator board(config);
    const Bytes frame = Frame(0, Bytes(64, 0x11), cmdPageHex);
    // 60 characters of 12 bits at 460800 baud take 1.5625 ms, so the timeout falls at 1021.563.
    board.Receive(std::span(frame).first(60), 1000); // last of these arrives at 1001.563
    EXPECT_EQ(board.NextEventMs(), 1022) << "20 ms after the last byte, rounded up";
    EXPECT_TRUE(board.TakeDue(1021).empty());
    // Unlike in the default mode, the answer is readable in the same millisecond as the timeout:
    // one character adds just 0.026 ms, and 1021.589 still rounds up to 1022.
    EXPECT_EQ(Values(board.TakeDue(1022)), Bytes{ansLengthError});
}

TEST(BoardPlugging, UnplugLosesWhatWasUnderwayAndPlugStartsInTheBootloader) {
    BoardEmulator board;
    EXPECT_EQ(Exchange(board, Frame(0, PageData(32, 5)), 0), Bytes{ansPageOk});
    const Bytes frame = Frame(1, PageData(32, 6));
    board.Receive(std::span(frame).first(30), 200);
    // This is byte 31 of a 69-byte frame, so it must be stored as data and must not start the
    // application.
    board.Receive(Bytes{cmdStartApp}, 200); // inside the frame: just data
    board.Unplug();
    EXPECT_TRUE(board.Dropped());
    // Unplugging has to clear the half-received frame together with its timeout. If the timeout
    // stayed, NextEventMs would still name a time.
    EXPECT_FALSE(board.NextEventMs().has_value()) << "no short-frame answer for a frame cut by the unplug";
    EXPECT_TRUE(Exchange(board, Bytes{cmdLinkTest}, 300).empty());

    board.Plug();
    EXPECT_EQ(board.CurrentMode(), BoardEmulator::Mode::Bootloader);
    EXPECT_EQ(TestAnswerVerdict(Exchange(board, Bytes{cmdLinkTest}, 400)), ConnectionOkText)
        << "the half frame is gone";
    const auto kept = board.Page(0);
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), PageData(32, 5)) << "the flash survives";

    // A board left in its application comes back in the bootloader.
    EXPECT_TRUE(Exchange(board, Bytes{cmdStartApp}, 600).empty());
    board.Unplug();
    board.Plug();
    EXPECT_EQ(TestAnswerVerdict(Exchange(board, Bytes{cmdLinkTest}, 800)), ConnectionOkText);
}

// The in-process bridge, on a clock the test moves by hand.
class EmulatorBridgeTest : public ::testing::Test {
protected:
    // Declared before the bridge, so it already holds 0 when the bridge first asks for the time.
    // The bridge reads it through the lambda, so a test moves the clock just by assigning to it.
    std::int64_t now = 0;
    EmulatorBridge bridge{[this] { return now; }};

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A failed open is reported here, and the test then goes on with
    // whatever handle it got.
    SI_HANDLE OpenDevice(DWORD index) {
        SI_HANDLE handle = nullptr;
        EXPECT_EQ(bridge.Open(index, &handle), SI_SUCCESS);
        return handle;
    }
    // Having nothing to read counts as success and gives an empty result. Tests that expect a read
    // error call the bridge directly.
    Bytes Read(SI_HANDLE handle, DWORD count = 300) {
        Bytes buffer(count);
        DWORD got = 0;
        EXPECT_EQ(bridge.Read(handle, buffer.data(), count, &got), SI_SUCCESS);
        buffer.resize(got);
        return buffer;
    }
    // Returns the number of bytes the bridge says it took, and checks the status against the
    // expected one, so tests of failing writes can use it too.
    DWORD Write(SI_HANDLE handle, const Bytes &bytes, SI_STATUS expected = SI_SUCCESS) {
        DWORD written = 0;
        EXPECT_EQ(bridge.Write(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written), expected);
        return written;
    }
};

TEST_F(EmulatorBridgeTest, NoDevices) {
    // Starts at a value that cannot be right, so that the 0 below proves the call stored a count.
    DWORD count = 99;
    EXPECT_EQ(bridge.GetNumDevices(&count), SI_SUCCESS);
    EXPECT_EQ(count, 0u);
    SI_HANDLE handle = nullptr;
    EXPECT_NE(bridge.Open(0, &handle), SI_SUCCESS);
    EXPECT_FALSE(bridge.LastOpenError().empty());
}

TEST_F(EmulatorBridgeTest, FirstDeviceFailsToOpenSecondServes) {
    EmulatedDevice failing;
    failing.failOpen = true;
    failing.openError = "/dev/ttyUSB0: device busy";
    bridge.AddDevice(failing);
    EmulatedDevice good;
    good.product = "second";
    bridge.AddDevice(good);
    DWORD count = 0;
    ASSERT_EQ(bridge.GetNumDevices(&count), SI_SUCCESS);
    // A device that cannot be opened is still counted, because the failure belongs to Open and not
    // to the listing.
    EXPECT_EQ(count, 2u);

    char product[SI_MAX_DEVICE_STRLEN];
    EXPECT_EQ(bridge.GetProductString(1, product, SI_RETURN_DESCRIPTION), SI_SUCCESS);
    EXPECT_STREQ(product, "second");

    SI_HANDLE handle = nullptr;
    EXPECT_NE(bridge.Open(0, &handle), SI_SUCCESS);
    EXPECT_EQ(bridge.LastOpenError(), "/dev/ttyUSB0: device busy");
    handle = OpenDevice(1);
    // A successful open clears the text left by the failed one.
    EXPECT_EQ(bridge.LastOpenError(), "");
    EXPECT_EQ(bridge.SetLineControl(handle, 0x0811), SI_SUCCESS);
    EXPECT_EQ(bridge.SetBaudRate(handle, 460800), SI_SUCCESS);

    EXPECT_EQ(bridge.Record(0).failedOpens, 1);
    EXPECT_EQ(bridge.Record(0).opens, 0);
    EXPECT_EQ(bridge.Record(1).opens, 1);
    EXPECT_EQ(bridge.Record(1).lineControls, std::vector<WORD>{0x0811});
    EXPECT_EQ(bridge.Record(1).baudRates, std::vector<DWORD>{460800});
    EXPECT_TRUE(bridge.IsOpen(1));
    // The log keeps the order of the calls and includes the failed open. The queries through
    // Record and IsOpen leave no entry, so tests can look at the state freely without disturbing
    // the comparison.
    const std::vector<std::string> log = {"GetNumDevices 2",         "GetProductString 1",
                                          "Open 0 failed",           "Open 1",
                                          "SetLineControl 1 0x0811", "SetBaudRate 1 460800"};
    EXPECT_EQ(bridge.CallLog(), log);
}

TEST_F(EmulatorBridgeTest, SettingFailuresAreSelectable) {
    EmulatedDevice badParity, badSpeed;
    badParity.failLineControl = true;
    badSpeed.failBaudRate = true;
    bridge.AddDevice(badParity);
    bridge.AddDevice(badSpeed);
    SI_HANDLE first = OpenDevice(0);
    EXPECT_NE(bridge.SetLineControl(first, 0x0809), SI_SUCCESS);
    EXPECT_EQ(bridge.SetBaudRate(first, 460800), SI_SUCCESS);
    SI_HANDLE second = OpenDevice(1);
    EXPECT_EQ(bridge.SetLineControl(second, 0x0809), SI_SUCCESS);
    EXPECT_NE(bridge.SetBaudRate(second, 460800), SI_SUCCESS);
    // Recorded whether or not they took.
    EXPECT_EQ(bridge.Record(0).lineControls, std::vector<WORD>{0x0809});
    EXPECT_EQ(bridge.Record(1).baudRates, std::vector<DWORD>{460800});

    // Device gives access to the settings the bridge is using, so a fault can be switched off
    // while the handle stays open, and the next call already succeeds.
    bridge.Device(0).failLineControl = false;
    EXPECT_EQ(bridge.SetLineControl(first, 0x0809), SI_SUCCESS);
}

TEST_F(EmulatorBridgeTest, AnswersAreReadableOnlyOnceTheClockGetsThere) {
    bridge.AddDevice();
    SI_HANDLE handle = OpenDevice(0);
    now = 100;
    EXPECT_EQ(Write(handle, {cmdLinkTest}), 1u);
    EXPECT_TRUE(Read(handle).empty());
    now = 101;
    EXPECT_EQ(Read(handle, 2), (Bytes{0xB7, 0x00})) << "no more than asked for";
    const Bytes rest = Read(handle);
    EXPECT_EQ(rest.size(), 3u);
    EXPECT_TRUE(Read(handle).empty());

    ASSERT_EQ(bridge.Record(0).writes.size(), 1u);
    EXPECT_EQ(bridge.Record(0).writes[0].atMs, 100);
    EXPECT_EQ(bridge.Written(0), Bytes{cmdLinkTest});
    // Two of the four reads returned nothing, the one at 100 and the last one, so empty reads are
    // recorded as well.
    EXPECT_EQ(bridge.Record(0).reads.size(), 4u);
}

TEST_F(EmulatorBridgeTest, PagesTravelThroughTheBridgeIntoTheFlash) {
    EmulatedDevice small;
    small.board.pageWords = 16;
    small.board.flashBytes = 1024;
    bridge.AddDevice(small);
    SI_HANDLE handle = OpenDevice(0);
    const Bytes frame = Frame(5, PageData(16, 0x30));
    EXPECT_EQ(Write(handle, frame), frame.size());
    now += 50;
    EXPECT_EQ(Read(handle), Bytes{ansPageOk});
    const auto page = bridge.Board(0).Page(5);
    EXPECT_EQ(Bytes(page.begin(), page.end()), PageData(16, 0x30));
    EXPECT_EQ(bridge.Written(0), frame);
}

TEST_F(EmulatorBridgeTest, HandlesAndReopening) {
    bridge.AddDevice();
    SI_HANDLE handle = OpenDevice(0);
    SI_HANDLE second = nullptr;
    EXPECT_NE(bridge.Open(0, &second), SI_SUCCESS) << "one open at a time";
    EXPECT_NE(bridge.LastOpenError().find("busy"), std::string::npos);

    Write(handle, {cmdLinkTest});
    now += 10;
    // The answer was readable from 1 ms on and is left unread at 10 ms, so it is waiting in the
    // port when the port closes.
    EXPECT_EQ(bridge.Close(handle), SI_SUCCESS);
    EXPECT_EQ(bridge.Close(handle), SI_INVALID_HANDLE);
    EXPECT_EQ(bridge.Close(nullptr), SI_INVALID_HANDLE);
    DWORD n = 0;
    std::uint8_t b = cmdLinkTest;
    EXPECT_EQ(bridge.Write(handle, &b, 1, &n), SI_INVALID_HANDLE);
    EXPECT_EQ(bridge.Read(handle, &b, 1, &n), SI_INVALID_HANDLE);

    // The answer that arrived while the port was closed is gone after the reopen.
    SI_HANDLE reopened = OpenDevice(0);
    EXPECT_TRUE(Read(reopened).empty());
    // One still on its way is not.
    bridge.Board(0).Faults().delayMs = 20;
    Write(reopened, {cmdLinkTest});
    now += 5;
    EXPECT_EQ(bridge.Close(reopened), SI_SUCCESS);
    reopened = OpenDevice(0);
    now += 50;
    EXPECT_EQ(Read(reopened).size(), 5u);
    // The refused second open is not counted, and neither are the closes with an invalid handle.
    EXPECT_EQ(bridge.Record(0).opens, 3);
    EXPECT_EQ(bridge.Record(0).closes, 2);
}

TEST_F(EmulatorBridgeTest, DroppedBoardFailsWritesAndReadsAndLeavesTheList) {
    EmulatedDevice dropping;
    dropping.board.faults.dropAtPage = 1;
    bridge.AddDevice(dropping);
    SI_HANDLE handle = OpenDevice(0);
    Write(handle, Frame(0, PageData(32, 0)));
    now += 50;
    EXPECT_EQ(Read(handle), Bytes{ansPageOk});
    // The whole write is reported as taken, because the board drops out only once it has the
    // complete frame. The loss shows up in the calls that follow.
    EXPECT_EQ(Write(handle, Frame(1, PageData(32, 1))), 69u) << "the frame itself still went out";
    now += 50;
    DWORD n = 0;
    std::uint8_t buffer[300];
    EXPECT_EQ(bridge.Read(handle, buffer, sizeof buffer, &n), SI_READ_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Write(handle, {cmdLinkTest}, SI_WRITE_ERROR), 0u);

    DWORD count = 9;
    bridge.GetNumDevices(&count);
    EXPECT_EQ(count, 0u);
    // A handle to a vanished device can still be closed, so a caller can clean up in the usual way
    // after an error.
    EXPECT_EQ(bridge.Close(handle), SI_SUCCESS);
}

TEST_F(EmulatorBridgeTest, RealTimingOnTheVirtualClock) {
    EmulatedDevice real;
    real.board.realTiming = true;
    bridge.AddDevice(real);
    SI_HANDLE handle = OpenDevice(0);
    now = 1000;
    Write(handle, Frame(3, PageData(32, 1)));
    now = 1010;
    EXPECT_TRUE(Read(handle).empty()) << "1.797 ms on the wire and 9 ms for the page are not over";
    now = 1011;
    EXPECT_EQ(Read(handle), Bytes{ansPageOk});

    // At a slower line the answer's bytes come one by one.
    now = 2000;
    // Copied from the first device so that real timing stays on; just the line settings differ.
    BoardConfig slow = real.board;
    slow.baudRate = 9600;
    slow.charBits = 10;
    EmulatedDevice slowDevice;
    slowDevice.board = slow;
    bridge.AddDevice(slowDevice);
    SI_HANDLE second = OpenDevice(1);
    Write(second, {cmdLinkTest});
    now = 2002;
    EXPECT_TRUE(Read(second).empty());
    // A write at 2000 puts the answer bytes at 2003, 2004, 2005, 2006 and 2007. Two of them are
    // readable here and the other three by 2007.
    now = 2004;
    EXPECT_EQ(Read(second), (Bytes{cmdLinkTest, 0x00}));
    now = 2007;
    EXPECT_EQ(Read(second).size(), 3u);
}

TEST_F(EmulatorBridgeTest, UnpluggedDeviceLeavesTheListAndComesBackWithNewHandles) {
    bridge.AddDevice();
    bridge.AddDevice();
    SI_HANDLE handle = OpenDevice(1);
    Write(handle, Frame(0, PageData(32, 9)));
    now += 50;
    EXPECT_EQ(Read(handle), Bytes{ansPageOk});
    const Bytes frame = Frame(1, PageData(32, 10));
    // 20 of the 69 bytes leave the board in the middle of a frame. If that state outlived the
    // unplug, the link test further down would be taken as page data.
    Write(handle, Bytes(frame.begin(), frame.begin() + 20));

    bridge.Unplug(1);
    DWORD count = 0;
    bridge.GetNumDevices(&count);
    EXPECT_EQ(count, 1u);
    DWORD n = 0;
    std::uint8_t buffer[300];
    EXPECT_EQ(bridge.Read(handle, buffer, sizeof buffer, &n), SI_READ_ERROR);
    EXPECT_EQ(Write(handle, {cmdLinkTest}, SI_WRITE_ERROR), 0u);
    SI_HANDLE none = nullptr;
    EXPECT_EQ(bridge.Open(1, &none), SI_DEVICE_NOT_FOUND);

    bridge.Plug(1);
    bridge.GetNumDevices(&count);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(bridge.Read(handle, buffer, sizeof buffer, &n), SI_READ_ERROR) << "the old handle stays dead";
    // Plugging in does not revive the old handle. The device has to be opened again, and the old
    // and the new handle then exist side by side, each closed on its own.
    SI_HANDLE fresh = OpenDevice(1);
    EXPECT_EQ(bridge.Close(handle), SI_SUCCESS);
    EXPECT_TRUE(bridge.IsOpen(1)) << "closing the dead handle leaves the new one open";
    Write(fresh, {cmdLinkTest});
    now += 50;
    EXPECT_EQ(TestAnswerVerdict(Read(fresh)), ConnectionOkText) << "the half frame did not survive";
    const auto page = bridge.Board(1).Page(0);
    EXPECT_EQ(Bytes(page.begin(), page.end()), PageData(32, 9));

    // Just the last twelve entries are compared, from the unplug on. Failed calls are logged with
    // their device number, and so is the close of the dead handle, while the bytes of writes and
    // reads appear in hex: 20 and 08 are the 32 and 8 of the link test answer.
    const std::vector<std::string> tail = {"Unplug 1",          "GetNumDevices 1", "Read 1 failed",
                                           "Write 1 B7 failed", "Open 1 failed",   "Plug 1",
                                           "GetNumDevices 2",   "Read 1 failed",   "Open 1",
                                           "Close 1",           "Write 1 B7",      "Read 1 B7 00 20 08 DF"};
    const auto &log = bridge.CallLog();
    // Has to stop the test when the log is too short, since the subtraction below would otherwise
    // step in front of its beginning.
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<std::ptrdiff_t>(tail.size()), log.end()),
              tail);
}

TEST_F(EmulatorBridgeTest, DeviceCountFailureIsSelectable) {
    bridge.AddDevice();
    // This switch sits on the bridge and not on a device, so the count fails although a working
    // device is present.
    bridge.failDeviceCount = true;
    DWORD count = 0;
    EXPECT_NE(bridge.GetNumDevices(&count), SI_SUCCESS);
}

} // namespace
