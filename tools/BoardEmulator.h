// The board's side of the bootloader protocol, without any I/O: it is fed the bytes that reach the
// board, each time with the current time in milliseconds, and hands back the answer bytes, each with
// the time it becomes visible to the host. The same object serves the in-process bridge of the tests
// and the pseudo-terminal program.
//
// Answers (all times from the moment the byte that completes the command arrives):
//   0xB7  link test        B7 00 pp kk ss   pp = page words, kk = flash KiB, ss = sum of the four
//   0xBB  start bootloader BB               (one byte; also wakes the board from its application)
//   0xB8, 0xB9 page frame  AA   written into the flash
//                          E2   checksum does not match (nothing written)
//                          EE   page lies outside the flash (nothing written)
//                          E4   frame short: no byte for interByteTimeoutMs (20 ms) since the last one;
//                               answered that long after the last byte
//   0xBA  start application  no answer; the board then runs its application, which ignores
//                            everything but 0xBB
//   anything else while idle is ignored.
// Every answer leaves answerLatencyMs (1 ms) after its command, plus any delay fault, and never
// before the previous answer has left.
//
// With realTiming the board keeps the real one's pace instead: every byte takes its character time
// on the wire both ways (a write handed over at once still arrives a byte at a time, so a command is
// complete only when its last byte has crossed), a page that is written answers after pageTimeUs,
// and each answer byte becomes visible once it has crossed back. No answerLatencyMs is added: the
// bootloader itself answers within microseconds. Times are kept in microseconds inside and rounded
// up to the millisecond at the host's side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <vector>

// Faults, each usable alone. Page numbers are those carried in the frame, counted from 0.
struct BoardFaults {
    // Answer to 0xB7 instead of the good one; may be any length, empty for no answer.
    std::optional<std::vector<std::uint8_t>> testAnswer;
    // Answer to 0xBB instead of the echo; may be any length, empty for no answer.
    std::optional<std::vector<std::uint8_t>> bootAnswer;
    // Answer to the complete frame of page k instead of the board's own; empty for no answer.
    // The page is still checked and written as usual: only the answer changes.
    std::map<std::uint16_t, std::vector<std::uint8_t>> pageAnswers;
    // Every answer leaves this many milliseconds later.
    int delayMs = 0;
    // Answer bytes leave one at a time, byteGapMs apart, instead of together.
    bool byteByByte = false;
    int byteGapMs = 1;
    // A byte nobody asked for (noise on the line, a board that says more), visible afterMs after the
    // answer to page k has left; it takes no turn on the wire and delays no answer.
    struct Stray {
        int afterMs = 0;
        std::uint8_t value = 0xAA;
    };
    std::map<std::uint16_t, Stray> strayAfterPage;
    // The connection is lost when the complete frame of this page arrives: no answer, nothing
    // written, and nothing more is heard or said (until the board is plugged in again).
    std::optional<std::uint16_t> dropAtPage;
};

struct BoardConfig {
    int pageWords = 32;                // P: a page holds 2P bytes
    std::size_t flashBytes = 8 * 1024; // the device row's flash size
    int interByteTimeoutMs = 20;       // a frame with a longer gap between bytes is short (E4)
    int answerLatencyMs = 1;
    // The real board's timing. Off here, so that the tests on the virtual clock keep the fixed latency
    // above; tarnwick-board turns it on unless told --instant.
    bool realTiming = false;
    long baudRate = 460800;
    int charBits = 12;     // 1 start, 8 data, 1 parity, 2 stop: the line the program sets (8, odd, 2)
    int pageTimeUs = 9000; // page erase and page write take up to 4.5 ms each (ATmega8 data sheet)
    BoardFaults faults;
};

class BoardEmulator {
public:
    struct TimedByte {
        std::int64_t atMs;
        std::uint8_t value;
    };
    enum class Mode { Bootloader, Application, Dropped };

    explicit BoardEmulator(BoardConfig config = {});

    // Bytes that reached the board at nowMs (times never go backwards).
    void Receive(std::span<const std::uint8_t> bytes, std::int64_t nowMs);
    // Lets the board notice that time passed (the end of a short frame).
    void Advance(std::int64_t nowMs);

    // The cable is pulled: the frame being collected and the answers on their way are lost, and
    // nothing more is heard or said. Plug powers the board up again, in its bootloader; the flash
    // and the faults are kept.
    void Unplug();
    void Plug();
    // Another board, never written, is put in its place: its flash erased, its faults kept.
    void Erase() {
        flash_.assign(flash_.size(), 0xFF);
        pagesWritten_ = 0;
    }

    // Answer bytes visible at nowMs, in order, at most max of them; they are taken out.
    // How many answer bytes are visible at nowMs, without taking them.
    std::size_t CountDue(std::int64_t nowMs);
    std::vector<TimedByte> TakeDue(std::int64_t nowMs,
                                   std::size_t max = std::numeric_limits<std::size_t>::max());
    // Drops answer bytes already visible at nowMs (a reopened port starts empty); bytes still on
    // their way are kept.
    void DiscardBefore(std::int64_t nowMs);
    // When something will next happen by itself: an answer byte due or a frame timing out.
    std::optional<std::int64_t> NextEventMs() const;
    bool HasPendingOutput() const { return !out_.empty(); }

    Mode CurrentMode() const { return mode_; }
    bool Dropped() const { return mode_ == Mode::Dropped; }
    const std::vector<std::uint8_t> &Flash() const { return flash_; }
    // The 2P bytes of page k as the flash now holds them (empty if outside).
    std::span<const std::uint8_t> Page(std::size_t k) const;
    std::size_t PagesWritten() const { return pagesWritten_; }

    const BoardConfig &Config() const { return config_; }
    // Faults may be changed between exchanges.
    BoardFaults &Faults() { return config_.faults; }

private:
    // Times below are in microseconds.
    void AdvanceTo(std::int64_t nowUs);
    void Byte(std::uint8_t b, std::int64_t atUs);
    void FrameComplete(std::int64_t atUs);
    // Queues an answer that the board starts to send at readyUs.
    void Answer(std::vector<std::uint8_t> bytes, std::int64_t readyUs);
    // Puts a byte in the answers on their way, in time order.
    void Queue(TimedByte byte);
    // How long n characters take on the wire (0 without realTiming).
    std::int64_t WireUs(std::size_t n) const;
    std::int64_t FrameDeadlineUs() const {
        return lastByteUs_ + std::int64_t(config_.interByteTimeoutMs) * 1000;
    }
    std::size_t PageBytes() const { return 2 * static_cast<std::size_t>(config_.pageWords); }
    std::size_t FrameLength() const { return PageBytes() + 5; }

    BoardConfig config_;
    std::vector<std::uint8_t> flash_;
    Mode mode_ = Mode::Bootloader;
    std::vector<std::uint8_t> frame_; // frame being collected; empty when idle
    std::int64_t lastByteUs_ = 0;
    std::deque<TimedByte> out_;
    std::size_t pagesWritten_ = 0;
    // The wire in each direction: when its last byte has crossed. Outgoing bytes that follow each other
    // without a pause form a run, timed from its start so that character times do not add up rounding.
    std::int64_t inFreeUs_ = 0;
    std::int64_t lastLeaveUs_ = 0; // when the last queued answer byte was sent
    std::int64_t outFreeUs_ = 0;
    std::int64_t runStartUs_ = 0;
    std::size_t runLength_ = 0;
};
