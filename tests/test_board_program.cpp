// tarnwick-board's own options as a program: several boards in one process, unplugging and plugging
// a board through the control pipe, and the real board's timing, all through the real serial code.
#include "Bridge.h"
#include "Protocol.h"
#include "support/CliRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <regex>

using namespace e2e;

namespace {

// tarnwick-board with its dumps, transcript and outputs in a scratch folder; `count` terminal paths
// are awaited on standard output.
class Boards {
public:
    Boards(const ScratchDir &dir, std::size_t count, std::vector<std::string> flags) : dir_(dir.Path()) {
        std::vector<std::string> args = {BOARD_PROGRAM, "--dump", (dir_ / "flash.bin").string(), "--log",
                                         (dir_ / "board.log").string()};
        args.insert(args.end(), flags.begin(), flags.end());
        child_.emplace(args, dir_, dir_ / "board.out", dir_ / "board.err");
        if (WaitForText(dir_ / "board.out", "\n", 10s, count))
            paths_ = Lines(ReadText(dir_ / "board.out"));
    }
    const std::vector<std::string> &Paths() const { return paths_; }
    std::optional<int> Stop() {
        child_->Signal(SIGTERM);
        return child_->Wait(10s);
    }
    std::string Log() const { return ReadText(dir_ / "board.log"); }
    std::string Err() const { return ReadText(dir_ / "board.err"); }
    Bytes Dump(const std::string &name) const { return ReadBytes(dir_ / name); }

private:
    fs::path dir_;
    std::optional<Child> child_;
    std::vector<std::string> paths_;
};

// One terminal as the program opens it: by name, 460800 baud, 8 data bits, odd parity, 2 stop bits.
class Port {
public:
    explicit Port(const std::string &path) {
        SerialBridge().SetNamedPort(path);
        DWORD count = 0;
        if (SI_GetNumDevices(&count) != SI_SUCCESS || count != 1 || SI_Open(0, &handle_) != SI_SUCCESS) {
            handle_ = nullptr;
            return;
        }
        SI_SetLineControl(handle_, 0x0811);
        SI_SetBaudRate(handle_, 460800);
    }
    ~Port() {
        if (handle_)
            SI_Close(handle_);
        SerialBridge().SetNamedPort("");
    }
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    bool IsOpen() const { return handle_ != nullptr; }
    SI_STATUS Send(const Bytes &bytes) {
        DWORD written = 0;
        return SI_Write(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written);
    }
    // Waits (bounded) until count bytes came; fewer if the line failed or stayed silent.
    Bytes Answer(std::size_t count) {
        Bytes got;
        const auto giveUp = Clock::now() + 3s;
        while (got.size() < count && Clock::now() < giveUp) {
            std::uint8_t buffer[300] = {};
            DWORD n = 0;
            if (SI_Read(handle_, buffer, sizeof buffer, &n) != SI_SUCCESS)
                break;
            got.insert(got.end(), buffer, buffer + n);
            if (n == 0)
                std::this_thread::sleep_for(5ms);
        }
        return got;
    }
    SI_STATUS ReadOnce() {
        std::uint8_t buffer[300];
        DWORD n = 0;
        return SI_Read(handle_, buffer, sizeof buffer, &n);
    }

private:
    SI_HANDLE handle_ = nullptr;
};

Bytes PageData(std::size_t bytes, std::uint8_t seed) {
    Bytes data(bytes);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(seed + 5 * i);
    return data;
}

Bytes Frame(std::uint16_t page, const Bytes &data) {
    Bytes frame(data.size() + 5);
    BuildPageFrame(cmdPageRaw, page, data, frame);
    return frame;
}

std::string LinkTestVerdict(const std::string &path) {
    Port port(path);
    if (!port.IsOpen())
        return "cannot open " + path;
    port.Send({cmdLinkTest});
    return TestAnswerVerdict(port.Answer(TestAnswerLength));
}

// Waits (bounded) until the link exists or is gone.
bool WaitForLink(const fs::path &link, bool present) {
    const auto end = Clock::now() + 5s;
    while (fs::is_symlink(fs::symlink_status(link)) != present) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void Control(const fs::path &fifo, const std::string &line) {
    std::FILE *f = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
}

TEST(BoardProgram, SeveralBoardsEachWithItsOwnFaults) {
    ScratchDir dir("boards");
    // --flash-kb before any --board is every board's; the rest is one board's own.
    Boards boards(dir, 3,
                  {"--boards", "3", "--flash-kb", "2", "--board", "1", "--test-answer", "B7 00 00", "--board",
                   "2", "--page-words", "16", "--page-answer", "0=E2"});
    ASSERT_EQ(boards.Paths().size(), 3u) << boards.Err();
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(boards.Paths()[k].rfind("/dev/pts/", 0), 0u) << boards.Paths()[k];
        for (std::size_t j = 0; j < k; ++j)
            EXPECT_NE(boards.Paths()[k], boards.Paths()[j]);
    }

    {
        Port port(boards.Paths()[0]);
        ASSERT_TRUE(port.IsOpen());
        port.Send({cmdLinkTest});
        EXPECT_EQ(port.Answer(5), (Bytes{0xB7, 0x00, 32, 2, 0xD9}));
        port.Send(Frame(1, PageData(64, 0x31)));
        EXPECT_EQ(port.Answer(1), Bytes{ansPageOk});
    }
    {
        Port port(boards.Paths()[1]);
        port.Send({cmdLinkTest});
        EXPECT_EQ(port.Answer(3), (Bytes{0xB7, 0x00, 0x00}));
    }
    {
        Port port(boards.Paths()[2]);
        port.Send({cmdLinkTest});
        EXPECT_EQ(port.Answer(5), (Bytes{0xB7, 0x00, 16, 2, 0xC9}));
        port.Send(Frame(0, PageData(32, 0x52)));
        EXPECT_EQ(port.Answer(1), Bytes{ansChecksumError}) << "the given answer";
    }

    EXPECT_EQ(boards.Stop(), 0);
    EXPECT_FALSE(fs::exists(dir / "flash.bin"));
    Bytes first = Bytes(2048, 0xFF);
    std::copy_n(PageData(64, 0x31).begin(), 64, first.begin() + 64);
    EXPECT_EQ(boards.Dump("flash-0.bin"), first);
    EXPECT_EQ(boards.Dump("flash-1.bin"), Bytes(2048, 0xFF));
    Bytes third = Bytes(2048, 0xFF);
    std::copy_n(PageData(32, 0x52).begin(), 32, third.begin());
    EXPECT_EQ(boards.Dump("flash-2.bin"), third) << "a good page is written whatever the answer";

    const std::string log = boards.Log();
    for (const std::string &line : Lines(log))
        EXPECT_TRUE(line.size() > 2 && line[0] >= '0' && line[0] <= '2' && line[1] == ':') << line;
    EXPECT_NE(log.find(" TX B7 00 00\n"), std::string::npos) << log;
    // The time of a "serving" line is whenever that board's pty came up: a busy machine may make it 0.001.
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)2: +0\\.[0-9]{3} -- serving " + boards.Paths()[2] + "\n")))
        << log;
}

TEST(BoardProgram, OneBoardNamedByItselfKeepsTheSingleBoardOutputs) {
    ScratchDir dir("one-board");
    Boards boards(dir, 1, {"--boards", "1", "--board", "0", "--test-answer", "B7 00 00"});
    ASSERT_EQ(boards.Paths().size(), 1u);
    {
        Port port(boards.Paths()[0]);
        port.Send({cmdLinkTest});
        EXPECT_EQ(port.Answer(3), (Bytes{0xB7, 0x00, 0x00})) << "board 0's own answer";
    }
    EXPECT_EQ(boards.Stop(), 0);
    EXPECT_EQ(boards.Dump("flash.bin").size(), 8192u);
    EXPECT_TRUE(std::regex_search(boards.Log(), std::regex("^ +0\\.[0-9]{3} -- serving /dev/pts/[0-9]+\n")))
        << boards.Log();
}

TEST(BoardProgram, CommandLinesThatCannotBeMeantAreRefused) {
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {{"--boards", "2", "--board", "2", "--delay", "5"},
         "--board 2: boards are counted from 0 and there are 2"},
        {{"--board", "1", "--delay", "5"}, "--board 1: boards are counted from 0 and there are 1"},
        {{"--boards", "2", "--board", "0", "--log", "x.log"}, "--log applies to every board"},
        {{"--board", "0", "--boards", "2"}, "--boards applies to every board"},
        {{"--boards", "0"}, "--boards: not a number from 1"},
        {{"--char-bits", "6"}, "--char-bits: not a number from 7 to 13"},
        {{"--page-ms", "nine"}, "--page-ms: not a time"},
        {{"--baud", "0"}, "--baud: not a number"},
        // Answers at once have no wire or page time to set.
        {{"--instant", "--page-ms", "5"}, "--instant and --page-ms contradict each other"},
        {{"--baud", "9600", "--instant"}, "--instant and --baud contradict each other"},
        {{"--board", "0", "--instant", "--real-timing"}, "--instant and --real-timing contradict each other"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        ScratchDir dir("bad-args");
        std::vector<std::string> args = {BOARD_PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child(args, dir.Path(), dir / "out", dir / "err");
        EXPECT_EQ(child.Wait(10s), 1);
        EXPECT_EQ(ReadText(dir / "out"), "") << "no terminal offered";
        EXPECT_NE(ReadText(dir / "err").find(c.says), std::string::npos) << ReadText(dir / "err");
    }
}

// The watch tests' way of pulling a cable: the board's link goes, a client's port fails, and plugging it
// in gives a fresh terminal behind the same link, the flash kept and the board in its bootloader.
TEST(BoardProgram, UnplugAndPlugThroughTheControlPipe) {
    ScratchDir dir("unplug");
    const fs::path links = dir / "links", fifo = dir / "control";
    Boards boards(dir, 2, {"--boards", "2", "--links", links.string(), "--control", fifo.string()});
    ASSERT_EQ(boards.Paths().size(), 2u) << boards.Err();
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "made by the program";
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_EQ(fs::read_symlink(links / ("board" + std::to_string(k))), boards.Paths()[k]);
    const fs::path link = links / "board1";

    {
        Port port(link.string());
        ASSERT_TRUE(port.IsOpen());
        port.Send(Frame(0, PageData(64, 0x70)));
        EXPECT_EQ(port.Answer(1), Bytes{ansPageOk});
        const Bytes frame = Frame(1, PageData(64, 0x71));
        port.Send(Bytes(frame.begin(), frame.begin() + 30)); // a frame under way

        Control(fifo, "unplug 1");
        ASSERT_TRUE(WaitForLink(link, false));
        EXPECT_EQ(port.ReadOnce(), SI_READ_ERROR);
        EXPECT_NE(port.Send({cmdLinkTest}), SI_SUCCESS);
    }
    EXPECT_EQ(LinkTestVerdict((links / "board0").string()), ConnectionOkText)
        << "the other board is not touched";

    Control(fifo, "plug 1");
    ASSERT_TRUE(WaitForLink(link, true));
    EXPECT_EQ(LinkTestVerdict(link.string()), ConnectionOkText) << "the half frame was forgotten";

    // A board left in its application starts in its bootloader when plugged in again.
    {
        Port port(link.string());
        port.Send({cmdStartApp});
    }
    Control(fifo, "unplug 1");
    ASSERT_TRUE(WaitForLink(link, false));
    Control(fifo, "plug 1");
    ASSERT_TRUE(WaitForLink(link, true));
    EXPECT_EQ(LinkTestVerdict(link.string()), ConnectionOkText);

    EXPECT_EQ(boards.Stop(), 0);
    Bytes kept(8192, 0xFF);
    std::copy_n(PageData(64, 0x70).begin(), 64, kept.begin());
    EXPECT_EQ(boards.Dump("flash-1.bin"), kept) << "the flash outlives the unplugging";
    const std::string log = boards.Log();
    EXPECT_EQ(Count(log, " -- unplugged\n"), 2u) << log;
    EXPECT_EQ(Count(log, " -- plugged in: serving /dev/pts/"), 2u) << log;
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "no link outlives the program";
    EXPECT_FALSE(fs::exists(fifo)) << "the pipe it made is gone";
}

// The order of the board's events in its own transcript: the answer leaves no sooner than the wire and the
// page allow, and not long after. Only the board's clock is read, never the test's.
TEST(BoardProgram, RealTimingShowsInTheTranscript) {
    struct Case {
        std::vector<std::string> flags;
        Bytes command;
        std::size_t answerLength;
        std::int64_t firstMs, lastMs; // after the command arrived, as the wire and page time say
    };
    const Case cases[] = {
        // 1.797 ms for the frame, 9 ms for the page, 0.026 ms for the answer: the default pace, and the
        // same named.
        {{}, Frame(0, PageData(64, 1)), 1, 11, 11},
        {{"--real-timing"}, Frame(0, PageData(64, 1)), 1, 11, 11},
        // 71.875 + 300 + 1.042 ms.
        {{"--page-ms", "300", "--baud", "9600", "--char-bits", "10"}, Frame(0, PageData(64, 1)), 1, 373, 373},
        // The answer's five bytes cross from 2.08 to 6.25 ms.
        {{"--baud", "9600", "--char-bits", "10"}, {cmdLinkTest}, 5, 3, 7},
    };
    const std::int64_t slack = 250; // a loaded machine may wake the board late, never early
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags.empty() ? "the default pace" : c.flags[0]);
        ScratchDir dir("real-timing");
        Boards boards(dir, 1, c.flags);
        ASSERT_EQ(boards.Paths().size(), 1u) << boards.Err();
        {
            Port port(boards.Paths()[0]);
            ASSERT_TRUE(port.IsOpen());
            port.Send(c.command);
            EXPECT_EQ(port.Answer(c.answerLength).size(), c.answerLength);
        }
        EXPECT_EQ(boards.Stop(), 0);

        // "    0.123 RX B9 00 ..." -> 123
        std::vector<std::int64_t> rx, tx;
        for (const std::string &line : Lines(boards.Log())) {
            long long s = 0, ms = 0;
            char what[3] = {};
            if (std::sscanf(line.c_str(), "%lld.%lld %2s", &s, &ms, what) != 3)
                continue;
            if (std::string(what) == "RX")
                rx.push_back(s * 1000 + ms);
            else if (std::string(what) == "TX")
                tx.push_back(s * 1000 + ms);
        }
        ASSERT_FALSE(rx.empty());
        ASSERT_FALSE(tx.empty()) << boards.Log();
        EXPECT_GE(tx.front() - rx.front(), c.firstMs) << boards.Log();
        EXPECT_GE(tx.back() - rx.front(), c.lastMs) << boards.Log();
        EXPECT_LE(tx.back() - rx.back(), c.lastMs + slack) << boards.Log();
    }
}

} // namespace
