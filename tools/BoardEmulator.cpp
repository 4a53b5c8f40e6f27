#include "BoardEmulator.h"

#include "Protocol.h"

#include <algorithm>

BoardEmulator::BoardEmulator(BoardConfig config)
    : config_(std::move(config)), flash_(config_.flashBytes, 0xFF) {
    if (config_.pageWords < 1)
        config_.pageWords = 1;
}

void BoardEmulator::Receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs) {
    Advance(nowMs);
    for (std::uint8_t b : bytes) {
        if (mode_ == Mode::Dropped)
            return;
        Byte(b, nowMs);
    }
}

void BoardEmulator::Advance(std::int64_t nowMs) {
    if (frame_.empty() || mode_ == Mode::Dropped)
        return;
    const std::int64_t deadline = lastByteMs_ + config_.interByteTimeoutMs;
    if (nowMs >= deadline) {
        frame_.clear();
        Answer({ansLengthError}, deadline);
    }
}

void BoardEmulator::Byte(std::uint8_t b, std::int64_t nowMs) {
    if (!frame_.empty()) {
        frame_.push_back(b);
        lastByteMs_ = nowMs;
        if (frame_.size() == FrameLength())
            FrameComplete(nowMs);
        return;
    }
    if (mode_ == Mode::Application) {
        // The application knows only the way back into the bootloader.
        if (b == cmdStartBoot) {
            mode_ = Mode::Bootloader;
            Answer(config_.faults.bootAnswer.value_or(std::vector<std::uint8_t>{cmdStartBoot}), nowMs);
        }
        return;
    }
    switch (b) {
    case cmdLinkTest:
        if (config_.faults.testAnswer) {
            Answer(*config_.faults.testAnswer, nowMs);
        } else {
            std::vector<std::uint8_t> answer{cmdLinkTest, 0x00, static_cast<std::uint8_t>(config_.pageWords),
                                             static_cast<std::uint8_t>(config_.flashBytes / 1024), 0};
            answer[4] = static_cast<std::uint8_t>(answer[0] + answer[1] + answer[2] + answer[3]);
            Answer(std::move(answer), nowMs);
        }
        break;
    case cmdStartBoot:
        Answer(config_.faults.bootAnswer.value_or(std::vector<std::uint8_t>{cmdStartBoot}), nowMs);
        break;
    case cmdStartApp:
        mode_ = Mode::Application;
        break;
    case cmdPageHex:
    case cmdPageRaw:
        frame_.push_back(b);
        lastByteMs_ = nowMs;
        break;
    default:
        break;
    }
}

void BoardEmulator::FrameComplete(std::int64_t nowMs) {
    std::vector<std::uint8_t> frame;
    frame.swap(frame_);
    const std::size_t dataEnd = 3 + PageBytes();
    const auto page = static_cast<std::uint16_t>(frame[1] << 8 | frame[2]);
    if (config_.faults.dropAtPage && *config_.faults.dropAtPage == page) {
        mode_ = Mode::Dropped;
        out_.clear();
        return;
    }

    const auto sent = static_cast<std::uint16_t>(frame[dataEnd] << 8 | frame[dataEnd + 1]);
    std::uint8_t verdict = ansPageOk;
    if (FrameChecksum(std::span(frame).first(dataEnd)) != sent) {
        verdict = ansChecksumError;
    } else if ((page + 1u) * PageBytes() > flash_.size()) {
        verdict = ansWriteError;
    } else {
        std::copy(frame.begin() + 3, frame.begin() + dataEnd, flash_.begin() + page * PageBytes());
        ++pagesWritten_;
    }

    const auto given = config_.faults.pageAnswers.find(page);
    if (given != config_.faults.pageAnswers.end())
        Answer(given->second, nowMs);
    else
        Answer({verdict}, nowMs);
}

void BoardEmulator::Answer(std::vector<std::uint8_t> bytes, std::int64_t nowMs) {
    const int gap = config_.faults.byteByByte ? std::max(config_.faults.byteGapMs, 1) : 0;
    std::int64_t at = nowMs + config_.answerLatencyMs + config_.faults.delayMs;
    if (!out_.empty())
        at = std::max(at, out_.back().atMs + gap);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0)
            at += gap;
        out_.push_back({at, bytes[i]});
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
        const std::int64_t deadline = lastByteMs_ + config_.interByteTimeoutMs;
        next = next ? std::min(*next, deadline) : deadline;
    }
    return next;
}

std::span<const std::uint8_t> BoardEmulator::Page(std::size_t k) const {
    if ((k + 1) * PageBytes() > flash_.size())
        return {};
    return std::span(flash_).subspan(k * PageBytes(), PageBytes());
}
