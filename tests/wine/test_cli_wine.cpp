// tarnwick-cli.exe under Wine against tarnwick-board: the COM port is a link in the Wine prefix to the
// emulator's pseudo-terminal, so the Windows program goes through its own COM-port backend, its
// console and its settings file, end to end.
#include "WineRun.h"
#include "support/CliRun.h"

#include "IniFile.h"
#include "Sha256.h"
#include "Identity.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

using namespace e2e;

namespace {

// Wine's start takes a second or two of its own.
const auto Bound = 60s;

const char *const Stage3Failure = "Акселерометр не обнаружен, программа будет закрыта.";
const char *const Stage4Failure =
    "Загрузчик микроконтроллера не отвечает, программа будет закрыта. Отключить акселерометр, запустить "
    "приложение и выполнять предлагаемые приложением инструкции.";
const char *const OpenFailure = "Не удалось подключить устройство.";

std::string MarksUpTo(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += std::string(Marks[i]) + "\n";
    return text;
}

CliResult RunWindowsCli(const fs::path &dir, std::vector<std::string> args,
                        const std::function<void(Child &)> &during = {}) {
    args.insert(args.begin(), {WINE_RUN, WINDOWS_CLI});
    return RunCommand(dir, std::move(args), Bound, during);
}

int Counter(const fs::path &dir) {
    IniFile ini((dir / "Tarnwick.ini").string());
    return ini.Load() ? ini.ReadInteger("Counter", "Cnt", -1) : -1;
}

class WineCliTest : public WineSuite {
public:
    // The prefix is made by the first program run in it; the COM links go into it.
    static void SetUpTestSuite() {
        if (CannotRun || fs::exists(fs::path(WINE_PREFIX) / "dosdevices"))
            return;
        ScratchDir dir("wine-prefix");
        RunWindowsCli(dir.Path(), {"--help"});
    }
};

} // namespace

TEST_F(WineCliTest, GoodUpdateWritesTheWholeImageThroughAComPort) {
    struct Case {
        const char *file; // a Cyrillic name: the path must reach the wide API intact
        Bytes image;
        bool hex;
        int com;
    };
    const std::vector<Case> cases = {
        {"прошивка.blc", Firmware(3000, 1), false, 11},
        {"прошивка.hex", Firmware(1000, 2), true, 12},
    };
    struct Outcome {
        CliResult run;
        Bytes dump;
        std::string port;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::unique_ptr<ScratchDir>> dirs;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        dirs.push_back(std::make_unique<ScratchDir>("wine-good"));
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
            ComPort com(cases[i].com, board.Port());
            outcomes[i].run = RunWindowsCli(dir.Path(), {"--port", com.Name(), cases[i].file});
            board.Stop();
            outcomes[i].dump = board.Dump();
        });
    }
    for (std::thread &t : threads)
        t.join();

    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        const Outcome &o = outcomes[i];
        ASSERT_FALSE(o.port.empty()) << "the board did not start";
        EXPECT_EQ(o.run.exit, 0) << o.run.err;
        EXPECT_EQ(Lf(o.run.out), MarksUpTo(5));
        // The way that found the board, the COM port, and nothing else: the prompts the console answers
        // itself are not printed.
        EXPECT_EQ(Lf(o.run.err), "COM" + std::to_string(cases[i].com) + "\n");
        EXPECT_EQ(o.dump, Flashed(cases[i].image, 8 * 1024));
        // The settings file as Windows writes it: CRLF, the full path with the drive and backslashes.
        ASSERT_TRUE(o.run.settingsWritten);
        EXPECT_EQ(Counter(dirs[i]->Path()), 1);
        EXPECT_NE(o.run.settings.find("[Counter]\r\nCnt=1\r\n"), std::string::npos) << o.run.settings;
        IniFile ini((*dirs[i] / "Tarnwick.ini").string());
        ASSERT_TRUE(ini.Load());
        EXPECT_EQ(ini.ReadString("LastFile", "FName", ""), WindowsPath(*dirs[i] / cases[i].file));
    }
}

TEST_F(WineCliTest, PageErrorStopsWithNothingLeftToWaitFor) {
    ScratchDir dir("wine-page");
    const Bytes image = Firmware(1024);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {"--page-answer", "2=E2"});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(13, board.Port());
    const CliResult run = RunWindowsCli(dir.Path(), {"--port", com.Name(), "fw.blc"});
    board.Stop();
    EXPECT_EQ(run.exit, 2) << run.err;
    EXPECT_EQ(Lf(run.out), MarksUpTo(2));
    const std::vector<std::string> err = Lines(Lf(run.err));
    ASSERT_EQ(err.size(), 3u) << run.err;
    EXPECT_EQ(err[0], com.Name());
    EXPECT_EQ(err[1], "Control Sum Error on Data transmitting for Page #3");
    EXPECT_EQ(err[2],
              "tarnwick-cli: the update stopped while writing the flash, with nothing left to wait for; "
              "the board's last answer: E2");
    EXPECT_EQ(Counter(dir.Path()), 0);
    EXPECT_EQ(board.Dump(), Flashed(Bytes(image.begin(), image.begin() + 3 * 64), 8 * 1024));
}

TEST_F(WineCliTest, FailedCheckEndsAtOnceWithoutWritingSettings) {
    ScratchDir dir("wine-fail");
    WriteBytes(dir / "fw.blc", Firmware(1024));
    Board board(dir.Path(), {"--test-answer", "B7 00 00"});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(14, board.Port());
    const CliResult run = RunWindowsCli(dir.Path(), {"--port", com.Name(), "fw.blc"});
    board.Stop();
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_EQ(Lf(run.out), MarksUpTo(1));
    EXPECT_EQ(Lf(run.err), com.Name() + "\n" + Stage4Failure + "\n" +
                               "tarnwick-cli: the board's last answer while testing the link: B7 00 00 (MC's "
                               "answer contains 3 bytes, not 5)\n");
    EXPECT_FALSE(run.settingsWritten);
    EXPECT_EQ(board.Dump(), Bytes(8 * 1024, 0xFF));
}

TEST_F(WineCliTest, PortThatIsNotThereIsExplainedAndTheSequenceEnds) {
    ScratchDir dir("wine-noport");
    WriteBytes(dir / "fw.blc", Firmware(1024));
    const CliResult run = RunWindowsCli(dir.Path(), {"--port", "COM250", "fw.blc"});
    EXPECT_EQ(run.exit, 1) << run.err;
    for (const char *wanted : {"COM250: no such port; is the board plugged in?", OpenFailure, Stage3Failure})
        EXPECT_NE(run.err.find(wanted), std::string::npos) << wanted << "\n" << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(run.settingsWritten);
}

// Wine passes SIGINT to a console program as Ctrl-C, through the console's control handler.
TEST_F(WineCliTest, CtrlCDuringTheTransferNamesTheStage) {
    ScratchDir dir("wine-int");
    const Bytes image = Firmware(8 * 1024);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(15, board.Port());
    bool sent = false;
    const CliResult run = RunWindowsCli(dir.Path(), {"--port", com.Name(), "fw.blc"}, [&](Child &cli) {
        // The transfer of 128 pages takes seconds; interrupt it well inside.
        if (WaitForText(dir / "cli.out", Marks[1], 30s)) {
            std::this_thread::sleep_for(500ms);
            cli.Signal(SIGINT);
            sent = true;
        }
    });
    board.Stop();
    ASSERT_TRUE(sent) << run.out << run.err;
    EXPECT_EQ(run.exit, 130) << run.err;
    EXPECT_NE(run.err.find("interrupted while writing the flash"), std::string::npos) << run.err;
    EXPECT_EQ(Lf(run.out).rfind(MarksUpTo(2), 0), 0u) << run.out;
    EXPECT_FALSE(run.settingsWritten);
    const Bytes dump = board.Dump();
    EXPECT_EQ(StrayPages(dump, image), std::vector<std::size_t>{});
    EXPECT_NE(dump, Flashed(image, dump.size())) << "the transfer ended before the interrupt";
}

// Two boards at once through two COM ports, each with a backend of its own: one answers a page with E2,
// the other is written whole; every line carries its port, and the summary and exit code say how each
// ended.
TEST_F(WineCliTest, TwoBoardsAtOnceEachOnItsComPort) {
    ScratchDir dir("wine-station");
    const Bytes image = Firmware(2048);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {"--boards", "2", "--board", "1", "--page-answer", "2=E2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 2));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(16, terminals[0]), second(17, terminals[1]);
    const CliResult run =
        RunWindowsCli(dir.Path(), {"--port", first.Name(), "--port", second.Name(), "fw.blc"});
    board.Stop();
    EXPECT_EQ(run.exit, 2) << run.err;
    const std::string out = Lf(run.out), err = Lf(run.err);
    EXPECT_NE(out.find("COM16: " + std::string(Marks[4]) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("COM17: " + std::string(Marks[2])), std::string::npos) << out;
    EXPECT_NE(err.find("COM17: Control Sum Error on Data transmitting for Page #3\n"), std::string::npos)
        << err;
    EXPECT_NE(out.find("\nCOM16  -              success     starting the application "), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nCOM17  -              page-error  writing the flash "), std::string::npos) << out;
    EXPECT_EQ(ReadBytes(dir / "flash-0.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"),
              Flashed(Bytes(image.begin(), image.begin() + 3 * 64), 8 * 1024));
    EXPECT_EQ(Counter(dir.Path()), 1);
}

// The watch sees a COM port appear (its link made in the prefix while it runs), updates the board behind
// it once, and ends at Ctrl-C with the summary.
TEST_F(WineCliTest, WatchUpdatesAComPortThatAppears) {
    ScratchDir dir("wine-watch");
    const Bytes image = Firmware(1024);
    WriteBytes(dir / "fw.blc", image);
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    std::unique_ptr<ComPort> com;
    bool updated = false;
    const CliResult run =
        RunWindowsCli(dir.Path(), {"--watch", "--port", "COM18", "fw.blc"}, [&](Child &cli) {
            if (!WaitForText(dir / "cli.err", "tarnwick-cli: watching COM18", 30s))
                return;
            std::this_thread::sleep_for(1s);
            com = std::make_unique<ComPort>(18, board.Port());
            // The board's line in the summary's words, printed once its update has ended: its last mark
            // comes a moment before, and Ctrl-C between the two would still find it being updated.
            updated = WaitForText(dir / "cli.out", "COM18: success, ", 30s);
            cli.Signal(SIGINT);
        });
    board.Stop();
    ASSERT_TRUE(updated) << run.out << run.err;
    EXPECT_EQ(run.exit, 0) << run.err;
    EXPECT_NE(Lf(run.err).find("tarnwick-cli: the watch ended; no board was being updated\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(Lf(run.out).find("\nCOM18  -              success  starting the application "),
              std::string::npos)
        << run.out;
    EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
}

// A board swapped under the same COM port while its update runs: the port's link in the prefix leads to the
// emulator's link, which then points at another terminal (the old one still held, so another number).
// The update's next open looks at that one link and finds another board there: it fails as a pulled cable
// would, never writing the new board, and the watch updates the new board once it has ended.
TEST_F(WineCliTest, ABoardSwappedDuringItsUpdateIsNeverWrittenByIt) {
    ScratchDir dir("wine-swap-during");
    const Bytes image = Firmware(3000, 9);
    WriteBytes(dir / "fw.blc", image);
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Board board(dir.Path(), {"--links", links.string(), "--control", control.string()});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(19, (links / "board0").string());
    const fs::path record = dir / "updates.jsonl";
    const auto recorded = [&] { return fs::exists(record) ? Lines(Lf(ReadText(record))).size() : 0u; };
    bool swapped = false;
    const CliResult run = RunWindowsCli(
        dir.Path(), {"--watch", "--verbose", "--record", "updates.jsonl", "--port", com.Name(), "fw.blc"},
        [&](Child &cli) {
            // Between the start of the bootloader and the link test, which opens the port again.
            if (!WaitForText(dir / "cli.out", "BOOT Loader had been started", 40s))
                return;
            std::ofstream(control) << "unplug 0\nplug 0 new\n";
            swapped = true;
            for (const auto end = Clock::now() + 40s; recorded() < 2 && Clock::now() < end;)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(1s);
            cli.Signal(SIGINT);
        });
    board.Stop();
    ASSERT_TRUE(swapped) << run.out << run.err;
    const std::vector<std::string> lines = Lines(Lf(ReadText(record)));
    ASSERT_EQ(lines.size(), 2u) << run.out << run.err;
    const auto first = json::Parse(lines[0]), second = json::Parse(lines[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ((*first)["result"].text, "failed-check") << run.err;
    EXPECT_EQ((*first)["stage"].number, 4) << run.err; // the link test
    EXPECT_EQ((*second)["result"].text, "success") << run.err;
    EXPECT_NE(run.err.find("another board is there now"), std::string::npos) << run.err;
    EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024)) << "the board put in holds the image";
}

// A COM port or a device of the library is named by its number: two spellings of one are a wrong command line
// that names both, and nothing is opened.
TEST_F(WineCliTest, TwoNamesOfOneComPortAreAUsageError) {
    struct Case {
        std::vector<std::string> ports;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"COM5", "com5"}, "tarnwick-cli: COM5 and com5 name the same port"},
        {{"COM6", "COM5", "\\\\.\\COM5"}, "tarnwick-cli: COM5 and \\\\.\\COM5 name the same port"},
        {{"COM5", "COM5"}, "tarnwick-cli: the port COM5 is named twice"},
        {{"SiUSBXp:1", "siusbxp:01"}, "tarnwick-cli: SiUSBXp:1 and siusbxp:01 name the same port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.says);
        ScratchDir dir("wine-usage");
        WriteBytes(dir / "fw.blc", Firmware(64));
        std::vector<std::string> args;
        for (const std::string &port : c.ports)
            args.insert(args.end(), {"--port", port});
        args.push_back("fw.blc");
        const CliResult run = RunWindowsCli(dir.Path(), args);
        EXPECT_EQ(run.exit, 64) << run.err;
        EXPECT_NE(Lf(run.err).find(c.says + "\n"), std::string::npos) << run.err;
        EXPECT_FALSE(run.settingsWritten);
    }
}

// Three boards through COM ports, one failing its link test: the two that got their image are counted as
// they end, though the run ends with 1 and leaves the rest of the settings alone.
TEST_F(WineCliTest, StationCountsEveryWholeImageWhateverTheEnd) {
    ScratchDir dir("wine-count");
    WriteBytes(dir / "fw.blc", Firmware(1024, 4));
    WriteText(dir / "Tarnwick.ini", "[Counter]\r\nCnt=5\r\n");
    Board board(dir.Path(), {"--boards", "3", "--board", "1", "--test-answer", "none"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 3));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(19, terminals[0]), second(20, terminals[1]), third(21, terminals[2]);
    const CliResult run = RunWindowsCli(
        dir.Path(), {"--port", first.Name(), "--port", second.Name(), "--port", third.Name(), "fw.blc"});
    board.Stop();
    EXPECT_EQ(run.exit, 1) << run.err;
    EXPECT_EQ(run.settings, "[Counter]\r\nCnt=7\r\n");
    // The prompts the console answers itself are not printed without --verbose.
    EXPECT_EQ(run.err.find(Stage2Text), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir / "Tarnwick.ini.lock"));
}

// The record as the Windows program writes it: a relative File of the settings lies beside them, a raw
// file cut to the flash is said once and recorded with the image sent; a folder as the record costs the
// record only.
TEST_F(WineCliTest, RecordNamesTheImageSentAndRefusesAFolder) {
    ScratchDir dir("wine-record");
    const Bytes file = Firmware(10240, 3);
    WriteBytes(dir / "fw.blc", file);
    WriteText(dir / "Tarnwick.ini", "[Record]\r\nFile=updates.jsonl\r\n");
    fs::create_directories(dir / "records");
    Board board(dir.Path(), {"--real-timing"}); // the pace fast mode believes
    ASSERT_FALSE(board.Port().empty());
    ComPort com(15, board.Port());
    const CliResult recorded = RunWindowsCli(dir.Path(), {"--fast", "--port", com.Name(), "fw.blc"});
    const CliResult refused =
        RunWindowsCli(dir.Path(), {"--fast", "--record", "records", "--port", com.Name(), "fw.blc"});
    board.Stop();

    EXPECT_EQ(recorded.exit, 0) << recorded.err;
    EXPECT_NE(
        Lf(recorded.err).find("fw.blc is 10240 bytes; the flash holds 8192: the first 8192 are written\n"),
        std::string::npos)
        << recorded.err;
    const std::vector<std::string> lines = Lines(Lf(ReadText(dir / "updates.jsonl")));
    ASSERT_EQ(lines.size(), 1u);
    const auto r = json::Parse(lines[0]);
    ASSERT_TRUE(r) << lines[0];
    EXPECT_EQ((*r)["result"].text, "success");
    EXPECT_EQ((*r)["firmware_size"].number, 10240);
    EXPECT_EQ((*r)["firmware_sha256"].text, Sha256::Hex(file));
    EXPECT_EQ((*r)["image_size"].number, 8192);
    EXPECT_EQ((*r)["image_sha256"].text, Sha256::Hex(std::span(file.data(), 8192)));
    // Without [Station] Name the station is the computer's name as the network knows it (Wine takes the
    // host's), not the NetBIOS one in upper case; and an id of 128 bits.
    const std::string host = ComputerName();
    EXPECT_EQ((*r)["station"].text, host.substr(0, host.find('.')));
    EXPECT_EQ((*r)["id"].text.size(), 32u);

    // The line is kept while the run lasts; a folder never becomes a file, so the end says it is lost
    // at once, and the exit code says so.
    EXPECT_EQ(refused.exit, 4) << refused.err;
    EXPECT_NE(Lf(refused.err)
                  .find("Could not append the update record to " + WindowsPath(dir / "records") +
                        ": not a regular file\n"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(Lf(refused.err)
                  .find("tarnwick-cli: 1 line of the update record could not be appended to " +
                        WindowsPath(dir / "records") + " and is lost\n"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(Lf(refused.out), MarksUpTo(5));
    EXPECT_TRUE(fs::is_empty(dir / "records"));
    EXPECT_EQ(Counter(dir.Path()), 2);
}

namespace {

// bytes converted by iconv (not by the program's own code, which is what is tested).
std::string Iconv(const fs::path &dir, const std::string &from, const std::string &to,
                  const std::string &bytes) {
    WriteText(dir / "iconv.in", bytes);
    const std::string command = "iconv -f " + from + " -t " + to + " '" + (dir / "iconv.in").string() +
                                "' > '" + (dir / "iconv.out").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string out = ReadText(dir / "iconv.out");
    fs::remove(dir / "iconv.in");
    fs::remove(dir / "iconv.out");
    return out;
}

} // namespace

// Settings files as Windows programs write them: Windows-1251 without a mark, and UTF-16 LE with one. An
// update counts into the file, the record goes to the file it names in Cyrillic (a UTF-8 name on disk),
// and the file stays in its encoding with every other line as it was.
TEST_F(WineCliTest, SettingsInWindowsEncodingsWorkEndToEnd) {
    struct Case {
        const char *encoding; // iconv's name
        std::string mark;
        int com;
    };
    const std::string text = "[Counter]\r\nCnt=5\r\n[Record]\r\nFile=Журнал.jsonl\r\n[Заметки]\r\n"
                             "Оператор=Иванов Пётр\r\nСмена=ночная; «вторая»\r\n";
    for (const Case &c : {Case{"CP1251", "", 13}, Case{"UTF-16LE", "\xFF\xFE", 14}}) {
        SCOPED_TRACE(c.encoding);
        ScratchDir dir("wine-encodings");
        const std::string written = c.mark + Iconv(dir.Path(), "UTF-8", c.encoding, text);
        WriteText(dir / "Tarnwick.ini", written);
        WriteBytes(dir / "fw.blc", Firmware(700, 4));
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        ComPort com(c.com, board.Port());
        const CliResult run = RunWindowsCli(dir.Path(), {"--port", com.Name(), "fw.blc"});
        board.Stop();
        EXPECT_EQ(run.exit, 0) << run.err;

        const std::string after = ReadText(dir / "Tarnwick.ini");
        ASSERT_EQ(after.substr(0, c.mark.size()), c.mark) << "the mark kept";
        const std::string lines = Iconv(dir.Path(), c.encoding, "UTF-8", after.substr(c.mark.size()));
        EXPECT_NE(lines.find("[Counter]\r\nCnt=6\r\n"), std::string::npos) << lines;
        for (const char *kept : {"[Record]\r\nFile=Журнал.jsonl\r\n", "[Заметки]\r\nОператор=Иванов Пётр\r\n"
                                                                      "Смена=ночная; «вторая»\r\n"})
            EXPECT_NE(lines.find(kept), std::string::npos) << lines;
        ASSERT_TRUE(fs::exists(dir / "Журнал.jsonl")) << run.err;
        EXPECT_EQ(Count(ReadText(dir / "Журнал.jsonl"), "\"result\":\"success\""), 1u);
    }
}
