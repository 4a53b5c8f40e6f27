/*
 * Plays the board's half of the exchange as a state machine that runs on the caller's clock.
 * Receive gives the bytes their wire times and feeds them singly to Byte, which answers a command
 * or collects a page frame until FrameComplete checks and stores it. Answer puts the reply into
 * out_, a queue sorted by the millisecond in which each byte becomes visible, and TakeDue and
 * DiscardBefore take bytes out again. The public calls that are given a time settle an overdue
 * frame through AdvanceTo first, so times must not run backwards.
 */
#include "BoardEmulator.h"

#include "Protocol.h"

#include <algorithm>

// flash_ takes its size from the member, not from the moved parameter; this depends on config_
// being declared before flash_.
BoardEmulator::BoardEmulator(BoardConfig config)
    : config_(std::move(config)), flash_(config_.flashBytes, 0xFF) {
    if (config_.pageWords < 1)
        config_.pageWords = 1;
}

void BoardEmulator::Receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs) {
    const std::int64_t nowUs = nowMs * 1000;
    AdvanceTo(nowUs);
    // A write reaches us whole (a pseudo-terminal, the test bridge), but on a line its bytes follow
    // one another, behind any still crossing.
    const std::int64_t startUs = std::max(nowUs, inFreeUs_);
    for (std::size_t i = 0; i < bytes.size() && mode_ != Mode::Dropped; ++i) {
        // With 12 bits at 460800 baud the first byte has crossed after 27 us and the 69th, the
        // last of a 32-word page frame, after 1797 us.
        const std::int64_t atUs = startUs + WireUs(i + 1);
        // Must run before Byte: if the gap was too long, the old frame is closed first and this
        // byte is read as a new command.
        AdvanceTo(atUs);
        Byte(bytes[i], atUs);
    }
    inFreeUs_ = startUs + WireUs(bytes.size());
}

void BoardEmulator::Advance(std::int64_t nowMs) {
    AdvanceTo(nowMs * 1000);
}

void BoardEmulator::AdvanceTo(std::int64_t nowUs) {
    if (frame_.empty() || mode_ == Mode::Dropped)
        return;
    // The deadline itself already counts as late: last byte at 5000 us and 20 ms allowed closes
    // the frame at 25000 us. The answer is stamped with the deadline rather than nowUs, so a late
    // call gives the same times as a punctual one.
    const std::int64_t deadline = FrameDeadlineUs();
    if (nowUs >= deadline) {
        frame_.clear();
        Answer({ansLengthError}, deadline);
    }
}

void BoardEmulator::Unplug() {
    mode_ = Mode::Dropped;
    frame_.clear();
    out_.clear();
}

void BoardEmulator::Plug() {
    mode_ = Mode::Bootloader;
    frame_.clear();
    out_.clear();
    inFreeUs_ = lastLeaveUs_ = outFreeUs_ = runStartUs_ = 0;
    runLength_ = 0;
}

std::int64_t BoardEmulator::WireUs(std::size_t n) const {
    if (!config_.realTiming)
        return 0;
    const std::int64_t bits = static_cast<std::int64_t>(n) * config_.charBits * 1000000;
    const std::int64_t baud = std::max(config_.baudRate, 1L);
    // Rounds up, so a character never counts as crossed too early.
    return (bits + baud - 1) / baud;
}

void BoardEmulator::Byte(std::uint8_t b, std::int64_t atUs) {
    // Inside a frame the values have no command meaning; a 0xBB among the data is just data.
    if (!frame_.empty()) {
        frame_.push_back(b);
        lastByteUs_ = atUs;
        if (frame_.size() == FrameLength())
            FrameComplete(atUs);
        return;
    }
    if (mode_ == Mode::Application) {
        // The application knows only the way back into the bootloader.
        if (b == cmdStartBoot) {
            mode_ = Mode::Bootloader;
            Answer(config_.faults.bootAnswer.value_or(std::vector<std::uint8_t>{cmdStartBoot}), atUs);
        }
        return;
    }
    switch (b) {
    case cmdLinkTest:
        if (config_.faults.testAnswer) {
            Answer(*config_.faults.testAnswer, atUs);
        } else {
            // The defaults give B7 00 20 08 DF. Page words and KiB keep only their low byte, so
            // 256 of either reads as 00.
            std::vector<std::uint8_t> answer{cmdLinkTest, 0x00, static_cast<std::uint8_t>(config_.pageWords),
                                             static_cast<std::uint8_t>(config_.flashBytes / 1024), 0};
            answer[4] = static_cast<std::uint8_t>(answer[0] + answer[1] + answer[2] + answer[3]);
            Answer(std::move(answer), atUs);
        }
        break;
    case cmdStartBoot:
        Answer(config_.faults.bootAnswer.value_or(std::vector<std::uint8_t>{cmdStartBoot}), atUs);
        break;
    case cmdStartApp:
        mode_ = Mode::Application;
        break;
    case cmdPageHex:
    case cmdPageRaw:
        // The command byte stays in the frame: the checksum covers it, and a non-empty frame_ is
        // what marks collecting.
        frame_.push_back(b);
        lastByteUs_ = atUs;
        break;
    default:
        break;
    }
}

void BoardEmulator::FrameComplete(std::int64_t atUs) {
    std::vector<std::uint8_t> frame;
    frame.swap(frame_);
    const std::size_t dataEnd = 3 + PageBytes();
    const auto page = static_cast<std::uint16_t>(frame[1] << 8 | frame[2]);
    // Tested before the checksum, so a damaged frame carrying this page number drops the
    // connection too.
    if (config_.faults.dropAtPage && *config_.faults.dropAtPage == page) {
        mode_ = Mode::Dropped;
        out_.clear();
        return;
    }

    const auto sent = static_cast<std::uint16_t>(frame[dataEnd] << 8 | frame[dataEnd + 1]);
    std::uint8_t verdict = ansPageOk;
    // The checksum is judged first. After it, 32-word pages in 8 KiB of flash allow pages 0 to
    // 127; page 128 would end at 8256, past 8192.
    if (FrameChecksum(std::span(frame).first(dataEnd)) != sent) {
        verdict = ansChecksumError;
    } else if ((page + 1u) * PageBytes() > flash_.size()) {
        verdict = ansWriteError;
    } else {
        std::copy(frame.begin() + 3, frame.begin() + dataEnd, flash_.begin() + page * PageBytes());
        ++pagesWritten_;
    }

    // The page is erased and written before the answer; a refused one costs no time.
    const std::int64_t readyUs =
        verdict == ansPageOk && config_.realTiming ? atUs + config_.pageTimeUs : atUs;
    const auto given = config_.faults.pageAnswers.find(page);
    if (given != config_.faults.pageAnswers.end())
        Answer(given->second, readyUs);
    else
        Answer({verdict}, readyUs);
    // Has to follow Answer, which moves outFreeUs_ to the end of the reply.
    const auto stray = config_.faults.strayAfterPage.find(page);
    if (stray != config_.faults.strayAfterPage.end())
        Queue({(outFreeUs_ + 999) / 1000 + stray->second.afterMs, stray->second.value});
}

void BoardEmulator::Queue(TimedByte byte) {
    // Looks for a strictly later byte, so bytes with equal times keep the order in which they were
    // queued.
    auto later =
        std::find_if(out_.begin(), out_.end(), [&](const TimedByte &b) { return b.atMs > byte.atMs; });
    out_.insert(later, byte);
}

void BoardEmulator::Answer(std::vector<std::uint8_t> bytes, std::int64_t readyUs) {
    const std::int64_t gap =
        config_.faults.byteByByte ? std::int64_t(std::max(config_.faults.byteGapMs, 1)) * 1000 : 0;
    std::int64_t leave = readyUs + std::int64_t(config_.faults.delayMs) * 1000;
    if (!config_.realTiming)
        leave += std::int64_t(config_.answerLatencyMs) * 1000;
    if (!out_.empty())
        leave = std::max(leave, lastLeaveUs_ + gap);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            leave += gap;
        // A byte sent while the wire is still busy goes right after the one before it.
        if (out_.empty() || leave > outFreeUs_) {
            runStartUs_ = leave;
            runLength_ = 0;
        }
        // Timed from the start of the run: two characters end at 53 us, where adding two rounded
        // times would give 54.
        outFreeUs_ = runStartUs_ + WireUs(++runLength_);
        lastLeaveUs_ = leave;
        Queue({(outFreeUs_ + 999) / 1000, bytes[i]});
    }
}

std::size_t BoardEmulator::CountDue(std::int64_t nowMs) {
    Advance(nowMs);
    return static_cast<std::size_t>(
        std::count_if(out_.begin(), out_.end(), [nowMs](const TimedByte &b) { return b.atMs <= nowMs; }));
}

std::vector<BoardEmulator::TimedByte> BoardEmulator::TakeDue(std::int64_t nowMs, std::size_t max) {
    Advance(nowMs);
    std::vector<TimedByte> due;
    while (!out_.empty() && out_.front().atMs <= nowMs && due.size() < max) {
        due.push_back(out_.front());
        out_.pop_front();
    }
    return due;
}

void BoardEmulator::DiscardBefore(std::int64_t nowMs) {
    Advance(nowMs);
    while (!out_.empty() && out_.front().atMs <= nowMs)
        out_.pop_front();
}

std::optional<std::int64_t> BoardEmulator::NextEventMs() const {
    std::optional<std::int64_t> next;
    if (!out_.empty())
        next = out_.front().atMs;
    if (!frame_.empty() && mode_ != Mode::Dropped) {
        // Rounded up so that an Advance at this millisecond really reaches the deadline: 25001 us
        // becomes 26 ms.
        const std::int64_t deadline = (FrameDeadlineUs() + 999) / 1000;
        next = next ? std::min(*next, deadline) : deadline;
    }
    return next;
}

std::span<const std::uint8_t> BoardEmulator::Page(std::size_t k) const {
    if ((k + 1) * PageBytes() > flash_.size())
        return {};
    return std::span(flash_).subspan(k * PageBytes(), PageBytes());
}
