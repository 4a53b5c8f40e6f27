// Any bytes, of any length, as the board's answer to a link test or to a page, and as page data.
#include "MemFile.h"
#include "Protocol.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

bool StartsWith(const std::string &text, const std::string &head) {
    // compare clamps the count to the text's length, so a text shorter than the head is simply
    // unequal and nothing throws.
    return text.compare(0, head.size(), head) == 0;
}

void CheckTestVerdict(std::span<const std::uint8_t> bytes) {
    const std::string verdict = TestAnswerVerdict(bytes);
    // Works out the expected result apart from the code under test. The length test must stay
    // first: it short-circuits, so a short or empty answer is never indexed. The sum wraps to
    // eight bits, so 0x120 matches a last byte of 0x20.
    const bool good = bytes.size() == TestAnswerLength && bytes[0] == cmdLinkTest && bytes[1] == 0 &&
                      static_cast<std::uint8_t>(bytes[0] + bytes[1] + bytes[2] + bytes[3]) == bytes[4];
    FUZZ_CHECK(TestAnswerGood(bytes) == good);
    FUZZ_CHECK((verdict == ConnectionOkText) == good);
    if (good)
        return;
    // A refusal must be one of these four texts. The fixed parts of the last are 15 and 14
    // characters long, so a size of 31 leaves exactly two for the byte's value.
    const bool known = verdict == "MC's answer contains " + std::to_string(bytes.size()) + " bytes, not 5" ||
                       StartsWith(verdict, "Wrong leading byte ib MC's answer:") ||
                       verdict == "Control SUM error in MC's answer" ||
                       (StartsWith(verdict, "The 2nd byte =h") && verdict.ends_with(", it must be 0") &&
                        verdict.size() == 31);
    FUZZ_CHECK(known);
}

void CheckPageAnswer(std::span<const std::uint8_t> bytes, std::int32_t pageNo) {
    const PageAnswer answer = JudgePageAnswer(bytes);
    FUZZ_CHECK(answer == PageAnswer::Accepted || answer == PageAnswer::ChecksumError ||
               answer == PageAnswer::LengthError || answer == PageAnswer::WriteError ||
               answer == PageAnswer::Unknown);
    // Only the first byte counts.
    if (bytes.empty())
        FUZZ_CHECK(answer == PageAnswer::Unknown);
    else
        FUZZ_CHECK(JudgePageAnswer(bytes.first(1)) == answer);
    const std::string message = PageAnswerMessage(answer, pageNo);
    const bool error = answer != PageAnswer::Accepted && answer != PageAnswer::Unknown;
    // Unknown is no error here: it gives an empty message, just as Accepted does.
    FUZZ_CHECK(message.empty() == !error);
    if (error)
        FUZZ_CHECK(message.find("#" + std::to_string(pageNo)) != std::string::npos);
}

// Lower-case letters give -1, so CheckHexText accepts upper-case hex only.
int Digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

void CheckHexText(std::span<const std::uint8_t> bytes) {
    const std::string text = AnswerHexText(bytes);
    // Each byte takes two digits and a space, the last one included: 0xA5 gives "A5 ", read back
    // as 10 * 16 + 5 = 165. Checking the size first keeps the indexes below in range.
    FUZZ_CHECK(text.size() == 3 * bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const int hi = Digit(text[3 * i]);
        const int lo = Digit(text[3 * i + 1]);
        FUZZ_CHECK(hi >= 0 && lo >= 0 && text[3 * i + 2] == ' ');
        FUZZ_CHECK(hi * 16 + lo == bytes[i]);
    }
}

// A frame built from any page data carries its data unchanged and a checksum of what precedes it.
void CheckFrame(std::span<const std::uint8_t> bytes, std::uint16_t pageNo) {
    // Frames are counted in two-byte words, so an odd last byte is dropped: 7 bytes give 6, or 3
    // words.
    const std::span<const std::uint8_t> data = bytes.first(bytes.size() & ~std::size_t{1});
    std::vector<std::uint8_t> frame(PageFrameLength(static_cast<int>(data.size() / 2)));
    BuildPageFrame(cmdPageRaw, pageNo, data, frame);
    FUZZ_CHECK(frame[0] == cmdPageRaw && (frame[1] << 8 | frame[2]) == pageNo);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), frame.begin() + 3));
    const std::uint16_t sum = FrameChecksum(std::span(frame).first(frame.size() - 2));
    FUZZ_CHECK((frame[frame.size() - 2] << 8 | frame[frame.size() - 1]) == sum);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Each length separately in a buffer of its own, so that a read past the answer is caught.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::span<const std::uint8_t> all(bytes);
    // The first bytes, high byte first, also serve as the page number: 01 02 gives 258, FF FF FF
    // FF gives -1. Shifting as unsigned avoids signed overflow.
    std::int32_t pageNo = 0;
    for (std::size_t i = 0; i < 4 && i < size; ++i)
        pageNo = static_cast<std::int32_t>(static_cast<std::uint32_t>(pageNo) << 8 | data[i]);

    CheckTestVerdict(all);
    CheckPageAnswer(all, pageNo);
    CheckHexText(all);
    CheckFrame(all, static_cast<std::uint16_t>(pageNo));
    // A long input as a whole can only fail the link test's length check; its short heads reach
    // the checks on leading byte, second byte and checksum too.
    for (std::size_t n = 0; n <= std::min<std::size_t>(size, 8); ++n) {
        const std::vector<std::uint8_t> head(data, data + n);
        CheckTestVerdict(head);
        CheckPageAnswer(head, pageNo);
    }
    return 0;
}
