// The real serial code against the real emulator program, across a pseudo-terminal.
#include "Bridge.h"
#include "Protocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// tarnwick-board running as a child process, serving a pseudo-terminal.
class BoardProgram {
public:
    // Starts the program and returns once it has named its terminal. Failure shows only as an
    // empty Path(), so a test checks that first. The caller's options follow the dump and log
    // options.
    explicit BoardProgram(std::vector<std::string> options) {
        dir_ = fs::temp_directory_path() /
               ("tarnwick-board-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(dir_);
        std::vector<std::string> args = {BOARD_PROGRAM, "--dump", DumpPath(), "--log", LogPath()};
        args.insert(args.end(), options.begin(), options.end());

        // If the pipe fails, pid_ stays -1, and Stop and Wait then have no process to act on.
        int out[2];
        if (::pipe(out) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::close(out[0]);
            ::close(out[1]);
            // These pointers lead into the strings of args, which must stay unchanged until execv;
            // the list has to end in a null pointer.
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its own copy of the write end, so a child that dies early ends the
        // read at once instead of using up the timeout.
        stdout_ = out[0];
        // The first line is the terminal's path, alone.
        char c;
        while (true) {
            pollfd pfd{stdout_, POLLIN, 0};
            // The 5 seconds apply to each byte, not to the whole line. A timeout, an error or the
            // end of the output leaves the loop with whatever came so far.
            if (::poll(&pfd, 1, 5000) <= 0 || ::read(stdout_, &c, 1) != 1 || c == '\n')
                break;
            path_ += c;
        }
    }
    // The process is stopped and reaped before its folder is removed, as its dump and transcript
    // are in there.
    ~BoardProgram() {
        Stop();
        if (stdout_ >= 0)
            ::close(stdout_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // SIGTERM, then the exit status (or -1).
    int Stop() {
        // Once the process is reaped pid_ is -1, and kill with -1 would signal every process the
        // user may signal. The guard also lets the destructor call Stop after a test has done so.
        if (pid_ <= 0)
            return exitStatus_;
        ::kill(pid_, SIGTERM);
        return Wait();
    }
    // Blocks without a time limit until the process ends. Later calls return the remembered
    // status, which stays -1 if a signal killed the process.
    int Wait() {
        if (pid_ <= 0)
            return exitStatus_;
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status))
            exitStatus_ = WEXITSTATUS(status);
        pid_ = -1;
        return exitStatus_;
    }
    const std::string &Path() const { return path_; }
    std::string DumpPath() const { return (dir_ / "flash.bin").string(); }
    std::string LogPath() const { return (dir_ / "transcript.txt").string(); }
    Bytes Dump() const {
        std::ifstream in(DumpPath(), std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    std::string Log() const {
        std::ifstream in(LogPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    // Sets apart the folders of several boards in one test process; the process id in the name
    // sets apart test processes running at once.
    static inline int counter_ = 0;
    fs::path dir_;
    pid_t pid_ = -1;
    int stdout_ = -1;
    std::string path_;
    int exitStatus_ = -1;
};

// Waits (bounded) until count bytes came through SI_Read, which itself never waits.
Bytes ReadAnswer(SI_HANDLE handle, std::size_t count) {
    Bytes got;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < count && std::chrono::steady_clock::now() < giveUp) {
        std::uint8_t buffer[300] = {};
        DWORD n = 0;
        if (SI_Read(handle, buffer, sizeof buffer, &n) != SI_SUCCESS)
            break;
        // Takes all that came, so the result can be longer than count; comparing it whole then
        // also catches surplus bytes.
        got.insert(got.end(), buffer, buffer + n);
        if (n == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

// Steps of 3 modulo 256 give 64 different bytes, so data shifted or swapped within a page does not
// compare equal.
Bytes PageData(std::uint8_t seed) {
    Bytes data(64);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(seed + 3 * i);
    return data;
}

class BoardOverPty : public ::testing::Test {
protected:
    // Also runs after a failed assertion. A test that closes the handle itself sets it to null, so
    // that it is not closed a second time here.
    void TearDown() override {
        if (handle_)
            SI_Close(handle_);
        SerialBridge().SetNamedPort("");
    }

    // What the window does before each command: close, reopen, configure.
    void Connect(const std::string &path) {
        if (handle_)
            SI_Close(handle_);
        // Cleared before the assertions below, since one that fails leaves this function early and
        // TearDown would close the old handle again. Such a failure ends only Connect, not the
        // test that called it.
        handle_ = nullptr;
        SerialBridge().SetNamedPort(path);
        DWORD count = 0;
        ASSERT_EQ(SI_GetNumDevices(&count), SI_SUCCESS);
        ASSERT_EQ(count, 1u);
        char product[SI_MAX_DEVICE_STRLEN];
        EXPECT_EQ(SI_GetProductString(0, product, SI_RETURN_DESCRIPTION), SI_SUCCESS);
        ASSERT_EQ(SI_Open(0, &handle_), SI_SUCCESS) << CurrentBridgeBackend().LastOpenError();
        EXPECT_EQ(SI_SetLineControl(handle_, 0x0811), SI_SUCCESS);
        EXPECT_EQ(SI_SetBaudRate(handle_, 460800), SI_SUCCESS);
    }
    DWORD Send(const Bytes &bytes) {
        DWORD written = 0;
        EXPECT_EQ(SI_Write(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written), SI_SUCCESS);
        return written;
    }
    Bytes Frame(std::uint16_t page, const Bytes &data) {
        // Sized for pages of 32 words, which are the 64 bytes PageData makes.
        Bytes frame(PageFrameLength(32));
        BuildPageFrame(cmdPageRaw, page, data, frame);
        return frame;
    }

    SI_HANDLE handle_ = nullptr;
};

TEST_F(BoardOverPty, LinkTestAndOnePageEndInTheDump) {
    BoardProgram board({});
    ASSERT_FALSE(board.Path().empty()) << "no terminal path on the first line";

    Connect(board.Path());
    EXPECT_EQ(Send({cmdLinkTest}), 1u);
    EXPECT_EQ(TestAnswerVerdict(ReadAnswer(handle_, TestAnswerLength)), ConnectionOkText);

    // Reopened before the next command, as the window does.
    Connect(board.Path());
    const Bytes data = PageData(0x21);
    const Bytes frame = Frame(2, data);
    EXPECT_EQ(Send(frame), frame.size());
    EXPECT_EQ(ReadAnswer(handle_, 1), Bytes{ansPageOk});

    Connect(board.Path());
    EXPECT_EQ(Send({cmdLinkTest}), 1u);
    EXPECT_EQ(TestAnswerVerdict(ReadAnswer(handle_, TestAnswerLength)), ConnectionOkText);
    EXPECT_EQ(Send({cmdStartApp}), 1u);
    EXPECT_EQ(SI_Close(handle_), SI_SUCCESS);
    handle_ = nullptr;

    // The dump is read only after Stop has waited for the exit, when the process can no longer be
    // writing it.
    EXPECT_EQ(board.Stop(), 0);
    const Bytes flash = board.Dump();
    ASSERT_EQ(flash.size(), 8u * 1024);
    // Page 2 of 64 bytes covers offsets 128 to 191; all the rest must still read as erased, 0xFF.
    EXPECT_EQ(Bytes(flash.begin() + 128, flash.begin() + 192), data);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 128), Bytes(128, 0xFF));
    EXPECT_EQ(Bytes(flash.begin() + 192, flash.end()), Bytes(flash.size() - 192, 0xFF));

    const std::string log = board.Log();
    EXPECT_NE(log.find(" RX B7\n"), std::string::npos) << log;
    // 0x20 is the 32 words of a page and 08 the flash size in KiB. The last byte is the sum of the
    // others: B7 + 00 + 20 + 08 = DF.
    EXPECT_NE(log.find(" TX B7 00 20 08 DF\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" TX AA\n"), std::string::npos) << log;
}

TEST_F(BoardOverPty, FaultOptionsReachTheWire) {
    // Pages of 16 words are 32 bytes, so 1 KiB of flash holds pages 0 to 31.
    BoardProgram board({"--test-answer", "B7 00 00", "--page-answer", "1=E2", "--page-answer", "2=none",
                        "--page-words", "16", "--flash-kb", "1"});
    ASSERT_FALSE(board.Path().empty());
    Connect(board.Path());
    Send({cmdLinkTest});
    // Asks for just the three bytes that come; waiting for five would last until ReadAnswer gives
    // up.
    EXPECT_EQ(TestAnswerVerdict(ReadAnswer(handle_, 3)), "MC's answer contains 3 bytes, not 5");

    Bytes frame(PageFrameLength(16));
    BuildPageFrame(cmdPageHex, 1, Bytes(32, 0x44), frame);
    Send(frame);
    EXPECT_EQ(ReadAnswer(handle_, 1), Bytes{ansChecksumError});
    BuildPageFrame(cmdPageHex, 2, Bytes(32, 0x55), frame);
    Send(frame);
    // Page 32 would start at 32 * 32 = 1024, the first offset outside the flash. Its error answer
    // also marks the end of page 2's silence: a byte sent for page 2 would arrive ahead of it and
    // fail the comparison.
    BuildPageFrame(cmdPageHex, 32, Bytes(32, 0x66), frame); // one past the 1 KiB flash
    Send(frame);
    EXPECT_EQ(ReadAnswer(handle_, 1), Bytes{ansWriteError}) << "page 2 got no answer of its own";

    EXPECT_EQ(board.Stop(), 0);
    const Bytes flash = board.Dump();
    ASSERT_EQ(flash.size(), 1024u);
    // Pages 1 and 2 lie at offsets 32 to 63 and 64 to 95. Both hold their data, though one was
    // answered with an error and the other not at all.
    EXPECT_EQ(Bytes(flash.begin() + 32, flash.begin() + 64), Bytes(32, 0x44))
        << "given answers change no page";
    EXPECT_EQ(Bytes(flash.begin() + 64, flash.begin() + 96), Bytes(32, 0x55));
}

TEST_F(BoardOverPty, DroppedConnectionEndsTheProgramAndFailsTheLink) {
    BoardProgram board({"--drop-at-page", "1"});
    ASSERT_FALSE(board.Path().empty());
    Connect(board.Path());
    Send(Frame(0, PageData(1)));
    EXPECT_EQ(ReadAnswer(handle_, 1), Bytes{ansPageOk});
    Send(Frame(1, PageData(2)));
    // Wait sends no signal, so status 0 here can come only from the program's own exit. The
    // destructor's Stop then finds nothing left to end.
    EXPECT_EQ(board.Wait(), 0) << "the program ends by itself";

    std::uint8_t buffer[300];
    DWORD n = 0;
    // The process has been reaped, so the terminal's other end is closed; the read must report
    // that as an error, not as a quiet line with no bytes.
    EXPECT_EQ(SI_Read(handle_, buffer, sizeof buffer, &n), SI_READ_ERROR);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(SI_Close(handle_), SI_SUCCESS);
    handle_ = nullptr;

    const Bytes flash = board.Dump();
    ASSERT_EQ(flash.size(), 8u * 1024);
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 64), PageData(1));
    // The connection dropped at page 1 before that page was written, so its 64 bytes are still
    // erased, while page 0, already answered, is kept.
    EXPECT_EQ(Bytes(flash.begin() + 64, flash.begin() + 128), Bytes(64, 0xFF));
    EXPECT_NE(board.Log().find("connection dropped"), std::string::npos);
}

} // namespace
