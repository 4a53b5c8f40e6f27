// tarnwick-cli as a script or an operator at a terminal meets it: the real program against the
// emulated board on a pseudo-terminal, in a folder of its own.
#include "support/CliRun.h"

#include "Bridge.h"
#include "IniFile.h"
#include "Sha256.h"
#include "TextEncoding.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <thread>

using namespace e2e;

namespace {

const auto Bound = 30s;

const char *const Stage4Failure =
    "Загрузчик микроконтроллера не отвечает, программа будет закрыта. Отключить акселерометр, запустить "
    "приложение и выполнять предлагаемые приложением инструкции.";

std::string MarksUpTo(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(Marks[i]) + "\n";
    return text;
}

int Counter(const fs::path &dir) {
    IniFile ini((dir / "Tarnwick.ini").string());
    return ini.Load() ? ini.ReadInteger("Counter", "Cnt", -1) : -1;
}

} // namespace

TEST(CliTest, GoodUpdateWritesTheWholeImageAndCountsIt) {
    struct Case {
        const char *file;
        Bytes image;
        bool hex;
        const char *firstFrame; // as the board's transcript shows it
    };
    const std::vector<Case> cases = {
        {"update.blc", Firmware(3000, 1), false, "RX B9 00 00 "},
        {"update.hex", Firmware(1000, 2), true, "RX B8 00 00 "},
    };
    struct Outcome {
        CliResult run;
        Bytes dump;
        std::string log;
        std::string port;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>("cli-good"));
        threads.emplace_back([&, i] {
            const ScratchDir &dir = *dirs[i];
            const fs::path file = dir / cases[i].file;
            if (cases[i].hex)
                WriteText(file, MakeHex(cases[i].image));
            else
                WriteBytes(file, cases[i].image);
            Board board(dir.Path(), {});
            outcomes[i].port = board.Port();
            if (board.Port().empty())
                return;
            outcomes[i].run = RunCli(dir.Path(), {"--port", board.Port(), file.string()}, Bound);
            board.Stop();
            outcomes[i].dump = board.Dump();
            outcomes[i].log = board.Log();
        });
    }
    for (std::thread &t : threads)
        t.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        const Outcome &o = outcomes[i];
        ASSERT_FALSE(o.port.empty()) << "the board did not start";
        EXPECT_EQ(o.run.exit, 0) << o.run.err;
        EXPECT_EQ(o.run.out, MarksUpTo(5));
        EXPECT_EQ(o.run.err, "") << "the prompts the console answers itself are not printed";
        EXPECT_EQ(o.dump, Flashed(cases[i].image, 8 * 1024));
        EXPECT_NE(o.log.find(cases[i].firstFrame), std::string::npos);
        ASSERT_TRUE(o.run.settingsWritten);
        EXPECT_EQ(Counter(dirs[i]->Path()), 1);
        IniFile ini((*dirs[i] / "Tarnwick.ini").string());
        ASSERT_TRUE(ini.Load());
        EXPECT_EQ(ini.ReadString("LastFile", "FName", ""), (*dirs[i] / cases[i].file).string());
    }
}

TEST(CliTest, FailedCheckEndsAtOnceWithoutWritingSettings) {
    ScratchDir dir("cli-fail");
    const fs::path file = dir / "fw.blc";
    WriteBytes(file, Firmware(1024));
    Board board(dir.Path(), {"--test-answer", "B7 00 00"});
    ASSERT_FALSE(board.Port().empty());
    const CliResult run = RunCli(dir.Path(), {"--port", board.Port(), file.string()}, Bound);
    board.Stop();
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_EQ(run.out, MarksUpTo(1));
    // The failure's cause comes with it, without --verbose: what the board said.
    EXPECT_EQ(run.err,
              std::string(Stage4Failure) + "\n" +
                  "tarnwick-cli: the board's last answer while testing the link: B7 00 00 (MC's answer "
                  "contains 3 bytes, not 5)\n");
    EXPECT_FALSE(run.settingsWritten);
    EXPECT_EQ(board.Dump(), Bytes(8 * 1024, 0xFF));
}

TEST(CliTest, PageErrorStopsWithNothingLeftToWaitFor) {
    ScratchDir dir("cli-page");
    const fs::path file = dir / "fw.blc";
    const Bytes image = Firmware(1024);
    WriteBytes(file, image);
    Board board(dir.Path(), {"--page-answer", "2=E2"});
    ASSERT_FALSE(board.Port().empty());
    const CliResult run = RunCli(dir.Path(), {"--port", board.Port(), file.string()}, Bound);
    board.Stop();
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(run.out, MarksUpTo(2));
    const std::vector<std::string> err = Lines(run.err);
    ASSERT_EQ(err.size(), 2u) << run.err;
    EXPECT_EQ(err[0], "Control Sum Error on Data transmitting for Page #3");
    EXPECT_EQ(err[1],
              "tarnwick-cli: the update stopped while writing the flash, with nothing left to wait for; "
              "the board's last answer: E2");
    // Closed as an operator closes the window: the settings are written, the counter unchanged.
    EXPECT_EQ(Counter(dir.Path()), 0);
    // The board wrote the page it answered with the error (the answer was the fault, not the page),
    // and nothing after it.
    EXPECT_EQ(board.Dump(), Flashed(Bytes(image.begin(), image.begin() + 3 * 64), 8 * 1024));
}

TEST(CliTest, MissingFirmwareFileIsRefusedBeforeAnythingElse) {
    ScratchDir dir("cli-missing");
    const CliResult run = RunCli(dir.Path(), {"--port", "/dev/null", (dir / "nothere.blc").string()}, Bound);
    EXPECT_EQ(run.exit, 66);
    EXPECT_NE(run.err.find("nothere.blc"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("No such file or directory"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.settingsWritten);
}

// --expect-sha256: the approved build is written, in any case of its digest; another is refused before any
// board is touched, with both digests, exit code 66.
TEST(CliTest, OnlyTheApprovedFirmwareIsWritten) {
    const Bytes image = Firmware(1000, 4);
    const std::string digest = Sha256::Hex(image);
    std::string upper = digest;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string other = Sha256::Hex(Firmware(1000, 5));
    struct Case {
        std::vector<std::string> option;
        int exit;
    };
    for (const Case &c : {Case{{"--expect-sha256", digest}, 0}, Case{{"--expect-sha256=" + upper}, 0},
                          Case{{"--expect-sha256", other}, 66}, Case{{}, 0}}) {
        SCOPED_TRACE(c.option.empty() ? "none" : c.option.back());
        ScratchDir dir("cli-approved");
        WriteBytes(dir / "fw.blc", image);
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        std::vector<std::string> args = {"--port", board.Port()};
        args.insert(args.end(), c.option.begin(), c.option.end());
        args.push_back((dir / "fw.blc").string());
        const CliResult run = RunCli(dir.Path(), args, Bound);
        board.Stop();
        EXPECT_EQ(run.exit, c.exit) << run.err;
        if (c.exit == 0) {
            EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
            continue;
        }
        EXPECT_EQ(run.err, "tarnwick-cli: " + (dir / "fw.blc").string() + " has SHA-256 " + digest +
                               ", not the approved " + other + "; no board was touched\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(board.Log().find("RX"), std::string::npos) << "the board was touched: " << board.Log();
        EXPECT_EQ(board.Dump(), Bytes(8 * 1024, 0xFF));
        EXPECT_FALSE(run.settingsWritten);
    }
}

TEST(CliTest, UsageErrors) {
    // A port named by nothing is no port: it must not fall back on the search for bridges.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--port"},
        {"--frobnicate", "fw.blc"},
        {"one.blc", "two.blc"},
        {"--port", "/dev/null"},
        {"--port=", "fw.blc"},
        {"--port", "", "fw.blc"},
        {"--port", "/dev/null", "--port=", "fw.blc"},
        {"--list", "fw.blc"},
        {"--list", "--port", "/dev/null"},
        {"--list", "--watch"},
        {"--expect-sha256", "fw.blc"},
        {"--expect-sha256", "12ab", "fw.blc"},
        {"--expect-sha256=" + std::string(63, 'a') + "g", "fw.blc"},
        {"--list", "--expect-sha256", std::string(64, 'a')},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args)
            shown += " " + a;
        SCOPED_TRACE("tarnwick-cli" + shown);
        ScratchDir dir("cli-usage");
        WriteBytes(dir / "fw.blc", Firmware(64));
        const CliResult run = RunCli(dir.Path(), args, Bound);
        EXPECT_EQ(run.exit, 64);
        EXPECT_NE(run.err.find("usage: tarnwick-cli"), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(run.settingsWritten);
    }
}

TEST(CliTest, HelpDescribesOptionsAndEveryExitCode) {
    ScratchDir dir("cli-help");
    const CliResult run = RunCli(dir.Path(), {"--help"}, Bound);
    EXPECT_EQ(run.exit, 0);
    for (const char *wanted : {"--port PATH", "--verbose", "Exit codes", "\n  0 ", "\n  1 ", "\n  2 ",
                               "\n  3 ", "\n  4 ", "\n  64 ", "\n  66 ", "\n  130 ", "Example"})
        EXPECT_NE(run.out.find(wanted), std::string::npos) << wanted;
    EXPECT_FALSE(run.settingsWritten);
}

// --list tells which bridges a search would take and ends with 0, also when there is none (the emulated
// boards are no CP210x bridges), touching no settings.
TEST(CliTest, ListEndsWithZeroAlsoWithNoBridge) {
    ScratchDir dir("cli-list");
    const CliResult run = RunCli(dir.Path(), {"--list"}, Bound);
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "tarnwick-cli: no CP210x bridge found\n");
    EXPECT_FALSE(run.settingsWritten);
}

// What --list prints of one bridge: its port, serial number, place and whether it may be opened.
TEST(BridgeSeen, OneLineABridge) {
    const struct {
        BridgeSeen seen;
        std::string line;
    } cases[] = {
        {{"/dev/ttyUSB0", "0001", "usb 1-1.2, /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", true,
          ""},
         "/dev/ttyUSB0  serial 0001  usb 1-1.2, /dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0  "
         "may be opened"},
        {{"/dev/ttyUSB1", "", "usb 1-3", true,
          "/dev/ttyUSB1: permission denied; the user must be in the group"},
         "/dev/ttyUSB1  no serial number  usb 1-3  cannot be opened: /dev/ttyUSB1: permission denied; the "
         "user "
         "must be in the group"},
        {{"COM7", "0002", "Port_#0002.Hub_#0003", false, ""}, "COM7  serial 0002  Port_#0002.Hub_#0003"},
        {{"COM8", "", "", false, ""}, "COM8  no serial number"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BridgeSeenLine(c.seen), c.line);
}

// Ctrl-C, SIGTERM and the terminal's hang-up alike stop the transfer where it is, say where, record the
// update as interrupted and end with 130.
TEST(CliTest, InterruptDuringTheTransferNamesTheStage) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(::strsignal(sig));
        ScratchDir dir("cli-int");
        const fs::path file = dir / "fw.blc";
        const Bytes image = Firmware(8 * 1024);
        WriteBytes(file, image);
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        bool sent = false;
        const CliResult run =
            RunCli(dir.Path(), {"--record", "rec.jsonl", "--port", board.Port(), file.string()}, Bound,
                   [&](Child &cli) {
                       // The transfer of 128 pages takes seconds; interrupt it well inside.
                       if (WaitForText(dir / "cli.out", Marks[1], 20s)) {
                           std::this_thread::sleep_for(500ms);
                           cli.Signal(sig);
                           sent = true;
                       }
                   });
        board.Stop();
        ASSERT_TRUE(sent) << run.out << run.err;
        EXPECT_EQ(run.exit, 130) << run.err;
        EXPECT_NE(run.err.find("interrupted while writing the flash"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.rfind(MarksUpTo(2), 0), 0u) << run.out;
        EXPECT_EQ(run.out.find(Marks[2]), std::string::npos) << run.out;
        EXPECT_FALSE(run.settingsWritten);
        const std::vector<std::string> records = Lines(ReadText(dir / "rec.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        const auto record = json::Parse(records[0]);
        ASSERT_TRUE(record) << records[0];
        EXPECT_EQ((*record)["result"].text, "interrupted");
        EXPECT_EQ((*record)["stage"].number, 5);
        const Bytes dump = board.Dump();
        EXPECT_EQ(StrayPages(dump, image), std::vector<std::size_t>{});
        EXPECT_NE(dump, Flashed(image, dump.size())) << "the transfer ended before the interrupt";
    }
}

// A stop that comes once the board's application was started (its image whole and checked twice) ends
// the update as done: the last mark, a success in the record, the whole image counted, exit 0.
TEST(CliTest, AStopAfterTheApplicationsStartIsASuccess) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(::strsignal(sig));
        ScratchDir dir("cli-after-start");
        const fs::path file = dir / "fw.blc";
        WriteBytes(file, Firmware(2048));
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        bool sent = false;
        const CliResult run =
            RunCli(dir.Path(), {"--record", "rec.jsonl", "--port", board.Port(), file.string()}, Bound,
                   [&](Child &cli) {
                       // The start of the application follows the fourth mark in the same step; the last
                       // mark comes a second later.
                       if (WaitForText(dir / "cli.out", Marks[3], 20s)) {
                           cli.Signal(sig);
                           sent = true;
                       }
                   });
        board.Stop();
        ASSERT_TRUE(sent) << run.out << run.err;
        EXPECT_EQ(run.exit, 0) << run.err;
        EXPECT_EQ(run.out.rfind(MarksUpTo(5), 0), 0u) << run.out;
        EXPECT_EQ(run.err.find("interrupted"), std::string::npos) << run.err;
        ASSERT_TRUE(run.settingsWritten);
        EXPECT_NE(ReadText(dir / "Tarnwick.ini").find("Cnt=1"), std::string::npos) << ReadText(dir / "Tarnwick.ini");
        const std::vector<std::string> records = Lines(ReadText(dir / "rec.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        const auto record = json::Parse(records[0]);
        ASSERT_TRUE(record) << records[0];
        EXPECT_EQ((*record)["result"].text, "success");
    }
}

// Output that goes away while the update runs (a reader such as `grep -m1` that has seen what it wanted, a
// closed terminal's pipe) is a write that fails, never the end of the update: the board gets the whole
// image, the record says so and the exit code is the update's.
namespace {

// tarnwick-cli in dir with its standard output on out (the test keeps the other end, closed in the
// child) and its standard error on err, or on out too when err is empty.
pid_t SpawnCli(std::vector<std::string> args, const fs::path &dir, int out, int keep, const std::string &err) {
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string cwd = dir.string();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int e = err.empty() ? out : ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (e < 0 || ::dup2(out, 1) < 0 || ::dup2(e, 2) < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::close(keep);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

} // namespace

TEST(CliTest, OutputThatGoesAwayNeverCutsTheUpdate) {
    for (const bool errorsToo : {false, true}) {
        SCOPED_TRACE(errorsToo ? "standard output and error in the pipe" : "standard output in the pipe");
        ScratchDir dir("cli-pipe");
        const Bytes image = Firmware(3000, 5);
        WriteBytes(dir / "fw.blc", image);
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        const pid_t pid =
            SpawnCli({CLI_PROGRAM, "--verbose", "--record", "rec.jsonl", "--port", board.Port(), "fw.blc"},
                     dir.Path(), pipe[1], pipe[0], errorsToo ? std::string() : (dir / "cli.err").string());
        ::close(pipe[1]);
        // Read as `grep -m1 'progress: 10%'` does: up to that line, then the reader is gone.
        std::string seen;
        char buffer[256];
        for (ssize_t n; seen.find("progress: 10%") == std::string::npos &&
                        (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, static_cast<std::size_t>(n));
        ::close(pipe[0]);
        int status = 0;
        std::optional<int> exit;
        for (const auto end = Clock::now() + Bound; !exit && Clock::now() < end;) {
            if (::waitpid(pid, &status, WNOHANG) == pid)
                exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            else
                std::this_thread::sleep_for(10ms);
        }
        if (!exit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        board.Stop();
        EXPECT_NE(seen.find("progress: 10%"), std::string::npos) << seen;
        EXPECT_EQ(exit, 0);
        EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
        const std::vector<std::string> records = Lines(ReadText(dir / "rec.jsonl"));
        ASSERT_EQ(records.size(), 1u);
        const auto record = json::Parse(records[0]);
        ASSERT_TRUE(record) << records[0];
        EXPECT_EQ((*record)["result"].text, "success");
        EXPECT_EQ(Counter(dir.Path()), 1);
    }
}

// A reader that stops reading (its pipe full, as behind a pager left alone, or a terminal stopped with
// Ctrl-S) holds no board: the update takes the time it takes without it, and every line still reaches
// the reader once it reads again.
TEST(CliTest, AReaderThatStopsReadingHoldsNoBoard) {
    enum class Reader { Reading, PipeFull, CtrlS };
    const auto update = [](Reader reader) {
        ScratchDir dir("cli-stall");
        WriteBytes(dir / "fw.blc", Firmware(1500, 3));
        Board board(dir.Path(), {});
        EXPECT_FALSE(board.Port().empty());
        int out[2] = {-1, -1}; // [0] read by the test, [1] the program's standard output
        std::size_t filled = 0;
        const std::string filler(4096, 'f');
        if (reader == Reader::CtrlS) {
            out[0] = ::posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(out[0], 0);
            ::grantpt(out[0]);
            ::unlockpt(out[0]);
            out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY);
            EXPECT_GE(out[1], 0);
            const char stop = 0x13; // Ctrl-S: the terminal takes no more output
            EXPECT_EQ(::write(out[0], &stop, 1), 1);
        } else {
            EXPECT_EQ(::pipe(out), 0);
            if (reader == Reader::PipeFull) {
                // Full before the program writes a byte: its first write would wait for the reader.
                ::fcntl(out[1], F_SETPIPE_SZ, 4096);
                ::fcntl(out[1], F_SETFL, O_NONBLOCK);
                for (ssize_t n; (n = ::write(out[1], filler.data(), filler.size())) > 0;)
                    filled += static_cast<std::size_t>(n);
                ::fcntl(out[1], F_SETFL, 0);
            }
        }
        const pid_t pid =
            SpawnCli({CLI_PROGRAM, "--verbose", "--record", "rec.jsonl", "--port", board.Port(), "fw.blc"},
                     dir.Path(), out[1], out[0], (dir / "cli.err").string());
        ::close(out[1]);
        std::string seen;
        char buffer[4096];
        if (reader != Reader::Reading) {
            // Not read until the update is recorded, and a second more.
            EXPECT_TRUE(WaitForText(dir / "rec.jsonl", "\n", 20s));
            std::this_thread::sleep_for(1s);
            const char resume = 0x11; // Ctrl-Q
            if (reader == Reader::CtrlS) {
                EXPECT_EQ(::write(out[0], &resume, 1), 1);
            }
        }
        std::thread reading([&] {
            for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
                seen.append(buffer, static_cast<std::size_t>(n));
        });
        int status = 0;
        ::waitpid(pid, &status, 0);
        reading.join(); // the end of the pipe, or of the terminal once nobody has it open
        ::close(out[0]);
        board.Stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(seen.substr(0, filled), filler.substr(0, filled));
        EXPECT_NE(seen.find("Процесс завершен"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("dropped"), std::string::npos);
        const std::vector<std::string> records = Lines(ReadText(dir / "rec.jsonl"));
        EXPECT_EQ(records.size(), 1u);
        const auto record = records.empty() ? std::nullopt : json::Parse(records[0]);
        EXPECT_TRUE(record);
        EXPECT_EQ(record ? (*record)["result"].text : "", "success");
        return record ? static_cast<std::int64_t>((*record)["duration_ms"].number) : -1;
    };
    const std::int64_t unhindered = update(Reader::Reading);
    EXPECT_GT(unhindered, 0);
    for (const Reader reader : {Reader::PipeFull, Reader::CtrlS}) {
        SCOPED_TRACE(reader == Reader::PipeFull ? "a full pipe" : "a terminal stopped with Ctrl-S");
        EXPECT_LT(update(reader), unhindered + 1000) << "unhindered " << unhindered << " ms";
    }
}

// --record: one JSON line per update, appended; an interrupted update says so too.
TEST(CliTest, RecordGetsOneLinePerUpdate) {
    ScratchDir dir("cli-record");
    const fs::path file = dir / "fw.blc", record = dir / "records" / "updates.jsonl";
    fs::create_directories(record.parent_path());
    const Bytes image = Firmware(8 * 1024);
    WriteBytes(file, image);
    Board board(dir.Path(), {}); // the real board's pace, which fast mode believes
    ASSERT_FALSE(board.Port().empty());
    const CliResult good =
        RunCli(dir.Path(),
               {"--fast", "--record", "records/updates.jsonl", "--port", board.Port(), file.string()}, Bound);
    EXPECT_EQ(good.exit, 0) << good.err;
    ScratchDir other("cli-record-2"); // outputs of its own, so that the wait below sees this run's
    const CliResult interrupted =
        RunCli(other.Path(), {"--record", record.string(), "--port", board.Port(), file.string()}, Bound,
               [&](Child &cli) {
                   if (WaitForText(other / "cli.out", Marks[1], 20s)) {
                       std::this_thread::sleep_for(300ms);
                       cli.Signal(SIGINT);
                   }
               });
    board.Stop();
    EXPECT_EQ(interrupted.exit, 130) << interrupted.err;

    std::vector<json::Value> lines;
    {
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);) {
            const auto v = json::Parse(line);
            ASSERT_TRUE(v) << line;
            lines.push_back(*v);
        }
    }
    ASSERT_EQ(lines.size(), 2u);
    for (const json::Value &r : lines) {
        EXPECT_EQ(r["port"].text, board.Port());
        EXPECT_EQ(r["firmware_path"].text, file.string());
        EXPECT_EQ(r["firmware_size"].number, image.size());
        EXPECT_EQ(r["firmware_sha256"].text, Sha256::Hex(image));
    }
    EXPECT_EQ(lines[0]["result"].text, "success");
    EXPECT_EQ(lines[0]["stage"].number, 7);
    EXPECT_EQ(lines[0]["pages_sent"].number, 128);
    EXPECT_EQ(lines[1]["result"].text, "interrupted");
    EXPECT_EQ(lines[1]["stage"].number, 5);
    EXPECT_LT(lines[1]["pages_sent"].number, 128);
}

// The emulator keeps the real board's pace unless told --instant: fast mode, which believes no page answer
// sooner than a board can give it, writes a plain tarnwick-board whole, and refuses the instant one at its
// first page without a false success; the default mode takes both.
TEST(CliTest, FastModeBelievesTheEmulatorsDefaultPaceAndNotItsInstantOne) {
    struct Case {
        std::vector<std::string> board, cli;
        int exit;
        const char *errHas;
        bool whole; // the whole image written and counted
    };
    const Case cases[] = {
        {{}, {"--fast"}, 0, "", true},
        {{"--instant"}, {"--fast"}, 1, "Записать программу в микроконтроллер не удалось", false},
        {{"--instant"}, {}, 0, "", true},
    };
    const Bytes image = Firmware(2 * 1024, 5);
    for (const Case &c : cases) {
        SCOPED_TRACE((c.board.empty() ? "default pace" : c.board[0]) + (c.cli.empty() ? "" : " " + c.cli[0]));
        ScratchDir dir("cli-pace");
        WriteBytes(dir / "fw.blc", image);
        Board board(dir.Path(), c.board);
        ASSERT_FALSE(board.Port().empty());
        std::vector<std::string> args = c.cli;
        args.insert(args.end(), {"--port", board.Port(), (dir / "fw.blc").string()});
        const CliResult run = RunCli(dir.Path(), args, Bound);
        board.Stop();
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
        const Bytes dump = board.Dump();
        if (c.whole) {
            EXPECT_EQ(dump, Flashed(image, 8 * 1024));
            EXPECT_EQ(Counter(dir.Path()), 1);
        } else {
            // The first page was written by the board, but the update is not counted as done.
            EXPECT_NE(dump, Flashed(image, 8 * 1024));
            EXPECT_NE(Counter(dir.Path()), 1);
        }
    }
}

// A port named by a relative path is found from the working folder, as any other file name is.
TEST(CliTest, RelativePortPathIsTakenFromTheWorkingFolder) {
    ScratchDir dir("cli-relative");
    const fs::path file = dir / "fw.blc";
    WriteBytes(file, Firmware(200));
    Board board(dir.Path(), {"--real-timing"}); // the pace fast mode believes
    ASSERT_FALSE(board.Port().empty());
    fs::create_directories(dir / "ports");
    fs::create_symlink(board.Port(), dir / "ports" / "board");
    const CliResult run = RunCli(dir.Path(), {"--fast", "--port", "ports/board", file.string()}, Bound);
    EXPECT_EQ(run.exit, 0) << run.err;
}

// The progress a person sees is the share of the image's pages answered: 0 when the transfer starts, 100
// only once the last page is answered.
TEST(CliTest, ProgressIsThePagesAnswered) {
    ScratchDir dir("cli-progress");
    const Bytes image = Firmware(3000, 4);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    const CliResult run = RunCli(dir.Path(), {"--verbose", "--port", board.Port(), "fw.blc"}, Bound);
    board.Stop();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(ProgressFaults(Lines(run.out), (image.size() + 63) / 64), std::vector<std::string>{})
        << run.out;
    // With --verbose one board prints the prompts it answers itself.
    EXPECT_EQ(run.err, std::string(Stage1Text) + "\n" + Stage2Text + "\n");
}

// Another program holding the settings' lock as the update ends: the run says what it waits for and
// waits a bounded time, which Ctrl-C cuts short; a lock let go meanwhile gets the count, one never let go
// ends with the exit code that says the count was not written.
TEST(CliTest, ASettingsLockHeldAtTheEndIsWaitedForBoundedAndSaid) {
    enum class Then { LetGo, Interrupt, Hold };
    struct Case {
        const char *name;
        Then then;
        int exit;
        int counter;
    };
    const std::vector<Case> cases = {
        {"let go during the wait", Then::LetGo, 0, 6},
        {"Ctrl-C during the wait", Then::Interrupt, 3, 5},
        {"held for the whole wait", Then::Hold, 3, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("cli-lock");
        const fs::path file = dir / "fw.blc";
        WriteBytes(file, Firmware(1024));
        WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n");
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        std::optional<IniFileLock> held;
        held.emplace((dir / "Tarnwick.ini").string());
        bool said = false;
        const CliResult run =
            RunCli(dir.Path(), {"--port", board.Port(), file.string()}, Bound, [&](Child &cli) {
                said = WaitForText(dir / "cli.err", "waiting", 20s);
                if (said && c.then == Then::LetGo)
                    held.reset();
                if (said && c.then == Then::Interrupt)
                    cli.Signal(SIGINT);
            });
        held.reset();
        board.Stop();
        EXPECT_TRUE(said) << run.err;
        EXPECT_EQ(run.exit, c.exit) << run.err;
        EXPECT_EQ(run.out, MarksUpTo(5));
        EXPECT_EQ(Counter(dir.Path()), c.counter);
        const std::vector<std::string> err = Lines(run.err);
        ASSERT_GE(err.size(), 1u) << run.err;
        EXPECT_NE(err[0].find((dir / "Tarnwick.ini.lock").string()), std::string::npos) << err[0];
        EXPECT_EQ(run.err.find("Could not write the settings file") != std::string::npos, c.exit == 3)
            << run.err;
    }
}

// Tarnwick.ini as Notepad on a Russian Windows writes it: read in its encoding, a Cyrillic record file
// name is a UTF-8 name on disk, and the file is written back in that encoding with its other lines intact.
TEST(CliTest, SettingsInWindowsEncodingsWorkEndToEnd) {
    const std::string text = "[Counter]\r\nCnt=5\r\n[Record]\r\nFile=Журнал.jsonl\r\n[Заметки]\r\n"
                             "Оператор=Иванов Пётр\r\nСмена=ночная; «вторая»\r\n";
    for (const TextEncoding encoding : {TextEncoding::Windows1251, TextEncoding::Utf16Le}) {
        SCOPED_TRACE(EncodingName(encoding));
        ScratchDir dir("cli-encodings");
        std::string bytes;
        ASSERT_TRUE(EncodeText(text, encoding, bytes));
        WriteText(dir / "Tarnwick.ini", bytes);
        WriteBytes(dir / "fw.blc", Firmware(700, 4));
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        const CliResult run = RunCli(dir.Path(), {"--port", board.Port(), "fw.blc"}, Bound);
        board.Stop();
        EXPECT_EQ(run.exit, 0) << run.err;

        const DecodedText after = DecodeText(ReadText(dir / "Tarnwick.ini"));
        EXPECT_EQ(after.encoding, encoding);
        EXPECT_FALSE(after.replaced);
        EXPECT_NE(after.utf8.find("[Counter]\nCnt=6\n"), std::string::npos) << after.utf8;
        for (const char *kept : {"[Record]\nFile=Журнал.jsonl\n", "[Заметки]\nОператор=Иванов Пётр\n"
                                                                  "Смена=ночная; «вторая»\n"}) {
            EXPECT_NE(after.utf8.find(kept), std::string::npos) << after.utf8;
        }
        ASSERT_TRUE(fs::exists(dir / "Журнал.jsonl")) << run.err;
        EXPECT_EQ(Count(ReadText(dir / "Журнал.jsonl"), "\"result\":\"success\""), 1u);
    }
}

// A record file or a port named in bytes that are not text is refused as a bad command line, with its
// line, before any board is touched: nothing is written under a name nobody meant, the count stays.
TEST(CliTest, ANameThatIsNotTextIsRefusedWithItsLine) {
    struct Case {
        const char *what;
        std::string ini;
        std::vector<std::string> args;
        const char *err;
    };
    const std::vector<Case> cases = {
        {"a record file in Windows-1251 with 0x98", "[Counter]\nCnt=5\n[Record]\nFile=\x98\xC6.jsonl\n",
         {"--port", "/dev/null", "fw.blc"},
         "tarnwick-cli: Tarnwick.ini line 4: File=\xEF\xBF\xBDЖ.jsonl in section [Record] is not text in the "
         "file's encoding (Windows-1251); give the name with --record or write it again\n"},
        {"a port in UTF-8 with a mark, malformed", "\xEF\xBB\xBF[Counter]\nCnt=5\n[Port]\nDevice=/dev/tty\xC3(\n",
         {"fw.blc"},
         "tarnwick-cli: Tarnwick.ini line 4: Device=/dev/tty\xEF\xBF\xBD( in section [Port] is not text in the "
         "file's encoding (UTF-8 with a byte order mark); give the name with --port or write it again\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir("cli-not-text");
        WriteText(dir / "Tarnwick.ini", c.ini);
        WriteBytes(dir / "fw.blc", Firmware(700, 4));
        const CliResult run = RunCli(dir.Path(), c.args, Bound);
        EXPECT_EQ(run.exit, 64);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.settings, c.ini);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto &entry : fs::directory_iterator(dir.Path()))
            ++files;
        EXPECT_EQ(files, 4u) << "Tarnwick.ini, fw.blc, cli.out and cli.err alone";
    }
    // Given on the command line, the names in the file are not needed.
    ScratchDir dir("cli-not-text-given");
    WriteText(dir / "Tarnwick.ini", "[Counter]\nCnt=5\n[Record]\nFile=\x98\xC6.jsonl\n[Port]\nDevice=\x98\n");
    WriteBytes(dir / "fw.blc", Firmware(700, 4));
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    const CliResult run =
        RunCli(dir.Path(), {"--port", board.Port(), "--record", "given.jsonl", "fw.blc"}, Bound);
    board.Stop();
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_EQ(Count(ReadText(dir / "given.jsonl"), "\"result\":\"success\""), 1u);
    EXPECT_EQ(Counter(dir.Path()), 6);
}
