// The board emulator's frame collector fed any bytes in any pieces at any pace.
//
// Input: one byte of set-up (bits 0-2 the device row, bits 3-7 faults), then pieces, each a byte of
// length (bits 0-6; bit 7 makes the time step 64 times longer), a byte of time step in milliseconds,
// and the piece's bytes.
#include "BoardEmulator.h"
#include "FirmwareImage.h"
#include "MemFile.h"
#include "Protocol.h"

#include <cstdint>
#include <vector>

namespace {

// Splits the answer stream into the board's own answers, across any number of takes.
class AnswerReader {
public:
    explicit AnswerReader(const BoardConfig &config) : config_(config) {}

    void Add(std::uint8_t b) {
        if (!test_.empty()) {
            test_.push_back(b);
            if (test_.size() == TestAnswerLength) {
                FUZZ_CHECK(test_[1] == 0);
                FUZZ_CHECK(test_[2] == static_cast<std::uint8_t>(config_.pageWords));
                FUZZ_CHECK(test_[3] == static_cast<std::uint8_t>(config_.flashBytes / 1024));
                FUZZ_CHECK(TestAnswerGood(test_));
                test_.clear();
            }
            return;
        }
        switch (b) {
        case cmdLinkTest:
            test_.push_back(b);
            break;
        case ansPageOk:
            ++accepted_;
            break;
        case cmdStartBoot:
        case ansChecksumError:
        case ansLengthError:
        case ansWriteError:
            break;
        default:
            FUZZ_CHECK(!"an answer the board does not give");
        }
    }
    std::size_t Accepted() const { return accepted_; }
    bool Whole() const { return test_.empty(); }

private:
    const BoardConfig &config_;
    std::vector<std::uint8_t> test_;
    std::size_t accepted_ = 0;
};

BoardConfig ConfigFrom(std::uint8_t setup) {
    const TargetDevice &device = TargetDevices[(setup & 7) % TargetDevices.size()];
    BoardConfig config;
    config.pageWords = device.PageWords;
    config.flashBytes = static_cast<std::size_t>(device.FlashKB) * 1024;
    if (setup & 0x08) {
        config.faults.byteByByte = true;
        config.faults.byteGapMs = 3;
    }
    if (setup & 0x10)
        config.faults.delayMs = 60;
    if (setup & 0x20)
        config.faults.testAnswer = std::vector<std::uint8_t>{cmdLinkTest, 0x00};
    if (setup & 0x40)
        config.faults.pageAnswers[1] = {ansChecksumError, 0x55};
    if (setup & 0x80)
        config.faults.dropAtPage = 2;
    return config;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0)
        return 0;
    const BoardConfig config = ConfigFrom(data[0]);
    // Only these faults change what is said; the others change when, or stop everything.
    const bool ownAnswers = !config.faults.testAnswer && config.faults.pageAnswers.empty();
    BoardEmulator board(config);
    AnswerReader reader(board.Config());

    std::int64_t now = 0;
    std::int64_t lastAt = 0;
    std::size_t pagesWritten = 0;
    bool dropped = false;
    std::size_t pos = 1;
    auto take = [&](std::int64_t at) {
        for (const BoardEmulator::TimedByte &b : board.TakeDue(at)) {
            FUZZ_CHECK(!dropped);
            FUZZ_CHECK(b.atMs <= at && b.atMs >= lastAt);
            lastAt = b.atMs;
            if (ownAnswers)
                reader.Add(b.value);
        }
        // Nothing may be due already: a host waiting for the next event would never wake.
        const std::optional<std::int64_t> next = board.NextEventMs();
        FUZZ_CHECK(!next || *next > at);
        FUZZ_CHECK(board.Flash().size() == config.flashBytes);
        FUZZ_CHECK(board.PagesWritten() >= pagesWritten);
        FUZZ_CHECK(!dropped || board.PagesWritten() == pagesWritten);
        pagesWritten = board.PagesWritten();
        dropped = board.Dropped();
    };

    while (pos + 2 <= size) {
        const std::uint8_t head = data[pos];
        const std::int64_t step = data[pos + 1] * ((head & 0x80) ? 64 : 1);
        pos += 2;
        const std::size_t length = std::min<std::size_t>(head & 0x7F, size - pos);
        // A copy of its own, so that a read past the piece is caught.
        const std::vector<std::uint8_t> piece(data + pos, data + pos + length);
        pos += length;
        now += step;
        board.Receive(piece, now);
        take(now);
    }

    // Long after the last byte every answer has left and no frame is still open.
    now += 1000000;
    take(now);
    FUZZ_CHECK(!board.HasPendingOutput());
    FUZZ_CHECK(!board.NextEventMs());
    if (ownAnswers && !dropped) {
        FUZZ_CHECK(reader.Whole());
        FUZZ_CHECK(reader.Accepted() == board.PagesWritten());
    }
    return 0;
}
