// tarnwick-station.exe under Wine on a virtual X display of the suite's own, against tarnwick-board: the
// COM ports are links in the Wine prefix to the emulator's terminals (a board plugged in is a link made,
// unplugged a link removed), and station-driver.exe plays the operator and reads the window: its tiles
// say in their window text what they show (name | port | serial | sign words | share | marks | time).
#include "WineRun.h"
#include "support/CliRun.h"

#include "IniFile.h"
#include "Sha256.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

using namespace e2e;

namespace {

const auto Bound = 150s;

struct Control {
    std::string cls;
    bool shown = false, enabled = false;
    std::string text;
    std::vector<std::string> fields; // a tile's lines
};

std::vector<Control> ReadDump(const fs::path &path) {
    std::vector<Control> controls;
    for (const std::string &line : Lines(ReadText(path))) {
        std::vector<std::string> parts;
        std::stringstream in(line);
        std::string part;
        while (std::getline(in, part, '\t'))
            parts.push_back(part);
        if (parts.size() < 3)
            continue;
        Control c{parts[0], parts[1] == "1", parts[2] == "1", parts.size() > 3 ? parts[3] : "", {}};
        for (std::size_t at = 0;;) {
            const std::size_t bar = c.text.find(" | ", at);
            c.fields.push_back(c.text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 3;
        }
        controls.push_back(c);
    }
    return controls;
}

std::vector<Control> Tiles(const std::vector<Control> &controls) {
    std::vector<Control> tiles;
    for (const Control &c : controls)
        if (c.cls == "TarnwickTile")
            tiles.push_back(c);
    return tiles;
}

// The control with this text, or one whose text starts with it.
const Control *Find(const std::vector<Control> &controls, const std::string &start) {
    for (const Control &c : controls)
        if (c.text.rfind(start, 0) == 0)
            return &c;
    return nullptr;
}

// "12,3 с": the time a board took, as the tile writes it.
bool IsTime(const std::string &text) {
    const std::size_t comma = text.find(',');
    return comma != std::string::npos && comma > 0 && text.size() == comma + 2 + std::string(" с").size() &&
           text.substr(comma + 2) == " с";
}

int Counter(const fs::path &dir) {
    IniFile ini((dir / "Tarnwick.ini").string());
    return ini.Load() ? ini.ReadInteger("Counter", "Cnt", -1) : -1;
}

std::vector<json::Value> Records(const fs::path &file) {
    std::vector<json::Value> records;
    for (const std::string &line : Lines(Lf(ReadText(file))))
        if (auto r = json::Parse(line))
            records.push_back(*r);
    return records;
}

class WineStationTest : public WineDisplaySuite {
public:
    static void SetUpTestSuite() { StartDisplay("station", WINDOWS_STATION); }
    static void TearDownTestSuite() { StopDisplay("station"); }

protected:
    // The station in dir, its output in station.out and station.err.
    static std::unique_ptr<Child> Station(const fs::path &dir, const std::vector<std::string> &args,
                                          const std::vector<std::string> &env = {},
                                          const std::string &exe = WINDOWS_STATION) {
        std::vector<std::string> command = {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX};
        command.insert(command.end(), env.begin(), env.end());
        command.insert(command.end(), {WINE_RUN, exe});
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<Child>(command, dir, dir / "station.out", dir / "station.err");
    }
    // One run of the driver; its log is the result's out.
    static CliResult Drive(const fs::path &dir, const std::vector<std::string> &steps) {
        std::vector<std::string> command = {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX,
                                            WINE_RUN, STATION_DRIVER};
        command.insert(command.end(), steps.begin(), steps.end());
        return RunCommand(dir, command, Bound);
    }
    static std::string Dump(const fs::path &dir, const std::string &name) {
        return "dump:" + WindowsPath(dir / name);
    }

};

} // namespace

// All at once: three boards on their slots, "Старт" pressed with Enter; the good one passes, the one whose
// link test goes unanswered and the one answering a page with E2 fail, each on its tile, with no message
// box; the records name the slots, the good image is counted, and the flashes are what each board got.
TEST_F(WineStationTest, ThreeBoardsAtOnceEachOnItsTile) {
    ScratchDir dir("wine-station-three");
    const Bytes image = Firmware(2048, 5);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Counter]\r\nCnt=5\r\n[Record]\r\nFile=records.jsonl\r\n[Station]\r\n"
                                    "Firmware=fw.blc\r\nSlot1=COM31\r\nName1=Гнездо 1\r\nSlot2=COM32\r\n"
                                    "Name2=Гнездо 2\r\nSlot3=COM33\r\nName3=Гнездо 3\r\nSlot4=COM34\r\n"
                                    "Name4=Гнездо 4\r\n");
    Board board(dir.Path(), {"--boards", "3", "--board", "1", "--test-answer", "none", "--board", "2",
                             "--page-answer", "2=E2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 3));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(31, terminals[0]), second(32, terminals[1]), third(33, terminals[2]);
    // A port that is no serial port: it will not open.
    ComPort fourth(34, "/dev/null");

    auto station = Station(dir.Path(), {});
    const CliResult drive = Drive(
        dir.Path(), {"find", "wait:Гнездо 3 | COM33 |  | ● Плата подключена",
                     "wait:Гнездо 4 | COM34 |  | ● Плата подключена", Dump(dir.Path(), "before.txt"),
                     "key:RETURN", "wait:Успешно: 1    Ошибок: 3", "nodialog", Dump(dir.Path(), "after.txt"),
                     // Enter again once the round is over: "Старт" has the keyboard back.
                     "wait:Подключите платы и нажмите «Старт»", "key:RETURN", "wait:Успешно: 2    Ошибок: 6",
                     "close", "exit:1"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 1);

    const std::vector<Control> before = ReadDump(dir / "before.txt");
    const std::vector<Control> tilesBefore = Tiles(before);
    ASSERT_EQ(tilesBefore.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(tilesBefore[i].fields[0], "Гнездо " + std::to_string(i + 1));
        EXPECT_EQ(tilesBefore[i].fields[3], "● Плата подключена, ждёт «Старт»");
    }
    const Control *firmware = Find(before, "Прошивка: fw.blc, 2048 байт, ");
    ASSERT_NE(firmware, nullptr);
    EXPECT_NE(firmware->text.find(", SHA-256 " + Sha256::Hex(image).substr(0, 16)), std::string::npos)
        << firmware->text;

    const std::vector<Control> after = ReadDump(dir / "after.txt");
    const std::vector<Control> tiles = Tiles(after);
    ASSERT_EQ(tiles.size(), 4u);
    // The result, what it means and what to do, the program's own words.
    struct Expected {
        std::string words, share, marks, help, detail;
    };
    const Expected expected[] = {
        {"✔ УСПЕШНО", "100 %", "5/5", "", ""},
        {"✖ ОШИБКА: загрузчик не отвечает", "0 %", "1/5",
         "Плата не ответила на проверку связи: переподключите её и запишите снова",
         "the board did not answer while testing the link: was it unplugged?"},
        {"✖ ОШИБКА: плата отвергла страницу 3", "6 %", "2/5",
         "Ошибка контрольной суммы: данные искажены по пути — проверьте кабель, запишите плату снова",
         "Control Sum Error on Data transmitting for Page #3"},
        {"⊘ ПОРТ НЕ ОТКРЫВАЕТСЯ", "0 %", "0/5",
         "Переподключите плату; если не поможет, проверьте драйвер моста CP210x", "not a serial port"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(tiles[i].text);
        ASSERT_EQ(tiles[i].fields.size(), 9u);
        EXPECT_EQ(tiles[i].fields[1], "COM3" + std::to_string(i + 1));
        EXPECT_EQ(tiles[i].fields[3], expected[i].words);
        EXPECT_EQ(tiles[i].fields[4], expected[i].share);
        EXPECT_EQ(tiles[i].fields[5], expected[i].marks);
        EXPECT_TRUE(IsTime(tiles[i].fields[6])) << tiles[i].fields[6];
        EXPECT_EQ(tiles[i].fields[7], expected[i].help);
        EXPECT_EQ(tiles[i].fields[8], expected[i].detail);
    }
    EXPECT_NE(Find(after, "Успешно: 1    Ошибок: 3    Доля ошибок: 75 %    Всего записано: 6"), nullptr);
    const Control *start = Find(after, "Старт");
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->enabled) << "ready for the next set";

    EXPECT_EQ(ReadBytes(dir / "flash-0.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Bytes(8 * 1024, 0xFF));
    EXPECT_EQ(ReadBytes(dir / "flash-2.bin"),
              Flashed(Bytes(image.begin(), image.begin() + 3 * 64), 8 * 1024));
    EXPECT_EQ(Counter(dir.Path()), 7);
    const std::vector<json::Value> records = Records(dir / "records.jsonl");
    ASSERT_EQ(records.size(), 8u);
    std::map<std::string, std::string> results;
    for (const json::Value &r : records)
        results[r["slot"].text] = r["result"].text;
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"Гнездо 1", "success"},
                                                           {"Гнездо 2", "failed-check"},
                                                           {"Гнездо 3", "page-error"},
                                                           {"Гнездо 4", "failed-check"}}));
}

// Continuous: one COM port plugged in twice, a board each time. The first is updated once however long it
// stays, its tile goes back to waiting when it is taken out, and the second is updated as it comes.
TEST_F(WineStationTest, ContinuousThroughTwoPluggingsOfOnePort) {
    ScratchDir dir("wine-station-watch");
    const Bytes image = Firmware(1024, 6);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Record]\r\nFile=records.jsonl\r\n");
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    Board boardA(dir / "a", {}), boardB(dir / "b", {});
    ASSERT_FALSE(boardA.Port().empty());
    ASSERT_FALSE(boardB.Port().empty());
    fs::remove(fs::path(WINE_PREFIX) / "dosdevices" / "com34");

    auto station = Station(dir.Path(), {"--watch", "--port", "COM34", "fw.blc"});
    CliResult drive = Drive(dir.Path(), {"find", "wait:COM34 | COM34 |  | ○ Ожидание платы"});
    ASSERT_EQ(drive.exit, 0) << drive.out;
    std::unique_ptr<ComPort> plugged = std::make_unique<ComPort>(34, boardA.Port());
    drive = Drive(dir.Path(), {"find", "wait:✔ УСПЕШНО — снимите плату"});
    ASSERT_EQ(drive.exit, 0) << drive.out;
    // Left plugged in a while: never updated twice.
    std::this_thread::sleep_for(2s);
    drive = Drive(dir.Path(), {"find", Dump(dir.Path(), "first.txt")});
    ASSERT_EQ(drive.exit, 0) << drive.out;
    plugged.reset();
    drive = Drive(dir.Path(), {"find", "wait:○ Ожидание платы", Dump(dir.Path(), "unplugged.txt")});
    ASSERT_EQ(drive.exit, 0) << drive.out;
    plugged = std::make_unique<ComPort>(34, boardB.Port());
    drive = Drive(dir.Path(),
                  {"find", "wait:Успешно: 2", "nodialog", Dump(dir.Path(), "second.txt"), "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    boardA.Stop();
    boardB.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);

    const std::vector<Control> first = ReadDump(dir / "first.txt");
    EXPECT_NE(Find(first, "Успешно: 1    Ошибок: 0"), nullptr);
    ASSERT_EQ(Tiles(first).size(), 1u);
    EXPECT_EQ(Tiles(first)[0].fields[3], "✔ УСПЕШНО — снимите плату");
    const Control *start = Find(first, "Старт");
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->enabled) << "continuous: nothing to press";
    ASSERT_EQ(Tiles(ReadDump(dir / "unplugged.txt")).size(), 1u);
    EXPECT_EQ(Tiles(ReadDump(dir / "unplugged.txt"))[0].fields[5], "0/5");
    ASSERT_EQ(Tiles(ReadDump(dir / "second.txt")).size(), 1u);
    EXPECT_EQ(Tiles(ReadDump(dir / "second.txt"))[0].fields[3], "✔ УСПЕШНО — снимите плату");

    EXPECT_EQ(boardA.Dump(), Flashed(image, 8 * 1024));
    EXPECT_EQ(boardB.Dump(), Flashed(image, 8 * 1024));
    EXPECT_EQ(Counter(dir.Path()), 2);
    const std::vector<json::Value> records = Records(dir / "records.jsonl");
    ASSERT_EQ(records.size(), 2u);
    for (const json::Value &r : records) {
        EXPECT_EQ(r["result"].text, "success");
        // A slot named by --port alone has no name of its own to record.
        EXPECT_FALSE(r.Has("slot"));
    }
}

// All at once, three rounds: the board is pulled out while its flash is written (the emulator's link, and
// so the COM port, goes away) and put back after the round. Each time its tile says it was unplugged while
// written, as the port is looked at again when the board ends, not taken from the station's last look.
TEST_F(WineStationTest, ABoardPulledOutWhileWrittenSaysSoOnItsTile) {
    ScratchDir dir("wine-station-pulled");
    WriteBytes(dir / "fw.blc", Firmware(4096, 11));
    WriteText(dir / "Tarnwick.ini", "[Station]\r\nFirmware=fw.blc\r\nSlot1=COM29\r\nName1=Гнездо 1\r\n");
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Board board(dir.Path(), {"--links", links.string(), "--control", control.string()});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(29, (links / "board0").string());

    auto station = Station(dir.Path(), {});
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CliResult drive = Drive(dir.Path(), {"find", "wait:Гнездо 1 | COM29 |  | ● Плата подключена",
                                             "press:Старт", "wait:Запись программы"});
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
        std::ofstream(control) << "unplug 0\n";
        const std::string after = "after-" + std::to_string(round) + ".txt";
        drive = Drive(dir.Path(),
                      {"find", "wait:Ошибок: " + std::to_string(round), "nodialog", Dump(dir.Path(), after)});
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
        const std::vector<Control> tiles = Tiles(ReadDump(dir / after));
        ASSERT_EQ(tiles.size(), 1u);
        EXPECT_EQ(tiles[0].fields[3], "✖ ОШИБКА: плата отключена во время записи") << tiles[0].text;
        std::ofstream(control) << "plug 0 new\n";
    }
    const CliResult drive = Drive(dir.Path(), {"find", "close", "exit:1"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 1);
}

// Continuous: the board on one COM port swapped for another with no pause, three times in a row. The
// prefix's link leads to the emulator's own link, which "plug 0 new" points at once at a new terminal
// (mostly under the same number) with an erased board behind it: each board is updated, as its own
// plugging, and the tile of the board taken out never shows its result over the one put in.
TEST_F(WineStationTest, ContinuousUpdatesABoardSwappedAtOnce) {
    ScratchDir dir("wine-station-swaps");
    const Bytes image = Firmware(4096, 10);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Record]\r\nFile=records.jsonl\r\n");
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Board board(dir.Path(), {"--links", links.string(), "--control", control.string()});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(39, (links / "board0").string());

    auto station = Station(dir.Path(), {"--watch", "--port", "COM39", "fw.blc"});
    CliResult drive = Drive(dir.Path(), {"find", "wait:Успешно: 1", "wait:✔ УСПЕШНО — снимите плату"});
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    for (int swap = 1; swap <= 3; ++swap) {
        SCOPED_TRACE("swap " + std::to_string(swap));
        std::ofstream(control) << "unplug 0\nplug 0 new\n";
        const std::string during = "during-" + std::to_string(swap) + ".txt";
        drive = Drive(dir.Path(),
                      {"find", "wait:Запись программы", Dump(dir.Path(), during),
                       "wait:Успешно: " + std::to_string(swap + 1), "wait:✔ УСПЕШНО — снимите плату"});
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
        const std::vector<Control> tiles = Tiles(ReadDump(dir / during));
        ASSERT_EQ(tiles.size(), 1u);
        EXPECT_EQ(tiles[0].fields[3].find("✔"), std::string::npos) << tiles[0].text;
    }
    // Left plugged in: never updated again.
    std::this_thread::sleep_for(2s);
    drive = Drive(dir.Path(), {"find", "wait:Успешно: 4    Ошибок: 0", "nodialog", "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);
    EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024)) << "the last board put in holds the image";
    EXPECT_EQ(Counter(dir.Path()), 4);
    const std::vector<json::Value> records = Records(dir / "records.jsonl");
    ASSERT_EQ(records.size(), 4u) << "one a plugging";
    for (const json::Value &r : records)
        EXPECT_EQ(r["result"].text, "success");
}

// Through the library: no slot named, so each device SiUSBXp.dll lists gets a tile named by its number,
// with the serial number the library tells; "Старт" clicked updates both, and no read ever waits.
TEST_F(WineStationTest, TwoBoardsThroughTheLibrary) {
    ScratchDir dir("wine-station-library");
    const Bytes image = Firmware(1500, 7);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Port]\r\nBridge=library\r\n[Station]\r\nFirmware=fw.blc\r\n");
    fs::create_directories(dir / "app");
    fs::copy_file(WINDOWS_STATION, dir / "app" / "tarnwick-station.exe");
    fs::copy_file(fs::path(DOUBLE_DIR) / "siusbxp-double" / "SiUSBXp.dll", dir / "app" / "SiUSBXp.dll");
    Board board(dir.Path(), {"--boards", "2"});
    ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 2));
    const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
    ComPort first(35, terminals[0]), second(36, terminals[1]);

    auto station = Station(dir.Path(), {}, {"SIUSBXP_DOUBLE_PORTS=COM35,COM36", "SIUSBXP_DOUBLE_BLOCK=1"},
                           (dir / "app" / "tarnwick-station.exe").string());
    const CliResult drive =
        Drive(dir.Path(), {"find", "wait:SiUSBXp:1 | SiUSBXp:1 |  | ● Плата подключена", "press:Старт",
                           "wait:Успешно: 2", "nodialog", Dump(dir.Path(), "after.txt"), "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);
    const std::vector<Control> tiles = Tiles(ReadDump(dir / "after.txt"));
    ASSERT_EQ(tiles.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(tiles[i].text);
        EXPECT_EQ(tiles[i].fields[0], "SiUSBXp:" + std::to_string(i));
        EXPECT_EQ(tiles[i].fields[2], "DBL" + std::to_string(i));
        EXPECT_EQ(tiles[i].fields[3], "✔ УСПЕШНО");
    }
    EXPECT_EQ(ReadText(dir / "station.err").find("SI_Read asked for"), std::string::npos);
    EXPECT_EQ(ReadBytes(dir / "flash-0.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Flashed(image, 8 * 1024));
    EXPECT_EQ(Counter(dir.Path()), 2);
}

// Continuous, through the library: the board behind its one device swapped with no pause, twice. The
// stand-in's serial number tells which terminal is behind the device, as a real bridge's tells the board
// it is on: each board is updated, under its own serial number, and is not taken for the one before.
TEST_F(WineStationTest, ContinuousThroughTheLibraryUpdatesABoardSwappedAtOnce) {
    ScratchDir dir("wine-station-library-swaps");
    const Bytes image = Firmware(4096, 11);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Port]\r\nBridge=library\r\n[Record]\r\nFile=records.jsonl\r\n");
    fs::create_directories(dir / "app");
    fs::copy_file(WINDOWS_STATION, dir / "app" / "tarnwick-station.exe");
    fs::copy_file(fs::path(DOUBLE_DIR) / "siusbxp-double" / "SiUSBXp.dll", dir / "app" / "SiUSBXp.dll");
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Board board(dir.Path(), {"--links", links.string(), "--control", control.string()});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(40, (links / "board0").string());

    auto station = Station(dir.Path(), {"--watch", "fw.blc"},
                           {"SIUSBXP_DOUBLE_PORTS=COM40", "SIUSBXP_DOUBLE_SERIALS=terminal"},
                           (dir / "app" / "tarnwick-station.exe").string());
    std::vector<std::string> serials;
    for (int swap = 0; swap <= 2; ++swap) {
        SCOPED_TRACE("swap " + std::to_string(swap));
        if (swap > 0)
            std::ofstream(control) << "unplug 0\nplug 0 new\n";
        const std::string done = "done-" + std::to_string(swap) + ".txt";
        const CliResult drive = Drive(dir.Path(), {"find", "wait:Успешно: " + std::to_string(swap + 1),
                                                   "wait:✔ УСПЕШНО — снимите плату", Dump(dir.Path(), done)});
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
        const std::vector<Control> tiles = Tiles(ReadDump(dir / done));
        ASSERT_EQ(tiles.size(), 1u);
        EXPECT_EQ(tiles[0].fields[2].rfind("DBL0-", 0), 0u) << tiles[0].text;
        serials.push_back(tiles[0].fields[2]);
    }
    const CliResult drive =
        Drive(dir.Path(), {"find", "wait:Успешно: 3    Ошибок: 0", "nodialog", "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);
    EXPECT_NE(serials[0], serials[1]);
    EXPECT_NE(serials[1], serials[2]);
    EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
    EXPECT_EQ(Records(dir / "records.jsonl").size(), 3u);
}

// Continuous, through the library: two boards written at once, and the first (number 0) pulled out in the
// middle, so that the library lists the second as number 0 now. The tile where the second is found never
// shows the first one's end, the second is updated once, and the first fails as a pulled board does.
TEST_F(WineStationTest, LibraryRenumberingDuringAnUpdateShowsNoResultOverAnotherBoard) {
    ScratchDir dir("wine-station-library-renumbered");
    const Bytes image = Firmware(6144, 12);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Port]\r\nBridge=library\r\n[Record]\r\nFile=records.jsonl\r\n");
    fs::create_directories(dir / "app");
    fs::copy_file(WINDOWS_STATION, dir / "app" / "tarnwick-station.exe");
    fs::copy_file(fs::path(DOUBLE_DIR) / "siusbxp-double" / "SiUSBXp.dll", dir / "app" / "SiUSBXp.dll");
    const fs::path links = dir / "boards", control = dir / "boards.ctl";
    Board board(dir.Path(), {"--boards", "2", "--links", links.string(), "--control", control.string()});
    ASSERT_FALSE(board.Port().empty());
    ComPort first(41, (links / "board0").string()), second(42, (links / "board1").string());

    auto station = Station(dir.Path(), {"--watch", "fw.blc"},
                           {"SIUSBXP_DOUBLE_PORTS=COM41,COM42", "SIUSBXP_DOUBLE_SERIALS=terminal"},
                           (dir / "app" / "tarnwick-station.exe").string());
    CliResult drive = Drive(dir.Path(), {"find", "wait:SiUSBXp:1 | SiUSBXp:1 | DBL1-",
                                         "wait:Запись программы", Dump(dir.Path(), "writing.txt")});
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    std::ofstream(control) << "unplug 0\n";
    drive = Drive(dir.Path(), {"find", "wait:Успешно: 1    Ошибок: 1", "nodialog"});
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    std::this_thread::sleep_for(2s);
    drive = Drive(dir.Path(), {"find", Dump(dir.Path(), "after.txt"), "close", "exit:1"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 1);

    for (const Control &tile : Tiles(ReadDump(dir / "writing.txt")))
        EXPECT_EQ(tile.fields[3].find("✔"), std::string::npos) << "both in flight: " << tile.text;
    bool secondShown = false;
    for (const Control &tile : Tiles(ReadDump(dir / "after.txt"))) {
        SCOPED_TRACE(tile.text);
        ASSERT_GE(tile.fields.size(), 4u);
        // Where the second board is found, its own end, never the first one's failure.
        if (tile.fields[2].rfind("DBL1-", 0) == 0) {
            secondShown = true;
            EXPECT_EQ(tile.fields[3], "✔ УСПЕШНО — снимите плату");
        }
    }
    EXPECT_TRUE(secondShown);
    EXPECT_EQ(ReadBytes(dir / "flash-1.bin"), Flashed(image, 8 * 1024));
    const std::vector<json::Value> records = Records(dir / "records.jsonl");
    ASSERT_EQ(records.size(), 2u) << "the second is not updated again under its new number";
    std::map<std::string, int> results;
    for (const json::Value &r : records)
        ++results[r["result"].text];
    EXPECT_EQ(results["success"], 1);
}

// Twenty-four slots on a 1280x1024 screen: the window stays inside the work area, and the rows it cannot
// hold scroll.
TEST_F(WineStationTest, ManySlotsStayInsideTheScreen) {
    ScratchDir dir("wine-station-many");
    std::string ini = "[Station]\r\n";
    for (int i = 1; i <= 24; ++i)
        ini += "Slot" + std::to_string(i) + "=COM" + std::to_string(60 + i) + "\r\nName" + std::to_string(i) +
               "=Гнездо " + std::to_string(i) + "\r\n";
    WriteText(dir / "Tarnwick.ini", ini);
    auto station = Station(dir.Path(), {});
    const CliResult drive = Drive(
        dir.Path(), {"find", "wait:Гнездо 24 | COM84 |  | ○ Ожидание платы", "inside", "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_NE(drive.out.find("tiles in view, "), std::string::npos) << drive.out;
    EXPECT_EQ(drive.out.find(" 0 below"), std::string::npos)
        << "six rows do not fit 1024 pixels: " << drive.out;
    EXPECT_EQ(code, 0);
}

// [Station] Sha256 of another build: the firmware line says so with both digests, and "Старт" stays greyed.
TEST_F(WineStationTest, AnotherBuildThanTheApprovedIsRefused) {
    ScratchDir dir("wine-station-approved");
    const Bytes image = Firmware(640, 9);
    WriteBytes(dir / "fw.blc", image);
    const std::string other = Sha256::Hex(Firmware(640, 10));
    WriteText(dir / "Tarnwick.ini", "[Station]\r\nLocked=1\r\nFirmware=fw.blc\r\nSha256=" + other +
                                        "\r\nSlot1=COM38\r\nName1=Гнездо A\r\n");
    auto station = Station(dir.Path(), {});
    const CliResult drive = Drive(dir.Path(), {"find", "wait:Прошивка: fw.blc: прошивка не утверждена",
                                               Dump(dir.Path(), "refused.txt"), "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);
    const std::vector<Control> shown = ReadDump(dir / "refused.txt");
    const Control *line = Find(shown, "Прошивка: ");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text, "Прошивка: fw.blc: прошивка не утверждена — SHA-256 файла " + Sha256::Hex(image) +
                              ", утверждена " + other + " ([Station] Sha256 в Tarnwick.ini)");
    const Control *start = Find(shown, "Старт");
    ASSERT_NE(start, nullptr);
    EXPECT_FALSE(start->enabled);
}

// [Station] Locked=1: the window offers nothing that changes the firmware, the way or the slots, and says
// why; a command line that names one of them is refused. The file's continuous way still updates a board.
TEST_F(WineStationTest, LockKeepsTheFileSettings) {
    ScratchDir dir("wine-station-lock");
    const Bytes image = Firmware(640, 8);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini",
              "[Station]\r\nLocked=1\r\nFirmware=fw.blc\r\nMode=watch\r\nSlot1=COM37\r\n"
              "Name1=Гнездо A\r\n");
    const CliResult refused = RunCommand(
        dir.Path(),
        {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX, WINE_RUN, WINDOWS_STATION, "--all"},
        Bound);
    EXPECT_EQ(refused.exit, 64);
    EXPECT_NE(Lf(refused.err)
                  .find("tarnwick-station: Tarnwick.ini locks the firmware, the way of running and the "
                        "slots ([Station] Locked=1); change them there\n"),
              std::string::npos)
        << refused.err;

    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    auto station = Station(dir.Path(), {});
    CliResult drive = Drive(dir.Path(), {"find", "wait:Гнездо A", Dump(dir.Path(), "locked.txt")});
    ASSERT_EQ(drive.exit, 0) << drive.out;
    ComPort com(37, board.Port());
    drive = Drive(dir.Path(), {"find", "wait:✔ УСПЕШНО", "close", "exit:0"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 0);

    const std::vector<Control> locked = ReadDump(dir / "locked.txt");
    for (const char *hidden : {"Выбрать прошивку…", "Все сразу", "Непрерывно"}) {
        const Control *c = Find(locked, hidden);
        ASSERT_NE(c, nullptr) << hidden;
        EXPECT_FALSE(c->shown) << hidden;
    }
    const Control *lock = Find(locked, "Настройки заблокированы в Tarnwick.ini");
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(lock->shown);
    EXPECT_EQ(lock->text, "Настройки заблокированы в Tarnwick.ini: Непрерывно");
    EXPECT_EQ(board.Dump(), Flashed(image, 8 * 1024));
}

// Closing while a board is written asks once; "No" leaves the run alone, "Yes" stops the board as Ctrl-C
// stops the console's, recorded as interrupted, and the window ends with 130.
TEST_F(WineStationTest, ClosingInFlightAsksAndStopsTheBoard) {
    ScratchDir dir("wine-station-close");
    const Bytes image = Firmware(8 * 1024, 9);
    WriteBytes(dir / "fw.blc", image);
    WriteText(dir / "Tarnwick.ini", "[Record]\r\nFile=records.jsonl\r\n");
    Board board(dir.Path(), {});
    ASSERT_FALSE(board.Port().empty());
    ComPort com(38, board.Port());
    auto station = Station(dir.Path(), {"--watch", "--port", "COM38", "fw.blc"});
    const CliResult drive = Drive(dir.Path(), {"find", "wait:Запись программы", "close", "answer:no",
                                               "wait:Запись программы", "close", "answer:yes", "exit:130"});
    const std::optional<int> code = station->Wait(30s);
    board.Stop();
    ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
    EXPECT_EQ(code, 130);
    EXPECT_EQ(Count(drive.out, "Идёт запись: 1 плата. Прервать и закрыть?"), 2u) << drive.out;
    const std::vector<json::Value> records = Records(dir / "records.jsonl");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["result"].text, "interrupted");
    const Bytes dump = board.Dump();
    EXPECT_EQ(StrayPages(dump, image), std::vector<std::size_t>{});
    EXPECT_NE(dump, Flashed(image, dump.size()));
    EXPECT_EQ(Counter(dir.Path()), -1) << "an interrupted run writes no settings";
}

// The command line as tarnwick-cli's station takes it, with its help and version on standard output.
TEST_F(WineStationTest, HelpVersionAndAWrongCommandLine) {
    ScratchDir dir("wine-station-help");
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX, WINE_RUN, WINDOWS_STATION});
        return RunCommand(dir.Path(), args, Bound);
    };
    const CliResult version = run({"--version"}), help = run({"--help"}), wrong = run({"--all", "--watch"});
    EXPECT_EQ(version.exit, 0);
    EXPECT_EQ(Lf(version.out).rfind("tarnwick-station ", 0), 0u) << version.out;
    EXPECT_EQ(help.exit, 0);
    EXPECT_EQ(Lf(help.out).rfind("usage: tarnwick-station [--port PORT]... [--all | --watch]", 0), 0u)
        << help.out;
    EXPECT_EQ(wrong.exit, 64);
    EXPECT_EQ(Lf(wrong.err).rfind("tarnwick-station: --all and --watch are two ways of running; choose one\n"
                                  "usage: tarnwick-station ",
                                  0),
              0u)
        << wrong.err;
}

// The user logs off while another program holds the settings' lock, after four boards were updated, and
// the station is ended as soon as it has answered, as Windows may end it. Let go within the station's
// wait, the lock is taken and every count written; held past it, the counts the file did not get are
// said, and the station answers within Windows' patience all the same.
TEST_F(WineStationTest, LogoffWritesTheCountsOwedWhileTheLockIsLetGoInTime) {
    struct Case {
        const char *name;
        std::vector<std::string> unlock; // the driver's step that lets the lock go, if any
        int counter;
    };
    const Case cases[] = {{"let go in time", {"unlock-after:1000"}, 19}, {"held past the wait", {}, 15}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("wine-station-logoff");
        const Bytes image = Firmware(1024, 13);
        WriteBytes(dir / "fw.blc", image);
        WriteText(dir / "Tarnwick.ini",
                  "[Counter]\r\nCnt=15\r\n[Station]\r\nFirmware=fw.blc\r\nSlot1=COM43\r\n"
                  "Slot2=COM44\r\nSlot3=COM45\r\nSlot4=COM46\r\n");
        Board board(dir.Path(), {"--boards", "4"});
        ASSERT_TRUE(WaitForText(dir / "board.out", "\n", 10s, 4));
        const std::vector<std::string> terminals = Lines(ReadText(dir / "board.out"));
        ComPort a(43, terminals[0]), b(44, terminals[1]), d(45, terminals[2]), e(46, terminals[3]);

        auto station = Station(dir.Path(), {});
        std::vector<std::string> steps = {"find", "wait:COM46 | COM46 |  | ● Плата подключена",
                                          "lock:" + WindowsPath(dir / "Tarnwick.ini"), "press:Старт",
                                          "wait:Успешно: 4"};
        steps.insert(steps.end(), c.unlock.begin(), c.unlock.end());
        steps.push_back("endsession");
        const CliResult drive = Drive(dir.Path(), steps);
        station->Wait(30s);
        board.Stop();
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "station.err");
        const long answered = [&] {
            const std::string said = "WM_ENDSESSION answered in ";
            const std::size_t at = drive.out.find(said);
            return at == std::string::npos ? -1L : std::atol(drive.out.c_str() + at + said.size());
        }();
        EXPECT_GE(answered, 0) << drive.out;
        EXPECT_LT(answered, 8000) << "the end waits a bounded time, not the 10 s of a close";
        EXPECT_EQ(Counter(dir.Path()), c.counter) << drive.out << ReadText(dir / "station.err");
        const std::string lost = "tarnwick-station: 4 boards with a whole image could not be counted in " +
                                 WindowsPath(dir / "Tarnwick.ini");
        EXPECT_EQ(Lf(ReadText(dir / "station.err")).find(lost) != std::string::npos, c.counter == 15)
            << ReadText(dir / "station.err");
    }
}
