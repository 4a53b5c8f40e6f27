// The update under attack: every way the board, the port or the firmware file can go wrong, each run end to
// end (tarnwick-cli against tarnwick-board on a pseudo-terminal, real timers), each ending with its
// exit code and message within a bound, never a hang, a crash, or a half-written board called done.
//
// Whatever the outcome, two things always hold and are checked on every row: the settings file is
// written exactly when the program ends normally (0 or 2), and no page of the board's flash holds
// anything but 0xFF or the page of the image meant for it.
#include "support/CliRun.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

const char *const Stage3Failure = "Акселерометр не обнаружен, программа будет закрыта.";
const char *const Stage4Failure = "Загрузчик микроконтроллера не отвечает, программа будет закрыта.";
const char *const Stage5Failure = "Записать программу в микроконтроллер не удалось, программа будет закрыта.";
const char *const Stage6Failure = "Загрузчик микроконтроллера не отвечает после программирования";
const char *const OpenFailure = "Не удалось подключить устройство.";
const char *const HexRefused = "Файл прошивки не загружен:";
const char *const E4Hint = " (проверить скорость передачи/время ожидания символа в программе-загрузчике МК)";

constexpr std::size_t Flash = 8 * 1024;
const Bytes Image = Firmware(1024); // 16 pages
const Bytes Other = Firmware(640, 7);

// The firmware a row gives the program: where it is, and what the board's flash should receive.
struct FirmwareFile {
    fs::path path;
    Bytes image;
};
using Setup = std::function<FirmwareFile(const fs::path &dir)>;

// A raw image; the flash is to receive `flashed` when given (the file is changed on the way).
Setup Raw(Bytes bytes, std::optional<Bytes> flashed = std::nullopt) {
    return [=](const fs::path &dir) {
        WriteBytes(dir / "fw.blc", bytes);
        return FirmwareFile{dir / "fw.blc", flashed.value_or(bytes)};
    };
}

// A HEX file of the image, its lines edited first when `edit` is given.
Setup Hex(std::function<void(std::vector<std::string> &)> edit = {}, Bytes image = Image) {
    return [=](const fs::path &dir) {
        std::vector<std::string> lines = HexLines(image);
        if (edit)
            edit(lines);
        WriteText(dir / "fw.hex", JoinHex(lines));
        return FirmwareFile{dir / "fw.hex", image};
    };
}

Setup Made(std::function<fs::path(const fs::path &)> make) {
    return [=](const fs::path &dir) { return FirmwareFile{make(dir), Image}; };
}

// What a row does while the program runs.
struct Live {
    const fs::path &dir;
    const FirmwareFile &firmware;
    Board &board;
    Child &cli;
};
using During = std::function<void(Live &)>;

// Once the program has taken the file (right after the stage-1 question, which --verbose prints) and
// before "Старт" (a second later), hand it a changed file.
During ChangeFileAfterChoice(std::function<void(const fs::path &)> change) {
    return [=](Live &live) {
        if (WaitForText(live.dir / "cli.err", Stage1Text, 10s)) {
            std::this_thread::sleep_for(300ms);
            change(live.firmware.path);
        }
    };
}

struct Case {
    const char *name;
    std::vector<std::string> board; // fault flags of tarnwick-board
    Setup firmware;
    int exit;
    std::vector<std::string> stderrHas;
    std::chrono::seconds bound = 30s;
    During during = {};
    // Instead of the board's terminal; "@regular" and "@fifo" are made in the run's folder.
    std::string port = {};
    bool alone = false; // frees its terminal while the program may still reopen it: run with no other
    bool needsNonRoot = false;
    // Its fault falls into a pause that only the default mode has.
    bool defaultModeOnly = false;
    // The program prints every answer it reads (--verbose), which a row may wait for.
    bool verbose = false;
    // Where fast mode ends otherwise on purpose (it takes a page only on the single byte AA).
    int fastExit = -1;
    std::vector<std::string> fastStderrHas = {};
};

struct Outcome {
    CliResult run;
    Bytes image;
    Bytes dump;
    std::string log;
    bool boardStarted = false;
};

Outcome RunCase(const Case &c, bool fast) {
    Outcome o;
    ScratchDir dir("battery");
    const FirmwareFile fw = c.firmware(dir.Path());
    o.image = fw.image;
    // Fast mode believes no page answer sooner than a real board can give it: the real board's pace.
    std::vector<std::string> flags = c.board;
    if (fast)
        flags.push_back("--real-timing");
    Board board(dir.Path(), flags);
    o.boardStarted = !board.Port().empty();
    if (!o.boardStarted)
        return o;
    std::string port = board.Port();
    if (c.port == "@regular") {
        port = (dir / "regular").string();
        WriteText(port, "not a port\n");
    } else if (c.port == "@fifo") {
        port = (dir / "fifo").string();
        ::mkfifo(port.c_str(), 0600);
    } else if (!c.port.empty()) {
        port = c.port;
    }
    std::vector<std::string> args = {"--port", port, fw.path.string()};
    if (fast)
        args.insert(args.begin(), "--fast");
    if (c.verbose)
        args.insert(args.begin(), "--verbose");
    o.run = RunCli(dir.Path(), args, c.bound, [&](Child &cli) {
        if (c.during) {
            Live live{dir.Path(), fw, board, cli};
            c.during(live);
        }
    });
    board.Stop();
    o.dump = board.Dump();
    o.log = board.Log();
    return o;
}

std::string Page(int number) {
    return " Page #" + std::to_string(number);
}

const std::vector<Case> &Cases() {
    const std::string stuck1 = "stopped while choosing the firmware file, with nothing left to wait for";
    const std::string stuck5 = "stopped while writing the flash, with nothing left to wait for";
    // clang-format off
    static const std::vector<Case> cases = {
        // --- the board's answers ---
        // The start of the bootloader is shown, never judged: the update goes on and succeeds.
        {"no answer to the bootloader start", {"--boot-answer", "none"}, Raw(Image), 0, {}},
        {"garbage answer to the bootloader start", {"--boot-answer", "55 AA E2 00 13"}, Raw(Image), 0, {}},
        {"no answer to the link test", {"--test-answer", "none"}, Raw(Image), 1, {Stage4Failure}},
        {"link test answered with an extra byte", {"--test-answer", "B7 00 12 34 FD 00"}, Raw(Image), 1,
         {Stage4Failure}},
        {"link test answered with garbage", {"--test-answer", "13 37 00 42 8C"}, Raw(Image), 1, {Stage4Failure}},
        {"no answer to page 3", {"--page-answer", "3=none"}, Raw(Image), 1, {Stage5Failure}},
        {"no answer to the last page", {"--page-answer", "15=none"}, Raw(Image), 1, {Stage5Failure}},
        {"garbage answer to page 3", {"--page-answer", "3=55"}, Raw(Image), 1, {Stage5Failure}},
        // Only the first byte of a page answer counts; of the last one, the whole text.
        {"extra byte after AA on page 3", {"--page-answer", "3=AA00"}, Raw(Image), 0, {}, 30s, {}, {}, false, false,
         false, false, 1, {Stage5Failure}},
        {"extra byte after AA on the last page", {"--page-answer", "15=AA00"}, Raw(Image), 1, {Stage5Failure}},
        // A page said AA twice and the next one nothing: the second AA comes sooner after the next frame
        // than the board can answer it, so it is no answer to that page, in either mode.
        {"page 3 says AA twice, page 4 nothing",
         {"--byte-by-byte", "--byte-gap", "3", "--page-answer", "3=AAAA", "--page-answer", "4=none"}, Raw(Image), 1,
         {Stage5Failure}},
        {"page 14 says AA twice, the last page nothing",
         {"--byte-by-byte", "--byte-gap", "3", "--page-answer", "14=AAAA", "--page-answer", "15=none"}, Raw(Image),
         1, {Stage5Failure}},
        // A page answer that comes after its 50 ms read is no answer: the transfer stops there. Each fault
        // lies far on its side of the window it tests (the link test's answer 250 ms inside its 500 ms, a
        // page's 200 ms past its 50 ms; 1.5 s past the link-test read; the link test's fifth byte 1.1 s
        // past it), so that a busy machine, which makes a read or an answer late, cannot move a row.
        {"every answer 250 ms late", {"--delay", "250"}, Raw(Image), 1, {Stage5Failure}},
        {"every answer later than the link-test read", {"--delay", "2000"}, Raw(Image), 1, {Stage4Failure}},
        {"answers one byte at a time, in time", {"--byte-by-byte", "--byte-gap", "20"}, Raw(Image), 0, {}},
        {"answers one byte at a time, too slowly", {"--byte-by-byte", "--byte-gap", "400"}, Raw(Image), 1,
         {Stage4Failure}},
        {"page 3 answered E2", {"--page-answer", "3=E2"}, Raw(Image), 2,
         {"\nControl Sum Error on Data transmitting for" + Page(4) + "\n", stuck5}},
        {"page 3 answered E4", {"--page-answer", "3=E4"}, Raw(Image), 2,
         {"\nWrong BYTE's number on Data transmitting for" + Page(4) + E4Hint + "\n", stuck5}},
        {"page 3 answered EE", {"--page-answer", "3=EE"}, Raw(Image), 2,
         {"\nError on Clearing or Writting" + Page(4) + "\n", stuck5}},
        // A stray AA just before the board's own refusal: the refusal is heard. Fast mode may take the AA
        // alone and hear the refusal in the next page's window, which names that page.
        {"page 3 answered a stray AA, then E2", {"--page-answer", "3=AAE2"}, Raw(Image), 2,
         {"\nControl Sum Error on Data transmitting for" + Page(4) + "\n", stuck5}, 30s, {}, {}, false, false,
         false, false, 2, {"\nControl Sum Error on Data transmitting for Page #", stuck5}},
        {"the last page answered a stray AA, then EE", {"--page-answer", "15=AAEE"}, Raw(Image), 2,
         {"\nError on Clearing or Writting" + Page(16) + "\n", stuck5}},
        // Real verdicts of the board: a frame longer than its page fails the checksum, a shorter one
        // runs out of bytes, and a page beyond its flash cannot be written.
        {"board with smaller pages finds a checksum error", {"--page-words", "16"}, Raw(Image), 2,
         {"\nControl Sum Error on Data transmitting for" + Page(1) + "\n"}},
        {"board with larger pages finds a short frame", {"--page-words", "64", "--char-timeout", "5"},
         Raw(Image), 2, {"\nWrong BYTE's number on Data transmitting for" + Page(1) + E4Hint + "\n"}},
        {"image larger than the board's flash", {"--flash-kb", "4"}, Raw(Firmware(8 * 1024)), 2,
         {"\nError on Clearing or Writting" + Page(65) + "\n"}, 45s},

        // --- the port ---
        {"port lost in the middle of the transfer", {"--drop-at-page", "3"}, Raw(Image), 1, {Stage5Failure}, 30s,
         {}, {}, true},
        // The board goes once the program has read the last page's answer, in the second before the next
        // link test: the board having sent it is not enough, as the program may not have taken it in yet.
        // The program is held meanwhile, so that the board is gone before that second is over.
        {"port lost between writing and the second link test", {}, Raw(Image), 1, {OpenFailure, Stage6Failure},
         30s,
         [](Live &live) {
             const std::size_t pages = Image.size() / 64;
             if (WaitForText(live.dir / "cli.out", "status: AA \n", 20s, pages) && live.cli.Pause()) {
                 live.board.Stop();
                 live.cli.Resume();
             }
         },
         {}, true, false, true, true},
        {"named port does not exist", {}, Raw(Image), 1, {"no such device", OpenFailure, Stage3Failure}, 30s, {},
         "/dev/tarnwick-no-such-port"},
        {"named port is a regular file", {}, Raw(Image), 1, {"not a terminal", OpenFailure, Stage3Failure}, 30s,
         {}, "@regular"},
        {"named port is a FIFO nobody writes", {}, Raw(Image), 1, {"not a terminal", OpenFailure, Stage3Failure},
         30s, {}, "@fifo"},
        {"named port is a device but no terminal", {}, Raw(Image), 1,
         {"not a terminal", OpenFailure, Stage3Failure}, 30s, {}, "/dev/null"},

        // --- the firmware file ---
        // A file with no data would send no page, and the check after the transfer would blame the board:
        // it is refused before the board is touched.
        {"empty raw file", {}, Raw({}), 66, {"fw.blc holds no data to write"}},
        {"empty HEX file", {}, Made([](const fs::path &dir) {
             WriteText(dir / "fw.hex", "");
             return dir / "fw.hex";
         }),
         66, {"fw.hex holds no data to write"}},
        {"HEX file of its end record alone", {}, Made([](const fs::path &dir) {
             WriteText(dir / "fw.hex", ":00000001FF\n");
             return dir / "fw.hex";
         }),
         66, {"fw.hex holds no data to write"}},
        {"a folder", {}, Made([](const fs::path &dir) {
             fs::create_directory(dir / "fw.blc");
             return dir / "fw.blc";
         }),
         66, {"Is a directory"}},
        {"an unreadable file", {}, Made([](const fs::path &dir) {
             WriteBytes(dir / "fw.blc", Image);
             fs::permissions(dir / "fw.blc", fs::perms::none);
             return dir / "fw.blc";
         }),
         66, {"Permission denied"}, 30s, {}, {}, false, true},
        // A HEX file with a defect is refused as it is read, before any board is touched, with where and what.
        {"HEX line that is not a record", {}, Hex([](auto &l) { l.insert(l.begin() + 3, "hello, world"); }), 66,
         {" is not a valid Intel HEX file: line 4: строка не является записью Intel HEX\n"}},
        {"HEX record longer than its count", {}, Hex([](auto &l) { l[4].insert(9, "00"); }), 66,
         {" is not a valid Intel HEX file: line 5: длина записи не совпадает с числом байт\n"}},
        {"HEX record with a bad checksum", {},
         Hex([](auto &l) { l[2].back() = l[2].back() == '0' ? '1' : '0'; }), 66,
         {" is not a valid Intel HEX file: line 3: неверная контрольная сумма записи\n"}},
        {"HEX data beyond 256 KiB", {}, Hex([](auto &l) {
             l.push_back(HexRecord(4, 0, {0x00, 0x04}));
             l.push_back(HexRecord(0, 0x0000, {1, 2, 3, 4}));
         }),
         66, {" is not a valid Intel HEX file: line 66: данные лежат за пределами образа (256 КиБ)\n"}},
        // Data past the flash is the board's to refuse, page by page, once the pages before it are written.
        {"HEX data beyond the flash", {}, Hex([](auto &l) { l.push_back(HexRecord(0, 0x2000, {1, 2, 3, 4})); }), 2,
         {"\nError on Clearing or Writting" + Page(129) + "\n", stuck5}, 45s},
        // A longer raw file is cut at the flash size without a word, and what fits is written.
        {"raw file longer than the flash", {}, Raw(Firmware(10 * 1024)), 0,
         {" is 10240 bytes; the flash holds 8192: the first 8192 are written\n"}, 45s},

        // --- the file changes after the program read it, before "Старт": the bytes read are the ones written ---
        {"file garbled before Старт", {}, Hex(), 0, {}, 30s,
         ChangeFileAfterChoice([](const fs::path &file) {
             std::string text = ReadText(file);
             text[text.find('\n') + 5] = 'X';
             WriteText(file, text);
         }), {}, false, false, false, true},
        {"file emptied before Старт", {}, Raw(Image), 0, {}, 30s,
         ChangeFileAfterChoice([](const fs::path &file) { WriteBytes(file, {}); }), {}, false, false, false, true},
        {"file removed before Старт", {}, Raw(Image), 0, {}, 30s,
         ChangeFileAfterChoice([](const fs::path &file) { fs::remove(file); }), {}, false, false, false, true},
        {"file replaced before Старт", {}, Raw(Image), 0, {}, 30s,
         ChangeFileAfterChoice([](const fs::path &file) { WriteBytes(file, Other); }), {}, false, false, false, true},
    };
    // clang-format on
    return cases;
}

} // namespace

// The row's exit code and words, as the checks below judge them.
bool EndedAsExpected(const Case &c, const Outcome &o, bool fast) {
    if (!o.boardStarted || !o.run.exit)
        return false;
    const bool otherwise = fast && c.fastExit >= 0;
    if (*o.run.exit != (otherwise ? c.fastExit : c.exit))
        return false;
    // A text wanted at the start of a line ("\n...") may be the first line.
    for (const std::string &wanted : otherwise ? c.fastStderrHas : c.stderrHas)
        if (("\n" + o.run.err).find(wanted) == std::string::npos)
            return false;
    return true;
}

// Every row, in the default mode or with --fast: the same exit code and the same words.
void RunBattery(bool fast) {
    const std::vector<Case> &cases = Cases();
    const bool root = ::geteuid() == 0;
    std::vector<Outcome> outcomes(cases.size());

    std::vector<std::size_t> parallel, alone;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if ((cases[i].needsNonRoot && root) || (fast && cases[i].defaultModeOnly))
            continue;
        (cases[i].alone ? alone : parallel).push_back(i);
    }

    // Rows run side by side: each waits on timers most of its time. A row that frees its terminal
    // runs on its own afterwards, so no other row's board can be given the same terminal name.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 6; ++w)
        workers.emplace_back([&] {
            for (std::size_t k; (k = next++) < parallel.size();)
                outcomes[parallel[k]] = RunCase(cases[parallel[k]], fast);
        });
    for (std::thread &t : workers)
        t.join();
    for (std::size_t i : alone)
        outcomes[i] = RunCase(cases[i], fast);

    // Six rows side by side on a small machine: one may be held up for longer than a page's 50 ms answer
    // window (a board that gets its frame a second late, seen on a loaded build machine), which ends it
    // in a way no fault of the program explains. A row that did not end as expected gets one more run, on
    // its own; the second outcome is the one judged, and the first is printed beside the table.
    std::ostringstream again;
    for (std::size_t i : parallel)
        if (!EndedAsExpected(cases[i], outcomes[i], fast)) {
            again << cases[i].name << ": ran again alone, the first run ended with exit "
                  << outcomes[i].run.exit.value_or(-1) << "\n"
                  << outcomes[i].log.substr(outcomes[i].log.size() > 1500 ? outcomes[i].log.size() - 1500 : 0);
            outcomes[i] = RunCase(cases[i], fast);
        }

    std::ostringstream table;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const Outcome &o = outcomes[i];
        if (c.needsNonRoot && root) {
            table << std::setw(52) << std::left << c.name << " skipped (root reads any file)\n";
            continue;
        }
        if (fast && c.defaultModeOnly) {
            table << std::setw(52) << std::left << c.name << " skipped (no such pause in fast mode)\n";
            continue;
        }
        SCOPED_TRACE(c.name);
        const auto report = [&] {
            return "\n--- stdout\n" + o.run.out + "--- stderr\n" + o.run.err + "--- board\n" +
                   o.log.substr(o.log.size() > 3000 ? o.log.size() - 3000 : 0);
        };
        if (!o.boardStarted) {
            ADD_FAILURE() << "the board did not start";
            continue;
        }
        if (!o.run.exit) {
            ADD_FAILURE() << "still running after " << c.bound.count() << " s" << report();
            continue;
        }
        const bool otherwise = fast && c.fastExit >= 0;
        const int exit = otherwise ? c.fastExit : c.exit;
        EXPECT_EQ(*o.run.exit, exit) << report();
        for (const std::string &wanted : otherwise ? c.fastStderrHas : c.stderrHas)
            EXPECT_NE(("\n" + o.run.err).find(wanted), std::string::npos) << "wanted: " << wanted << report();
        // Written at a normal end only: not after a failed check, nor when it never started.
        EXPECT_EQ(o.run.settingsWritten, exit == 0 || exit == 2) << report();
        EXPECT_EQ(StrayPages(o.dump, o.image), std::vector<std::size_t>{}) << report();
        if (exit == 0) {
            // Nothing is said beyond the lines the row expects (and the two prompts, with --verbose).
            std::string said = o.run.err;
            for (const std::string &wanted : c.stderrHas)
                if (const std::size_t at = said.find(wanted); at != std::string::npos) {
                    const std::size_t line = said.rfind('\n', at);
                    const std::size_t from = line == std::string::npos ? 0 : line + 1;
                    said.erase(from, at + wanted.size() - from);
                }
            EXPECT_EQ(said, c.verbose ? std::string(Stage1Text) + "\n" + Stage2Text + "\n" : std::string());
            EXPECT_EQ(o.dump, Flashed(o.image, Flash)) << report();
            EXPECT_NE(o.run.settings.find("Cnt=1"), std::string::npos) << o.run.settings;
        }
        table << std::setw(52) << std::left << c.name << " exit " << std::setw(3) << o.run.exit.value_or(-1)
              << std::fixed << std::setprecision(1) << std::setw(6) << std::right << o.run.seconds << " s\n";
    }
    std::cout << table.str() << again.str();
}

TEST(FaultBattery, EveryFaultEndsWithItsOutcome) { RunBattery(false); }

TEST(FaultBattery, EveryFaultEndsWithItsOutcomeInFastMode) { RunBattery(true); }
