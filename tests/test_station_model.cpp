// The station model and the station window's panel on a virtual clock: several boards at once, each on its
// own emulated bridge, the continuous way through pluggings, slots, the lock, and closing in flight.
#include "support/FirmwareFiles.h"
#include "support/HeldFileWork.h"
#include "support/Json.h"
#include "support/VirtualLoop.h"

#include "EmulatorBridge.h"
#include "Identity.h"
#include "IniFile.h"
#include "OperatorCause.h"
#include "Protocol.h"
#include "Settings.h"
#include "Sha256.h"
#include "StationCommandLine.h"
#include "StationPanel.h"
#include "UpdateRecord.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A text field of a record line; empty when it is missing or not a text.
std::string JsonString(const std::string &line, const std::string &name) {
    const auto value = json::Parse(line);
    if (!value || !value->Has(name) || (*value)[name].kind != json::Value::Kind::String)
        return {};
    return (*value)[name].text;
}

// A board's bridge that reaches the emulated port its window names, as a serial bridge opens the port
// it is given: the one emulator of that name, or none.
class PortBridge : public BridgeBackend {
public:
    explicit PortBridge(std::map<std::string, std::unique_ptr<EmulatorBridge>> &ports_) : ports(ports_) {}

    SI_STATUS GetNumDevices(DWORD *n) override { return On().GetNumDevices(n); }
    SI_STATUS GetProductString(DWORD d, char *s, DWORD o) override { return On().GetProductString(d, s, o); }
    SI_STATUS Open(DWORD d, SI_HANDLE *h) override { return On().Open(d, h); }
    SI_STATUS Close(SI_HANDLE h) override { return On().Close(h); }
    SI_STATUS SetLineControl(SI_HANDLE h, WORD c) override { return On().SetLineControl(h, c); }
    SI_STATUS SetBaudRate(SI_HANDLE h, DWORD b) override { return On().SetBaudRate(h, b); }
    SI_STATUS Write(SI_HANDLE h, const void *b, DWORD n, DWORD *w) override { return On().Write(h, b, n, w); }
    SI_STATUS Read(SI_HANDLE h, void *b, DWORD n, DWORD *r) override { return On().Read(h, b, n, r); }
    SI_STATUS CheckRXQueue(SI_HANDLE h, DWORD *n) override { return On().CheckRXQueue(h, n); }
    BridgePortInfo PortInfo(SI_HANDLE) const override {
        BridgePortInfo info;
        info.port = named;
        info.serialNumber = "SN-" + named;
        return info;
    }
    void SetNamedPort(const std::string &port) override { named = port; }
    std::string LastOpenError() const override {
        const auto it = ports.find(named);
        return it == ports.end() ? named + ": no such device" : it->second->LastOpenError();
    }

private:
    BridgeBackend &On() {
        const auto it = ports.find(named);
        return it == ports.end() ? static_cast<BridgeBackend &>(none) : *it->second;
    }
    std::map<std::string, std::unique_ptr<EmulatorBridge>> &ports;
    std::string named;
    NoBridge none;
};

// A board's bridge through the vendor's library: the device number it is given names a board (by serial
// number) when it first opens it; from then on it reaches that board under whatever number it has, as the
// library's backend does during an update.
class LibraryStandIn : public BridgeBackend {
public:
    LibraryStandIn(std::map<std::string, std::string> &serialAt_,
                   std::map<std::string, std::unique_ptr<EmulatorBridge>> &boards_)
        : serialAt(serialAt_), boards(boards_) {}

    SI_STATUS GetNumDevices(DWORD *n) override { return On().GetNumDevices(n); }
    SI_STATUS GetProductString(DWORD d, char *s, DWORD o) override { return On().GetProductString(d, s, o); }
    SI_STATUS Open(DWORD d, SI_HANDLE *h) override {
        if (serial.empty())
            serial = serialAt[named];
        return On().Open(d, h);
    }
    SI_STATUS Close(SI_HANDLE h) override { return On().Close(h); }
    SI_STATUS SetLineControl(SI_HANDLE h, WORD c) override { return On().SetLineControl(h, c); }
    SI_STATUS SetBaudRate(SI_HANDLE h, DWORD b) override { return On().SetBaudRate(h, b); }
    SI_STATUS Write(SI_HANDLE h, const void *b, DWORD n, DWORD *w) override { return On().Write(h, b, n, w); }
    SI_STATUS Read(SI_HANDLE h, void *b, DWORD n, DWORD *r) override { return On().Read(h, b, n, r); }
    SI_STATUS CheckRXQueue(SI_HANDLE h, DWORD *n) override { return On().CheckRXQueue(h, n); }
    void SetNamedPort(const std::string &port) override { named = port; }

private:
    BridgeBackend &On() {
        const auto it = boards.find(serial.empty() ? serialAt[named] : serial);
        return it == boards.end() ? static_cast<BridgeBackend &>(none) : *it->second;
    }
    std::map<std::string, std::string> &serialAt;
    std::map<std::string, std::unique_ptr<EmulatorBridge>> &boards; // by serial number
    std::string named, serial;
    NoBridge none;
};

struct StationModelTest : ::testing::Test {
    VirtualLoop loop;
    fs::path dir = fs::temp_directory_path() / ("tarnwick-station-model-" + std::to_string(::getpid()));
    std::vector<std::uint8_t> image = Firmware(1000);
    std::string firmware, settings, record;
    std::map<std::string, std::unique_ptr<EmulatorBridge>> emulators; // by port name
    std::set<std::string> plugged;
    std::map<std::string, int> pluggings;                // by port name: what tells its pluggings apart
    std::vector<std::unique_ptr<EmulatorBridge>> pulled; // boards swapped out, their handles dead

    void SetUp() override {
        fs::create_directories(dir);
        firmware = (dir / "fw.blc").string();
        std::ofstream(firmware, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        Settled(firmware);
        settings = (dir / "Tarnwick.ini").string();
        record = (dir / "updates.jsonl").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    EmulatorBridge &AddPort(const std::string &port, bool plugIn = true, EmulatedDevice device = {}) {
        auto &bridge = emulators[port] = std::make_unique<EmulatorBridge>([this] { return loop.Now; });
        bridge->AddDevice(device);
        if (plugIn)
            plugged.insert(port);
        return *bridge;
    }
    void Unplug(const std::string &port) {
        plugged.erase(port);
        emulators.at(port)->Unplug(0);
    }
    void Plug(const std::string &port) {
        plugged.insert(port);
        ++pluggings[port];
        emulators.at(port)->Plug(0);
    }
    // The board under a port is pulled out and another, never written, put in at once: same name, no look
    // in between.
    EmulatorBridge &Swap(const std::string &port) {
        emulators.at(port)->Unplug(0);
        pulled.push_back(std::move(emulators.at(port)));
        ++pluggings[port];
        EmulatorBridge &fresh = AddPort(port);
        return fresh;
    }
    StationPorts Ports() {
        StationPorts ports;
        ports.list = [this](BridgeWay) { return std::vector<std::string>(plugged.begin(), plugged.end()); };
        ports.present = [this](const std::string &port) { return plugged.count(port) > 0; };
        ports.identity = [](const std::string &port) { return port; };
        ports.plugging = [this](const std::string &port) { return std::to_string(pluggings[port]); };
        ports.makeBridge = [this] { return std::make_unique<PortBridge>(emulators); };
        return ports;
    }
    StationSetup Setup(std::vector<StationSlot> slots = {}) {
        StationSetup setup;
        setup.firmware = firmware;
        setup.slots = std::move(slots);
        setup.record = record;
        return setup;
    }
    bool Holds(EmulatorBridge &bridge) {
        const auto &flash = bridge.Board(0).Flash();
        return std::equal(image.begin(), image.end(), flash.begin());
    }
    std::vector<std::string> RecordLines() {
        std::vector<std::string> lines;
        std::ifstream in(record);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    int FileCount() {
        IniFile ini(settings);
        ini.Load();
        return ini.ReadInteger("Counter", "Cnt", -1);
    }
    static std::vector<std::string> Words(StationPanel &panel) {
        std::vector<std::string> words;
        for (const StationTile &tile : panel.Tiles())
            words.push_back(tile.name + ": " + tile.symbol + " " + tile.words);
        return words;
    }
};

} // namespace

// Three boards at once, each ending its own way; the others go on, and the counts, tiles and records
// tell each board's end.
TEST_F(StationModelTest, BoardsAtOnceEachEndTheirOwnWay) {
    EmulatorBridge &good = AddPort("A");
    AddPort("B").Board(0).Faults().testAnswer = std::vector<std::uint8_t>{};
    EmulatorBridge &refused = AddPort("C");
    refused.Board(0).Faults().pageAnswers[3] = {0xE2};
    StationPanel panel(loop, Setup({{"A", "Гнездо 1"}, {"B", "Гнездо 2"}, {"C", "Гнездо 3"}}), Ports(),
                       settings);
    int beeps = 0, chimes = 0;
    std::size_t startedAtAnEnd = 0;
    panel.OnBoardEnded = [&](bool passed) {
        ++(passed ? chimes : beeps);
        // A press that lands as the last board ends, before its port is closed, starts nothing.
        startedAtAnEnd += panel.Start();
    };
    loop.Advance(600);
    ASSERT_TRUE(panel.CanStart());
    EXPECT_EQ(Words(panel), (std::vector<std::string>{"Гнездо 1: ● Плата подключена, ждёт «Старт»",
                                                      "Гнездо 2: ● Плата подключена, ждёт «Старт»",
                                                      "Гнездо 3: ● Плата подключена, ждёт «Старт»"}));
    EXPECT_EQ(panel.Start(), 3u);
    EXPECT_FALSE(panel.CanStart());
    ASSERT_TRUE(
        loop.RunUntil([&] { return panel.InFlight() == 0 && panel.Model().Boards().empty(); }, 20000));

    EXPECT_EQ(Words(panel),
              (std::vector<std::string>{"Гнездо 1: ✔ УСПЕШНО", "Гнездо 2: ✖ ОШИБКА: загрузчик не отвечает",
                                        "Гнездо 3: ✖ ОШИБКА: плата отвергла страницу 4"}));
    EXPECT_TRUE(Holds(good));
    EXPECT_EQ(panel.Model().Passed(), 1);
    EXPECT_EQ(panel.Model().Failed(), 2);
    EXPECT_EQ(panel.CountsText(), "Успешно: 1    Ошибок: 2    Доля ошибок: 67 %    Всего записано: 1");
    EXPECT_EQ(beeps, 2);
    EXPECT_EQ(chimes, 1);
    EXPECT_EQ(startedAtAnEnd, 0u);
    // Counted as it ended, before any close.
    EXPECT_EQ(FileCount(), 1);
    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 3u);
    std::map<std::string, std::string> resultBySlot;
    for (const std::string &line : lines) {
        resultBySlot[JsonString(line, "slot")] = JsonString(line, "result");
        // No [Station] Name: the computer's.
        EXPECT_EQ(JsonString(line, "station"), ComputerName());
    }
    EXPECT_EQ(resultBySlot, (std::map<std::string, std::string>{{"Гнездо 1", UpdateResult::Success},
                                                                {"Гнездо 2", UpdateResult::FailedCheck},
                                                                {"Гнездо 3", UpdateResult::PageError}}));
    // Ready for the next set without a restart; a board taken out no longer shows its result, one left
    // in keeps it until the next "Старт".
    EXPECT_TRUE(panel.CanStart());
    Unplug("B");
    loop.Advance(600);
    EXPECT_EQ(Words(panel)[1], "Гнездо 2: ○ Ожидание платы");
    Plug("B");
    emulators["B"]->Board(0).Faults().testAnswer.reset();
    loop.Advance(600);
    EXPECT_EQ(Words(panel),
              (std::vector<std::string>{"Гнездо 1: ✔ УСПЕШНО", "Гнездо 2: ● Плата подключена, ждёт «Старт»",
                                        "Гнездо 3: ✖ ОШИБКА: плата отвергла страницу 4"}));
    EXPECT_EQ(panel.Start(), 3u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 3);
}

// Each tile counts its slot's boards since the station started, and after three failures in a row says to
// check the socket and its cable (a board's own fault would not come with each new board); a pass ends it.
// Each way a board can fail at the station, as its tile tells it: the operator's words in Russian, what
// to do, and the program's own text beside them; a port that would not open is a state of its own.
TEST_F(StationModelTest, EachFailureSaysItsCauseInTheOperatorsWords) {
    struct Case {
        std::string port;
        std::string openError; // not empty: the port will not open, and the bridge says this
        std::function<void(BoardFaults &)> fault; // the board's, else none
        TileState state;
        std::string words, help, detail; // help and detail: a part each must hold
    };
    const auto refusing = [](std::uint8_t answer) {
        return [answer](BoardFaults &f) { f.pageAnswers[5] = {answer}; };
    };
    const std::vector<Case> cases = {
        {"/dev/ttyUSB1",
         "/dev/ttyUSB1: permission denied; the user must be in the group that owns the port (uucp): sudo "
         "usermod -aG uucp $USER, then log in again",
         nullptr, TileState::CannotOpen, "НЕТ ДОСТУПА К ПОРТУ", "sudo usermod -aG uucp $USER",
         "permission denied"},
        {"/dev/ttyUSB2", "/dev/ttyUSB2: device busy; another program has the port open (minicom, pid 41)",
         nullptr, TileState::CannotOpen, "ПОРТ ЗАНЯТ", "другой программой", "minicom, pid 41"},
        {"COM3", "COM3: in use by another program", nullptr, TileState::CannotOpen, "ПОРТ ЗАНЯТ",
         "закройте её", "in use by another program"},
        {"COM4", "COM4: the port does not answer; unplug the board and plug it in again", nullptr,
         TileState::CannotOpen, "ПОРТ НЕ ОТВЕЧАЕТ", "подключите её снова", "does not answer"},
        {"COM5", "COM5: no such port; is the board plugged in?", nullptr, TileState::CannotOpen,
         "ПЛАТА НЕ НАЙДЕНА", "подключите плату снова", "no such port"},
        {"D", "", [](BoardFaults &f) { f.testAnswer = std::vector<std::uint8_t>{}; }, TileState::Failed,
         "ОШИБКА: загрузчик не отвечает", "не ответила на проверку связи",
         "did not answer while testing the link"},
        {"E", "",
         [](BoardFaults &f) {
             f.testAnswer = std::vector<std::uint8_t>{0xAA, 0xE2};
         },
         TileState::Failed, "ОШИБКА: проверка связи не пройдена", "не как загрузчик", "AA E2"},
        {"F", "", refusing(0xE2), TileState::Failed, "ОШИБКА: плата отвергла страницу 6", "контрольной суммы",
         "Control Sum Error on Data transmitting for Page #6"},
        {"G", "", refusing(0xE4), TileState::Failed, "ОШИБКА: плата отвергла страницу 6", "число байт",
         "Wrong BYTE's number"},
        {"H", "", refusing(0xEE), TileState::Failed, "ОШИБКА: плата отвергла страницу 6",
         "стирания или записи", "Error on Clearing or Writting Page #6"},
        {"I", "", [](BoardFaults &f) { f.dropAtPage = 8; }, TileState::Failed,
         "ОШИБКА: плата отключена во время записи", "запишите её снова", "did not answer while writing"},
        {"J", "", [](BoardFaults &f) { f.pageAnswers[7] = {}; }, TileState::Failed,
         "ОШИБКА: плата не ответила при записи", "Переподключите", "did not answer while writing the flash"},
    };
    std::vector<StationSlot> slots;
    for (const Case &c : cases) {
        EmulatedDevice device;
        device.failOpen = !c.openError.empty();
        device.openError = c.openError;
        EmulatorBridge &bridge = AddPort(c.port, true, device);
        if (c.fault)
            c.fault(bridge.Board(0).Faults());
        slots.push_back({c.port, c.port});
    }
    StationPanel panel(loop, Setup(slots), Ports(), settings);
    loop.Advance(600);
    ASSERT_EQ(panel.Start(), cases.size());
    // The board at I is pulled out as its connection drops.
    ASSERT_TRUE(loop.RunUntil([&] { return emulators["I"]->Record(0).writes.size() > 8; }, 20000));
    Unplug("I");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 30000));
    const std::vector<StationTile> tiles = panel.Tiles();
    ASSERT_EQ(tiles.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        const StationTile &tile = tiles[i];
        SCOPED_TRACE(c.port);
        EXPECT_EQ(tile.state, c.state);
        EXPECT_EQ(tile.symbol, c.state == TileState::CannotOpen ? "⊘" : "✖");
        EXPECT_EQ(tile.words, c.words);
        EXPECT_NE(tile.help.find(c.help), std::string::npos) << tile.help;
        EXPECT_NE(tile.detail.find(c.detail), std::string::npos) << tile.detail;
        // The port is on the tile already.
        EXPECT_NE(tile.detail.rfind(c.port + ":", 0), 0u) << tile.detail;
    }
    EXPECT_EQ(panel.Model().Failed(), static_cast<int>(cases.size()));
}

// [Station] Sha256: only the approved build starts a board; another (a test build copied over the file, or
// chosen in the window) is refused where the firmware is shown, with both digests. Every record line says
// which station wrote it ([Station] Name) and has an id of its own.
TEST_F(StationModelTest, OnlyTheApprovedFirmwareStartsBoardsAndRecordsSayWhoWroteThem) {
    const std::string digest = Sha256::Hex(image);
    std::string upper = digest;
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::ofstream(settings, std::ios::binary) << "[Station]\nName=Линия 2\nSha256=" << upper << "\n";
    const Settings read = LoadSettings(settings);
    ASSERT_TRUE(read.StationProblems.empty());
    EXPECT_EQ(read.StationSha256, digest);
    EXPECT_EQ(read.StationName, "Линия 2");
    for (const char *port : {"A", "B"})
        AddPort(port);
    StationSetup setup = Setup({{"A", "1"}, {"B", "2"}});
    setup.approved = read.StationSha256;
    StationPanel panel(loop, setup, Ports(), settings);
    loop.Advance(600);
    ASSERT_TRUE(panel.Firmware().ok) << panel.Firmware().reason;
    ASSERT_EQ(panel.Start(), 2u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 2);

    // Another build in its place: nothing starts, and the window says why. (Of another size: the file's
    // time, all that a replacement of the same size changes, may be told in whole seconds only, and this
    // one is replaced within the second.)
    const std::vector<std::uint8_t> test = Firmware(1200, 77);
    std::ofstream(firmware, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(test.data()), static_cast<std::streamsize>(test.size()));
    Settled(firmware);
    // A file changed under the station is taken once it has stood still for a second.
    for (int i = 0; i < 4; ++i) {
        panel.CheckFirmware();
        loop.Advance(500);
    }
    EXPECT_FALSE(panel.Firmware().ok);
    EXPECT_EQ(panel.Firmware().Summary(), "fw.blc: прошивка не утверждена — SHA-256 файла " +
                                              Sha256::Hex(test) + ", утверждена " + digest +
                                              " ([Station] Sha256 в Tarnwick.ini)");
    EXPECT_FALSE(panel.CanStart());
    EXPECT_EQ(panel.Start(), 0u);
    EXPECT_EQ(panel.Hint(), "Прошивка не утверждена: выберите утверждённый файл или верните его на место");
    const std::string other = (dir / "other.blc").string();
    std::ofstream(other, std::ios::binary)
        .write(reinterpret_cast<const char *>(test.data()), static_cast<std::streamsize>(test.size()));
    Settled(other);
    ASSERT_TRUE(panel.ChooseFirmware(other));
    EXPECT_FALSE(panel.Firmware().ok);
    EXPECT_EQ(panel.Start(), 0u);

    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::string> ids;
    for (const std::string &line : lines) {
        EXPECT_EQ(JsonString(line, "station"), "Линия 2");
        const std::string id = JsonString(line, "id");
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
        // After every key that was there before.
        EXPECT_LT(line.find("\"slot\":"), line.find("\"station\":"));
        EXPECT_LT(line.find("\"station\":"), line.find("\"id\":"));
    }
    EXPECT_EQ(ids.size(), 2u);
}

// A Sha256 that is none is refused with its line; blanks between groups and upper case are a person's.
TEST(StationSettingsTest, AnApprovedDigestIsTakenWholeOrRefused) {
    const fs::path file =
        fs::temp_directory_path() / ("tarnwick-digest-" + std::to_string(::getpid()) + ".ini");
    for (const std::string &value : {std::string("12ab"), std::string(64, 'g'), std::string(65, 'a')}) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << "[Station]\nSha256=" << value << "\n";
        const Settings read = LoadSettings(file.string());
        ASSERT_EQ(read.StationProblems.size(), 1u) << value;
        EXPECT_EQ(read.StationProblems[0], file.filename().string() + " line 2: Sha256=" + value +
                                               " is not a SHA-256 (64 hexadecimal digits)");
        EXPECT_EQ(read.StationSha256, "");
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << "[Station]\nSha256=" << std::string(32, 'A') << " " << std::string(32, 'b') << "\n";
    EXPECT_EQ(LoadSettings(file.string()).StationSha256, std::string(32, 'a') + std::string(32, 'b'));
    fs::remove(file);
}

// What the bridges say when a step after the first finds the port taken or another board there, and the
// end of a board that never reached a step.
TEST(OperatorCauseTest, LaterStepsAndOtherBridges) {
    struct Case {
        int stage;
        std::string openFailure, answer;
        bool portThere;
        bool cannotOpen;
        std::string words;
    };
    const std::vector<Case> cases = {
        {TForm1::stTestLink, "COM5: in use by another program",
         "the board did not answer while testing the link", true, false,
         "ОШИБКА: порт не открылся во время записи"},
        {TForm1::stWriteFlash, "SiUSBXp:0: another board (serial number B, not A) is at this number", "",
         true, false, "ОШИБКА: в гнезде другая плата"},
        {TForm1::stTestLinkAgain, "", "the board did not answer while testing the link again", false, false,
         "ОШИБКА: плата отключена"},
        {TForm1::stTestLinkAgain, "", "the board's last answer while testing the link again: AA E2", true,
         false, "ОШИБКА: проверка связи после записи не пройдена"},
        {TForm1::stTestLinkAgain, "", "the board did not answer while testing the link again", true, false,
         "ОШИБКА: загрузчик не отвечает после записи"},
        // The bridges' own words, whole: what follows the first clause is advice, not the cause.
        {TForm1::stStartBootloader,
         "SiUSBXp:1: SiUSBXp.dll would not open the device (status 0x04); is another program using it?", "",
         true, true, "ПОРТ НЕ ОТКРЫВАЕТСЯ"},
        {TForm1::stStartBootloader,
         "/dev/ttyUSB0: device busy; another program has the port open (/run/lock/LCK..ttyUSB0 was left by "
         "process 41, which no longer runs, and cannot be removed: Permission denied)",
         "", true, true, "ПОРТ ЗАНЯТ"},
        {TForm1::stStartBootloader, "no such device", "", false, true, "ПЛАТА НЕ НАЙДЕНА"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.words);
        StationResult r;
        r.port = "COM5";
        r.code = BoardHost::ExitFailedCheck;
        r.stage = c.stage;
        r.openFailure = c.openFailure;
        r.answer = c.answer;
        r.portThere = c.portThere;
        const OperatorCause cause = CauseOf(r);
        EXPECT_EQ(cause.cannotOpen, c.cannotOpen);
        EXPECT_EQ(cause.words, c.words);
        EXPECT_FALSE(cause.help.empty());
        EXPECT_FALSE(cause.detail.empty());
    }
    // A pass and an interrupt have no cause.
    StationResult passed;
    EXPECT_EQ(CauseOf(passed).words, "");
    StationResult stopped;
    stopped.code = BoardHost::ExitInterrupted;
    EXPECT_EQ(CauseOf(stopped).words, "");
}

TEST_F(StationModelTest, EachTileCountsItsSlotAndFailuresInARowPointAtTheSocket) {
    EmulatorBridge &bridge = AddPort("A");
    StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
    loop.Advance(1000);
    EXPECT_EQ(panel.Tiles()[0].tally, "");
    bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{};
    const std::string advice = "3 ошибки подряд: проверьте гнездо и кабель";
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round == 4) {
            Swap("A"); // a good board in the socket
            loop.Advance(1000);
        }
        ASSERT_TRUE(loop.RunUntil([&] { return panel.CanStart(); }, 2000));
        ASSERT_EQ(panel.Start(), 1u);
        ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
        const StationTile tile = panel.Tiles()[0];
        const int failed = std::min(round, 3);
        EXPECT_EQ(tile.tally,
                  "Успешно: " + std::to_string(round == 4) + "  Ошибок: " + std::to_string(failed));
        EXPECT_EQ(tile.advice, round == 3 ? advice : "") << tile.words;
        // Each board in turn finds the port let go by the one before.
        EXPECT_EQ(tile.words, round == 4 ? "УСПЕШНО" : "ОШИБКА: загрузчик не отвечает");
    }
    const struct {
        int failures;
        const char *text;
    } plurals[] = {{3, "3 ошибки"},   {5, "5 ошибок"},   {11, "11 ошибок"},  {12, "12 ошибок"},
                   {21, "21 ошибка"}, {22, "22 ошибки"}, {114, "114 ошибок"}};
    for (const auto &p : plurals)
        EXPECT_EQ(StationPanel::FailuresInARowText(p.failures),
                  std::string(p.text) + " подряд: проверьте гнездо и кабель");
}

// A tile shows only what belongs to the board in it now, and a board's time as its record says it: a
// slot whose port went away during a round does not keep its red tile in the next, and the time under a
// result is the record's duration_ms.
TEST_F(StationModelTest, EachRoundClearsTheTilesLeftOutOfItAndTimesAreTheRecords) {
    AddPort("A");
    AddPort("B");
    StationPanel panel(loop, Setup({{"A", "1"}, {"B", "2"}}), Ports(), settings);
    loop.Advance(1000);
    ASSERT_EQ(panel.Start(), 2u);
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            for (const auto &board : panel.Model().Boards())
                if (board->port == "B" && board->Form().Stage == TForm1::stWriteFlash)
                    return true;
            return false;
        },
        20000));
    Unplug("B"); // pulled out in the middle of its pages
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    ASSERT_EQ(panel.Model().Results().size(), 2u);
    EXPECT_EQ(panel.Tiles()[1].state, TileState::Failed);

    for (const std::string &line : RecordLines()) {
        const auto record = json::Parse(line);
        ASSERT_TRUE(record);
        const std::size_t slot = (*record)["slot"].text == "1" ? 0 : 1;
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", (*record)["duration_ms"].number / 1000.0);
        std::string expected = seconds;
        std::replace(expected.begin(), expected.end(), '.', ',');
        EXPECT_EQ(panel.Tiles()[slot].time, expected + " с") << line;
    }

    loop.Advance(1000);
    ASSERT_EQ(panel.Start(), 1u);
    EXPECT_EQ(Words(panel), (std::vector<std::string>{"1: ▶ " + std::string(StationPanel::StageWords(
                                                                    panel.Model().Boards()[0]->Form().Stage)),
                                                      "2: ○ Ожидание платы"}));
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    EXPECT_EQ(Words(panel), (std::vector<std::string>{"1: ✔ УСПЕШНО", "2: ○ Ожидание платы"}));
}

// Choosing continuous running starts no board, by a click or a stray key: those in their sockets then
// wait for a new plugging (or "Старт", once the way is changed back); a board plugged in after it is
// updated as usual.
TEST_F(StationModelTest, ChoosingContinuousRunningStartsNoBoardAlreadyThere) {
    AddPort("A");
    AddPort("B");
    StationPanel panel(loop, Setup({{"A", "1"}, {"B", "2"}}), Ports(), settings);
    loop.Advance(1000);
    ASSERT_TRUE(panel.CanStart());
    ASSERT_TRUE(panel.SetContinuous(true));
    loop.Advance(10000);
    EXPECT_TRUE(panel.Model().Boards().empty());
    EXPECT_TRUE(panel.Model().Results().empty());
    // The tiles say what to do for them.
    EXPECT_EQ(Words(panel),
              (std::vector<std::string>{"1: ● Плата подключена — переподключите её для записи",
                                        "2: ● Плата подключена — переподключите её для записи"}));
    // Back and forth again: still nothing.
    ASSERT_TRUE(panel.SetContinuous(false));
    ASSERT_TRUE(panel.SetContinuous(true));
    loop.Advance(3000);
    EXPECT_TRUE(panel.Model().Boards().empty());

    Unplug("A");
    loop.Advance(600);
    Plug("A");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
    loop.Advance(3000);
    ASSERT_EQ(panel.Model().Results().size(), 1u);
    EXPECT_EQ(panel.Model().Results()[0].slot, "1");

    ASSERT_TRUE(panel.SetContinuous(false));
    ASSERT_TRUE(loop.RunUntil([&] { return panel.CanStart(); }, 2000));
    EXPECT_EQ(panel.Start(), 2u);
}

// Continuous: a board is updated once as it is plugged in, never again while it stays, and again once
// plugged in anew; its tile goes back to waiting when it is taken out.
TEST_F(StationModelTest, ContinuousUpdatesEachPluggingOnce) {
    EmulatorBridge &bridge = AddPort("A", false);
    StationSetup setup = Setup({{"A", "Гнездо 1"}});
    setup.continuous = true;
    StationPanel panel(loop, setup, Ports(), settings);
    loop.Advance(1000);
    EXPECT_EQ(Words(panel), std::vector<std::string>{"Гнездо 1: ○ Ожидание платы"});
    EXPECT_FALSE(panel.CanStart());

    bridge.Unplug(0); // plugged in below, as a fresh board
    Plug("A");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
    loop.Advance(30000); // left plugged in
    EXPECT_EQ(panel.Model().Results().size(), 1u);
    EXPECT_EQ(Words(panel), std::vector<std::string>{"Гнездо 1: ✔ УСПЕШНО — снимите плату"});

    Unplug("A");
    loop.Advance(600);
    EXPECT_EQ(Words(panel), std::vector<std::string>{"Гнездо 1: ○ Ожидание платы"});
    Plug("A");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 2; }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 2);
    EXPECT_EQ(FileCount(), 2);
    EXPECT_TRUE(Holds(bridge));
}

// A board taken out at any stage of its update and put back, soon or a while later, is updated once
// more after the update under way has ended, and only once; never are two updates on one port at the
// same time.
TEST_F(StationModelTest, ABoardTakenOutAtAnyStageIsUpdatedOnceWhenPutBack) {
    for (const int stage : {TForm1::stStartBootloader, TForm1::stTestLink, TForm1::stWriteFlash,
                            TForm1::stTestLinkAgain, TForm1::stStartApplication}) {
        // Out for longer than a look for ports takes: a board swapped faster than USB can tell is one board.
        for (const int backAfterMs : {300, 3000}) {
            SCOPED_TRACE("taken out at stage " + std::to_string(stage) + ", back after " +
                         std::to_string(backAfterMs) + " ms");
            fs::remove(settings);
            EmulatorBridge &bridge = AddPort("A");
            StationSetup setup = Setup({{"A", "1"}});
            setup.continuous = true;
            StationPanel panel(loop, setup, Ports(), settings);
            std::size_t mostAtOnce = 0;
            const auto watchBusy = [&] {
                mostAtOnce = std::max(mostAtOnce, panel.InFlight());
                return false;
            };
            ASSERT_TRUE(loop.RunUntil(
                [&] {
                    watchBusy();
                    const auto &boards = panel.Model().Boards();
                    return !boards.empty() && boards[0]->Form().Stage == stage;
                },
                20000, 1));
            Unplug("A");
            loop.RunUntil(watchBusy, backAfterMs, 1);
            Plug("A");
            // The update under way may fail, or end well on whichever board is there at its next step;
            // the board seen put back is updated anew either way: it may never have been written.
            ASSERT_TRUE(loop.RunUntil(
                [&] {
                    watchBusy();
                    return panel.Model().Results().size() == 2 && panel.InFlight() == 0;
                },
                60000, 1));
            loop.RunUntil(watchBusy, 5000, 1); // left plugged in
            const std::vector<StationResult> &results = panel.Model().Results();
            ASSERT_EQ(results.size(), 2u);
            EXPECT_TRUE(results[1].Passed());
            EXPECT_EQ(mostAtOnce, 1u);
            EXPECT_TRUE(Holds(bridge));
        }
    }
}

// A board pulled out and another put in between two looks, under the same name (a pseudo-terminal's or a
// ttyUSB number taken again at once), is a new board: updated each time, and the tile shows no result of
// the one pulled out once the new one is seen. A plugging that changes its node a moment after it appears
// (udev setting its rights) is still one plugging.
TEST_F(StationModelTest, ABoardSwappedBetweenTwoLooksIsANewBoard) {
    for (const bool named : {true, false}) {
        SCOPED_TRACE(named ? "named slot" : "found port");
        fs::remove(settings);
        fs::remove(record);
        plugged.clear();
        EmulatorBridge *board = &AddPort("A", false);
        board->Unplug(0);
        StationSetup setup = named ? Setup({{"A", "1"}}) : Setup();
        setup.continuous = true;
        StationPanel panel(loop, setup, Ports(), settings);
        const std::string name = named ? "1" : "A";
        Plug("A");
        loop.Advance(StationModel::PollMs + 10);
        ++pluggings["A"]; // its rights set after the first look
        ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
        loop.Advance(3000);
        ASSERT_EQ(panel.Model().Results().size(), 1u) << "one plugging, one update";
        for (std::size_t swap = 1; swap <= 3; ++swap) {
            SCOPED_TRACE("swap " + std::to_string(swap));
            EXPECT_EQ(Words(panel), std::vector<std::string>{name + ": ✔ УСПЕШНО — снимите плату"});
            board = &Swap("A");
            loop.Advance(StationModel::PollMs + 10);
            EXPECT_EQ(Words(panel), std::vector<std::string>{name + ": ○ Ожидание платы"})
                << "the result of the board pulled out is not shown over the new one";
            ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == swap + 1; }, 20000));
            EXPECT_TRUE(Holds(*board));
        }
        loop.Advance(5000);
        EXPECT_EQ(panel.Model().Passed(), 4);
        EXPECT_EQ(RecordLines().size(), 4u);
        EXPECT_EQ(FileCount(), 4);
    }
}

// A board swapped for another while its update runs: the port stays busy until that update has ended
// (however it ends), then the new board is updated; the ended one's result is never shown over the new
// board.
TEST_F(StationModelTest, ABoardSwappedDuringItsUpdateLeavesTheNewOneToBeUpdated) {
    for (const int stage : {TForm1::stStartBootloader, TForm1::stTestLink, TForm1::stWriteFlash,
                            TForm1::stTestLinkAgain, TForm1::stStartApplication}) {
        SCOPED_TRACE("swapped at stage " + std::to_string(stage));
        fs::remove(settings);
        AddPort("A");
        StationSetup setup = Setup({{"A", "1"}});
        setup.continuous = true;
        StationPanel panel(loop, setup, Ports(), settings);
        std::size_t mostAtOnce = 0;
        bool resultOverNew = false;
        std::int64_t swappedAt = -1;
        const auto watch = [&] {
            mostAtOnce = std::max(mostAtOnce, panel.InFlight());
            // Once the new board has been seen twice, its tile shows no result but its own.
            if (swappedAt >= 0 && loop.Now - swappedAt > 2 * StationModel::PollMs + 10 &&
                panel.Model().Results().size() == 1) {
                const std::string words = Words(panel)[0];
                resultOverNew |= words.find("снимите плату") != std::string::npos;
            }
            return false;
        };
        ASSERT_TRUE(loop.RunUntil(
            [&] {
                watch();
                const auto &boards = panel.Model().Boards();
                return !boards.empty() && boards[0]->Form().Stage == stage;
            },
            20000, 1));
        EmulatorBridge &fresh = Swap("A");
        swappedAt = loop.Now;
        ASSERT_TRUE(loop.RunUntil(
            [&] {
                watch();
                return panel.Model().Results().size() == 2 && panel.InFlight() == 0;
            },
            60000, 1));
        loop.RunUntil(watch, 5000, 1); // left plugged in
        const std::vector<StationResult> &results = panel.Model().Results();
        ASSERT_EQ(results.size(), 2u);
        EXPECT_TRUE(results[1].Passed());
        EXPECT_TRUE(Holds(fresh));
        EXPECT_EQ(mostAtOnce, 1u);
        EXPECT_FALSE(resultOverNew);
        EXPECT_EQ(Words(panel), std::vector<std::string>{"1: ✔ УСПЕШНО — снимите плату"});
    }
}

// Named slots: only their ports are used, each tile keeps its place whatever is plugged in first;
// without names every bridge found gets a tile named by its port.
TEST_F(StationModelTest, SlotsKeepTheirPlaceAndOnlyNamedPortsAreUsed) {
    AddPort("B");
    AddPort("X"); // not a slot
    AddPort("A", false);
    StationPanel named(loop, Setup({{"A", "Гнездо 1"}, {"B", ""}}), Ports(), settings);
    loop.Advance(600);
    EXPECT_EQ(Words(named), (std::vector<std::string>{"Гнездо 1: ○ Ожидание платы",
                                                      "B: ● Плата подключена, ждёт «Старт»"}));
    EXPECT_EQ(named.Start(), 1u);
    ASSERT_TRUE(loop.RunUntil([&] { return named.Model().Boards().empty(); }, 20000));
    EXPECT_FALSE(emulators["X"]->Record(0).opens);
    // A slot named only by its port records no slot name of its own.
    ASSERT_EQ(RecordLines().size(), 1u);
    EXPECT_EQ(RecordLines()[0].find("\"slot\""), std::string::npos);

    StationPanel found(loop, Setup(), Ports(), settings);
    loop.Advance(600);
    std::vector<std::string> names;
    for (const StationTile &tile : found.Tiles())
        names.push_back(tile.name);
    EXPECT_EQ(names, (std::vector<std::string>{"B", "X"}));
}

// Closing with boards in flight stops them as Ctrl-C does: recorded as interrupted, counted only when
// whole, the settings not written; the close ends once the boards are put away.
TEST_F(StationModelTest, ClosingInFlightStopsTheBoards) {
    AddPort("A");
    AddPort("B");
    StationPanel panel(loop, Setup({{"A", "1"}, {"B", "2"}}), Ports(), settings);
    loop.Advance(600);
    ASSERT_EQ(panel.Start(), 2u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards()[0]->Form().Stage == TForm1::stWriteFlash; },
                              10000, 1));
    EXPECT_EQ(panel.CloseQuestion(), "Идёт запись: 2 платы. Прервать и закрыть?");
    std::optional<int> code;
    panel.Close([&](int c) { code = c; });
    EXPECT_FALSE(panel.CanStart());
    EXPECT_FALSE(panel.CanChooseFirmware());
    ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 1000));
    EXPECT_EQ(*code, BoardHost::ExitInterrupted);
    for (const std::string &line : RecordLines())
        EXPECT_EQ(JsonString(line, "result"), UpdateResult::Interrupted);
    EXPECT_EQ(RecordLines().size(), 2u);
    EXPECT_FALSE(fs::exists(settings)); // nothing whole to count, and an interrupt writes no settings
    EXPECT_EQ(Words(panel)[0], "1: ■ ПРЕРВАНО: Запись программы");
}

// A close that comes once the board's application was started (as the last mark appears, before the
// board's end is taken in; during the hold after the start; while the last mark is awaited) leaves a
// board that holds its whole, checked image: it is told as a success everywhere (tile, counts, record,
// code, the settings' count), not as interrupted. A close before the start is an interrupt.
TEST_F(StationModelTest, ACloseOnceTheApplicationWasStartedLeavesTheSuccess) {
    enum class When { InTheLastMarksHandler, TurnAfterTheLastMark, TurnAfterTheFourthMark, AfterTheHold,
                      InTheFourthMarksHandler };
    struct Case {
        const char *name;
        When when;
        bool done;
    };
    const Case cases[] = {
        {"inside the last mark's own handler", When::InTheLastMarksHandler, true},
        {"on the turn after the last mark", When::TurnAfterTheLastMark, true},
        {"during the hold after the start of the application", When::TurnAfterTheFourthMark, true},
        {"after the hold, while the last mark is awaited", When::AfterTheHold, true},
        {"inside the fourth mark's handler, before the start of the application",
         When::InTheFourthMarksHandler, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        fs::remove(settings);
        emulators.clear();
        AddPort("A");
        StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
        std::optional<int> code;
        const auto close = [&] {
            if (!panel.Closing())
                panel.Close([&](int c) { code = c; });
        };
        panel.OnChanged = [&] {
            const auto &boards = panel.Model().Boards();
            if (panel.Closing() || boards.empty())
                return;
            const int marks = boards[0]->Marks();
            if (marks == 5 && c.when == When::InTheLastMarksHandler)
                close();
            else if (marks == 5 && c.when == When::TurnAfterTheLastMark)
                loop.Post(close);
            else if (marks == 4 && c.when == When::TurnAfterTheFourthMark)
                loop.Post(close);
            else if (marks == 4 && c.when == When::InTheFourthMarksHandler)
                close();
        };
        loop.Advance(600);
        ASSERT_EQ(panel.Start(), 1u);
        if (c.when == When::AfterTheHold) {
            ASSERT_TRUE(loop.RunUntil(
                [&] { return panel.Model().Boards()[0]->Form().Stage == TForm1::stStartApplication; }, 20000, 1));
            ASSERT_FALSE(panel.Model().Boards()[0]->Form().lb5.Visible);
            close();
        }
        ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 20000));
        EXPECT_TRUE(panel.Model().Boards().empty());
        ASSERT_EQ(RecordLines().size(), 1u);
        // Whole either way: the image was written and checked before the fourth mark.
        EXPECT_EQ(FileCount(), 1);
        if (c.done) {
            EXPECT_EQ(*code, BoardHost::ExitDone);
            EXPECT_EQ(panel.Model().Passed(), 1);
            EXPECT_EQ(Words(panel)[0], "1: ✔ УСПЕШНО");
            EXPECT_EQ(JsonString(RecordLines()[0], "result"), UpdateResult::Success);
        } else {
            EXPECT_EQ(*code, BoardHost::ExitInterrupted);
            EXPECT_EQ(JsonString(RecordLines()[0], "result"), UpdateResult::Interrupted);
        }
    }
}

// A window that goes at once after its close was asked (the program quits): nothing the station left on
// the loop runs for it afterwards.
TEST_F(StationModelTest, NothingRunsForAStationThatIsGone) {
    AddPort("A");
    {
        StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
        loop.Advance(600);
        ASSERT_EQ(panel.Start(), 1u);
        ASSERT_TRUE(loop.RunUntil(
            [&] { return panel.Model().Boards()[0]->Form().Stage == TForm1::stWriteFlash; }, 10000, 1));
        panel.Close([](int) {}); // the stopped board is put away on a later turn
    }
    loop.Advance(1000);
    EXPECT_EQ(RecordLines().size(), 1u);
}

// A closed station with every board done writes its settings as the console station does.
TEST_F(StationModelTest, ClosingAfterARoundWritesTheSettings) {
    AddPort("A");
    StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
    loop.Advance(600);
    ASSERT_EQ(panel.Start(), 1u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    std::optional<int> code;
    panel.Close([&](int c) { code = c; });
    ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 1000));
    EXPECT_EQ(*code, BoardHost::ExitDone);
    IniFile ini(settings);
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadString("LastFile", "FName", ""), firmware);
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 1);
}

// The lock keeps the firmware and the way of running as the file says; a file that does not load says
// why and starts nothing, in either way.
TEST_F(StationModelTest, LockAndBadFirmwareStartNothingTheyShouldNot) {
    AddPort("A");
    StationSetup locked = Setup({{"A", "1"}});
    locked.locked = true;
    StationPanel panel(loop, locked, Ports(), settings);
    EXPECT_FALSE(panel.CanChooseFirmware());
    EXPECT_FALSE(panel.ChooseFirmware((dir / "other.blc").string()));
    EXPECT_FALSE(panel.SetContinuous(true));
    EXPECT_EQ(panel.Firmware().path, firmware);
    EXPECT_FALSE(panel.Continuous());

    const std::string bad = (dir / "bad.hex").string();
    std::ofstream(bad) << ":10000000ZZ\n";
    Settled(bad);
    StationSetup setup = Setup({{"A", "1"}});
    setup.firmware = bad;
    setup.continuous = true;
    StationPanel refused(loop, setup, Ports(), settings);
    loop.Advance(2000);
    EXPECT_FALSE(refused.Firmware().ok);
    EXPECT_EQ(refused.Firmware().Summary().rfind("Файл прошивки не загружен:\n" + bad + "\nСтрока 1: ", 0),
              0u)
        << refused.Firmware().Summary();
    EXPECT_TRUE(refused.Model().Results().empty());
    EXPECT_TRUE(refused.Model().Boards().empty());
    ASSERT_TRUE(refused.SetContinuous(false));
    EXPECT_FALSE(refused.CanStart());
    // Choosing a good one starts nothing by itself in the all-at-once way, and allows "Старт".
    ASSERT_TRUE(refused.ChooseFirmware(firmware));
    EXPECT_TRUE(refused.Firmware().ok);
    EXPECT_EQ(refused.Firmware().Summary().rfind("fw.blc, 1000 байт, ", 0), 0u)
        << refused.Firmware().Summary();
    EXPECT_TRUE(refused.CanStart());
}

// The file replaced while the station runs (its settings locked, so no one can choose it again): a file
// that no longer loads starts no board and says why; once mended, the boards get it, and what the window
// shows of it is what the record says they were given.
TEST_F(StationModelTest, AFileReplacedWhileRunningIsShownAsTheBoardsGetIt) {
    const auto write = [&](const std::vector<std::uint8_t> &bytes) {
        std::ofstream(firmware, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        Settled(firmware);
    };
    EmulatorBridge &bridge = AddPort("A", false);
    StationSetup setup = Setup({{"A", "1"}});
    setup.continuous = true;
    setup.locked = true;
    StationPanel panel(loop, setup, Ports(), settings);
    const std::string first = panel.Firmware().sha256;
    loop.Advance(600);

    write({}); // emptied between two looks: the board plugged in now must not get it
    bridge.Unplug(0);
    Plug("A");
    for (int i = 0; i < 15; ++i) { // as the window's redraw timer does
        loop.Advance(200);
        panel.CheckFirmware();
    }
    EXPECT_TRUE(panel.Model().Boards().empty());
    EXPECT_TRUE(panel.Model().Results().empty());
    EXPECT_FALSE(panel.Firmware().ok);
    EXPECT_NE(panel.Firmware().Summary().find("В файле нет данных для записи."), std::string::npos)
        << panel.Firmware().Summary();

    image = Firmware(1500, 7);
    write(image);
    panel.CheckFirmware(); // as the window's redraw timer does
    // Changed under the station: taken once it has been seen unchanged for a second.
    EXPECT_FALSE(panel.Firmware().ok);
    loop.Advance(1100);
    panel.CheckFirmware();
    ASSERT_TRUE(panel.Firmware().ok) << panel.Firmware().Summary();
    EXPECT_NE(panel.Firmware().sha256, first);
    EXPECT_EQ(panel.Firmware().size, 1500u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 1);
    EXPECT_TRUE(Holds(bridge));
    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(JsonString(lines[0], "firmware_sha256"), panel.Firmware().sha256);
}

// A file still being written (written a moment ago) is never taken: the station says so where the
// firmware is shown and starts no board, in either way; once it has settled, the boards get what it
// holds then, every board of a round the same bytes.
TEST_F(StationModelTest, AFileBeingWrittenStartsNoBoardUntilItHasSettled) {
    AddPort("A", false);
    AddPort("B", false);
    StationSetup setup = Setup({{"A", "1"}, {"B", "2"}});
    setup.continuous = true;
    StationPanel panel(loop, setup, Ports(), settings);
    loop.Advance(600);
    image = Firmware(1500, 9);
    std::ofstream(firmware, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    panel.CheckFirmware(); // written just now: still being written, as far as anyone can tell
    EXPECT_FALSE(panel.Firmware().ok);
    EXPECT_NE(panel.Firmware().Summary().find("Файл прошивки изменяется"), std::string::npos)
        << panel.Firmware().Summary();
    EXPECT_NE(panel.Hint().find("Файл прошивки изменяется"), std::string::npos) << panel.Hint();
    Plug("A");
    Plug("B");
    loop.Advance(3000);
    EXPECT_TRUE(panel.Model().Boards().empty());
    EXPECT_TRUE(panel.Model().Results().empty());

    // Its time set back (a share's clock behind ours would give the same): taken only once seen unchanged
    // for a second by the station's own clock.
    Settled(firmware);
    panel.CheckFirmware();
    EXPECT_FALSE(panel.Firmware().ok);
    loop.Advance(600);
    panel.CheckFirmware();
    EXPECT_FALSE(panel.Firmware().ok);
    EXPECT_TRUE(panel.Model().Boards().empty());
    loop.Advance(500);
    panel.CheckFirmware();
    ASSERT_TRUE(panel.Firmware().ok) << panel.Firmware().Summary();
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 2; }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 2);
    EXPECT_TRUE(Holds(*emulators["A"]));
    EXPECT_TRUE(Holds(*emulators["B"]));
    for (const std::string &line : RecordLines())
        EXPECT_EQ(JsonString(line, "firmware_sha256"), panel.Firmware().sha256);
}

// A slot named otherwise than by its port (a USB socket on Windows) shows the port found there.
TEST_F(StationModelTest, ASlotNamedBySocketShowsThePortFoundThere) {
    AddPort("COM7");
    StationPorts ports = Ports();
    ports.resolve = [this](const std::string &slot) {
        return slot == "usb:Port_#0002.Hub_#0003" && plugged.count("COM7") ? std::string("COM7")
                                                                           : std::string();
    };
    StationPanel panel(loop, Setup({{"usb:Port_#0002.Hub_#0003", "Гнездо 1"}}), ports, settings);
    loop.Advance(600);
    ASSERT_EQ(panel.Tiles().size(), 1u);
    EXPECT_EQ(panel.Tiles()[0].port, "usb:Port_#0002.Hub_#0003 · COM7");
    EXPECT_EQ(panel.Tiles()[0].state, TileState::Present);
    Unplug("COM7");
    loop.Advance(600);
    EXPECT_EQ(panel.Tiles()[0].port, "usb:Port_#0002.Hub_#0003");
}

// A file chosen while a board was plugged in (continuous, the dialog open): the board waits for the choice
// and gets the new file, not the old one.
TEST_F(StationModelTest, AFileChosenWhileABoardWaitsIsTheOneItGets) {
    EmulatorBridge &bridge = AddPort("A", false);
    StationSetup setup = Setup({{"A", "1"}});
    setup.continuous = true;
    StationPanel panel(loop, setup, Ports(), settings);
    loop.Advance(600);
    panel.HoldStarts(true); // the dialog opens
    bridge.Unplug(0);
    Plug("A");
    loop.Advance(3000);
    EXPECT_TRUE(panel.Model().Boards().empty());

    const std::string chosen = (dir / "new.blc").string();
    image = Firmware(1500, 7);
    std::ofstream(chosen, std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    Settled(chosen);
    EXPECT_TRUE(panel.EndChoice(chosen));
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 1);
    EXPECT_TRUE(Holds(bridge));
    const std::vector<std::string> lines = RecordLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(JsonString(lines[0], "firmware_path"), chosen);

    // Holds nest (the close question over the dialog); a cancelled dialog keeps the file.
    panel.HoldStarts(true);
    panel.HoldStarts(true);
    EXPECT_FALSE(panel.EndChoice(""));
    EXPECT_FALSE(panel.Model().Watching());
    panel.HoldStarts(false);
    EXPECT_TRUE(panel.Model().Watching());
    EXPECT_EQ(panel.Firmware().path, chosen);
}

// "Старт" takes the boards the tiles show as there: a port that has only just appeared (its access
// rights may not be set yet) waits for the next look.
TEST_F(StationModelTest, StartTakesTheBoardsShownAsThere) {
    AddPort("A", false);
    StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
    loop.Advance(600);
    Plug("A");
    EXPECT_EQ(panel.Start(), 0u);
    loop.Advance(200); // seen once
    EXPECT_EQ(panel.Tiles()[0].state, TileState::Waiting);
    EXPECT_EQ(panel.Start(), 0u);
    loop.Advance(300); // and again
    EXPECT_EQ(panel.Tiles()[0].state, TileState::Present);
    EXPECT_EQ(panel.Start(), 1u);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 1);
}

// What keeps a board's count or record from being kept is on the window's trouble line while it lasts,
// and leaves it once a later board's are kept.
TEST_F(StationModelTest, TheTroubleLineSaysWhatIsLostWhileItIs) {
    AddPort("A");
    fs::create_directories(record); // the record's file cannot be written
    StationPanel panel(loop, Setup({{"A", "1"}}), Ports(), settings);
    const auto round = [&] {
        loop.Advance(600);
        ASSERT_EQ(panel.Start(), 1u);
        ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    };
    round();
    EXPECT_EQ(panel.Model().Passed(), 1);
    EXPECT_EQ(panel.Trouble().rfind("Журнал обновлений не дописан: строк ждут записи — 1", 0), 0u)
        << panel.Trouble();
    EXPECT_NE(panel.Trouble().find("Could not append the update record to " + record), std::string::npos)
        << panel.Trouble();

    fs::remove(record);
    fs::remove(settings);
    fs::create_directories(settings); // now the settings file cannot be written
    loop.Advance(RecordWriter::RetryMs);
    EXPECT_EQ(RecordLines().size(), 1u); // the line owed, on the next try
    round();
    EXPECT_EQ(panel.Trouble().find("Журнал"), std::string::npos) << panel.Trouble();
    EXPECT_EQ(panel.Trouble().rfind("Счётчик не записан: плат ждут учёта — ", 0), 0u) << panel.Trouble();
    EXPECT_EQ(RecordLines().size(), 2u);

    fs::remove(settings);
    round();
    EXPECT_EQ(panel.Trouble(), "");
    EXPECT_EQ(FileCount(), 2); // the count owed is kept and written with the next
}

#ifndef _WIN32
// Another program holds the record file's lock: every line is kept and appended once it lets go, in the
// order the boards ended; held past the end's wait, the lines lost are said by the exit code. Parameter:
// whether the lock is let go 12 s after the boards begin.
class RecordLockedTest : public StationModelTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecordLockedTest, LinesAreOwedUntilTheFileTakesThem) {
    const bool letGo = GetParam();
    for (const char *port : {"A", "B", "C", "D"})
        AddPort(port);
    StationPanel panel(loop, Setup({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}), Ports(), settings);
    { std::ofstream(record, std::ios::binary) << ""; }
    const int other = ::open(record.c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX), 0);
    loop.Advance(600);
    ASSERT_EQ(panel.Start(), 4u);
    const std::int64_t begun = loop.Now;
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Boards().empty(); }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 4);
    EXPECT_EQ(panel.Model().Records().Owed(), 4u);
    EXPECT_EQ(panel.Trouble().rfind("Журнал обновлений не дописан: строк ждут записи — 4", 0), 0u)
        << panel.Trouble();
    EXPECT_TRUE(RecordLines().empty());
    std::optional<int> code;
    if (letGo) {
        loop.Advance(begun + 12000 - loop.Now);
        ::close(other);
        loop.Advance(RecordWriter::RetryMs);
        EXPECT_EQ(RecordLines().size(), 4u);
        EXPECT_EQ(panel.Trouble(), "");
        panel.Close([&](int c) { code = c; });
        ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 1000));
        EXPECT_EQ(*code, BoardHost::ExitDone);
    } else {
        panel.Close([&](int c) { code = c; });
        loop.Advance(RecordWriter::EndWaitMs - 100);
        EXPECT_FALSE(code.has_value()); // the end waits for them
        ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 1000));
        EXPECT_EQ(*code, BoardHost::ExitRecordLost);
        EXPECT_EQ(panel.Model().Records().Owed(), 4u);
        ::close(other);
    }
    std::vector<std::string> slots;
    for (const std::string &line : RecordLines())
        slots.push_back(JsonString(line, "slot"));
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, letGo ? (std::vector<std::string>{"1", "2", "3", "4"}) : std::vector<std::string>{});
    EXPECT_EQ(FileCount(), 4); // the counts go their own way
}

INSTANTIATE_TEST_SUITE_P(Lock, RecordLockedTest, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "LetGo" : "HeldPastTheEnd");
});
#endif

// A file call that hangs (the station's folder on a share that stops answering) holds no board: the boards
// take the time they take without it, and the records and counts wait for the file, nothing lost.
TEST_F(StationModelTest, AFileCallThatHangsHoldsNoBoard) {
    for (const char *port : {"A", "B", "C", "D"})
        AddPort(port);
    const auto round = [&](FileWork *files) {
        StationSetup setup = Setup({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}});
        setup.files = files;
        auto panel = std::make_unique<StationPanel>(loop, setup, Ports(), settings);
        loop.Advance(600);
        const std::int64_t start = loop.Now;
        std::vector<std::int64_t> ends; // ms after "Старт", on the loop's clock
        panel->OnBoardEnded = [&](bool) { ends.push_back(loop.Now - start); };
        EXPECT_EQ(panel->Start(), 4u);
        EXPECT_TRUE(loop.RunUntil([&] { return panel->Model().Boards().empty(); }, 20000));
        panel->OnBoardEnded = nullptr;
        return std::make_pair(std::move(panel), ends);
    };
    const std::vector<std::int64_t> unhindered = round(nullptr).second;
    ASSERT_EQ(RecordLines().size(), 4u);

    HeldFileWork files(loop);
    const std::int64_t begun = loop.Now;
    auto [panel, ends] = round(&files);
    EXPECT_EQ(ends, unhindered);
    EXPECT_EQ(panel->Model().Passed(), 4);
    EXPECT_GT(files.Waiting(), 0u);
    EXPECT_EQ(RecordLines().size(), 4u); // the new lines wait, kept
    EXPECT_EQ(panel->Model().Records().Owed(), 4u);
    EXPECT_EQ(FileCount(), 4);
    loop.Advance(begun + 10000 - loop.Now);
    files.Release();
    loop.Advance(RecordWriter::RetryMs + SettingsWriter::RetryMs);
    EXPECT_EQ(RecordLines().size(), 8u);
    EXPECT_EQ(FileCount(), 8);
    std::optional<int> code;
    panel->Close([&](int c) { code = c; });
    ASSERT_TRUE(loop.RunUntil([&] { return code.has_value(); }, 1000));
    EXPECT_EQ(*code, BoardHost::ExitDone);
}

// Ports named after the board (a COM number for each bridge's serial number on Windows), continuous: a new
// board takes the tile of the one gone, so a day of boards does not make a tile for each.
TEST_F(StationModelTest, ANewPortTakesTheTileOfOneGone) {
    EmulatorBridge &first = AddPort("COM7", false);
    StationSetup setup = Setup();
    setup.continuous = true;
    StationPanel panel(loop, setup, Ports(), settings);
    first.Unplug(0);
    Plug("COM7");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 1; }, 20000));
    Unplug("COM7");
    loop.Advance(600);
    EmulatorBridge &second = AddPort("COM8", false);
    second.Unplug(0);
    Plug("COM8");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 2; }, 20000));
    EXPECT_TRUE(Holds(second));
    EXPECT_EQ(Words(panel), std::vector<std::string>{"COM8: ✔ УСПЕШНО — снимите плату"});
    // Two at once still get a tile each.
    EmulatorBridge &third = AddPort("COM9", false);
    third.Unplug(0);
    Plug("COM9");
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 3; }, 20000));
    EXPECT_EQ(panel.Tiles().size(), 2u);
}

// The vendor's library numbers its devices afresh when one goes: a number is no board. A board is known by
// what its port names (its serial number), so one renumbered is not updated again, one new under an old
// number is, and a tile never shows the result of a board that is no longer there.
TEST_F(StationModelTest, ALibraryNumberThatComesToNameAnotherBoardIsAnotherBoard) {
    std::map<std::string, std::string> serialAt = {{"SiUSBXp:0", "A"}, {"SiUSBXp:1", "B"}};
    StationPorts ports = Ports();
    ports.identity = [&](const std::string &port) { return "SiUSBXp#" + serialAt[port]; };
    AddPort("SiUSBXp:0");
    AddPort("SiUSBXp:1");
    StationSetup setup = Setup();
    setup.continuous = true;
    StationPanel panel(loop, setup, ports, settings);
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 2; }, 20000));
    EXPECT_EQ(panel.Model().Passed(), 2);

    // A is pulled out: B comes to number 0.
    std::unique_ptr<EmulatorBridge> b = std::move(emulators["SiUSBXp:1"]);
    emulators.erase("SiUSBXp:1");
    emulators["SiUSBXp:0"] = std::move(b);
    plugged = {"SiUSBXp:0"};
    serialAt = {{"SiUSBXp:0", "B"}};
    loop.Advance(3000);
    EXPECT_EQ(panel.Model().Results().size(), 2u) << "B is not updated again";
    EXPECT_EQ(Words(panel)[0], "SiUSBXp:0: ● Плата подключена") << "A's result is not shown over B";

    // C is plugged in, and the library lists it first.
    emulators["SiUSBXp:1"] = std::move(emulators["SiUSBXp:0"]);
    EmulatorBridge &c = AddPort("SiUSBXp:0");
    plugged = {"SiUSBXp:0", "SiUSBXp:1"};
    serialAt = {{"SiUSBXp:0", "C"}, {"SiUSBXp:1", "B"}};
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 3; }, 20000));
    loop.Advance(30000);
    EXPECT_EQ(panel.Model().Results().size(), 3u);
    EXPECT_EQ(panel.Model().Passed(), 3);
    EXPECT_TRUE(Holds(c));
}

// The library renumbers its devices while boards are written: A, being written as number 0, is pulled out,
// and B, being written as number 1, comes to number 0. A's result is not shown on the tile where B is found
// now, B is updated once, and C, plugged in later and listed first, is updated too.
TEST_F(StationModelTest, ALibraryRenumberingDuringAnUpdateShowsNoResultOverAnotherBoard) {
    std::map<std::string, std::string> serialAt = {{"SiUSBXp:0", "A"}, {"SiUSBXp:1", "B"}};
    std::map<std::string, std::unique_ptr<EmulatorBridge>> boards; // by serial number
    for (const char *serial : {"A", "B", "C"}) {
        boards[serial] = std::make_unique<EmulatorBridge>([this] { return loop.Now; });
        boards[serial]->AddDevice();
    }
    StationPorts ports = Ports();
    ports.list = [&](BridgeWay) {
        std::vector<std::string> names;
        for (const auto &[name, serial] : serialAt)
            names.push_back(name);
        return names;
    };
    ports.present = [&](const std::string &port) { return serialAt.count(port) > 0; };
    ports.identity = [&](const std::string &port) { return "SiUSBXp#" + serialAt[port]; };
    ports.plugging = [&](const std::string &port) { return "path of " + serialAt[port]; };
    ports.makeBridge = [&] { return std::make_unique<LibraryStandIn>(serialAt, boards); };
    StationSetup setup = Setup();
    setup.continuous = true;
    StationPanel panel(loop, setup, ports, settings);
    ASSERT_TRUE(loop.RunUntil(
        [&] {
            const auto &flight = panel.Model().Boards();
            return flight.size() == 2 && flight[0]->Form().Stage == TForm1::stWriteFlash &&
                   flight[1]->Form().Stage == TForm1::stWriteFlash;
        },
        20000, 1));
    boards["A"]->Unplug(0);
    serialAt = {{"SiUSBXp:0", "B"}};
    bool resultOverB = false;
    const auto watch = [&] {
        const std::vector<StationTile> tiles = panel.Tiles();
        for (std::size_t i = 0; i < tiles.size(); ++i)
            if (panel.Model().SlotIdentity(i).rfind("SiUSBXp#B", 0) == 0 && panel.Model().LastResult(i) &&
                panel.Model().LastResult(i)->serial != "SN-B" &&
                tiles[i].words.find("снимите") != std::string::npos)
                resultOverB = true;
        return panel.Model().Results().size() == 2 && panel.InFlight() == 0;
    };
    ASSERT_TRUE(loop.RunUntil(watch, 60000, 1));
    loop.RunUntil([&] { return watch() && false; }, 5000, 1);
    EXPECT_FALSE(resultOverB) << "A's result shown where B is";
    ASSERT_EQ(panel.Model().Results().size(), 2u) << "B is not updated again";
    EXPECT_TRUE(Holds(*boards["B"]));
    for (const StationTile &tile : panel.Tiles())
        EXPECT_TRUE(tile.state != TileState::Failed) << tile.name << ": " << tile.words;

    serialAt = {{"SiUSBXp:0", "C"}, {"SiUSBXp:1", "B"}};
    ASSERT_TRUE(loop.RunUntil([&] { return panel.Model().Results().size() == 3; }, 20000));
    loop.Advance(5000);
    EXPECT_EQ(panel.Model().Results().size(), 3u);
    EXPECT_TRUE(Holds(*boards["C"]));
}

// The command line over [Station]: what a shortcut fixes, and what a locked file refuses.
TEST(StationCommandLine, CommandLineAndSettings) {
    const auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "tarnwick-station");
        return ParseStationCommandLine(args, false);
    };
    struct Refused {
        std::vector<std::string> args;
        std::string error;
    };
    for (const Refused &c :
         std::vector<Refused>{{{"--all", "--watch"},
                               "tarnwick-station: --all and --watch are two ways of running; choose one"},
                              {{"--port"}, "tarnwick-station: --port needs a port"},
                              {{"--port="}, "tarnwick-station: --port needs a port"},
                              {{"--bridge", "com"}, "tarnwick-station: unknown option --bridge"},
                              {{"a.blc", "b.blc"}, "tarnwick-station: only one firmware file, please"},
                              {{"--port", "P", "--port", "P"}, "tarnwick-station: the port P is named twice"},
                              {{"--record"}, "tarnwick-station: --record needs a file"}}) {
        const StationCommand command = parse(c.args);
        EXPECT_EQ(command.action, StationCommand::UsageError) << c.error;
        EXPECT_EQ(command.error, c.error);
    }
    EXPECT_EQ(parse({"--version"}).action, StationCommand::Version);

    Settings settings;
    settings.StationFirmware = "/line/fw.blc";
    settings.StationMode = "watch";
    settings.StationSlots = {{"/dev/ttyUSB0", "Гнездо 1"}};
    std::string error;
    StationSetup setup = MakeStationSetup(parse({}), settings, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(setup.firmware, "/line/fw.blc");
    EXPECT_TRUE(setup.continuous);
    ASSERT_EQ(setup.slots.size(), 1u);
    EXPECT_EQ(setup.slots[0].name, "Гнездо 1");
    setup = MakeStationSetup(parse({"--all", "--port", "/dev/ttyUSB1", "/abs/other.hex"}), settings, &error);
    EXPECT_FALSE(setup.continuous);
    // Absolute, as the working folder makes it.
    EXPECT_TRUE(fs::path(setup.firmware).is_absolute()) << setup.firmware;
    EXPECT_EQ(fs::path(setup.firmware).filename(), "other.hex");
    ASSERT_EQ(setup.slots.size(), 1u);
    EXPECT_EQ(setup.slots[0].port, "/dev/ttyUSB1");

    Settings twice = settings;
    twice.StationSlots.push_back({"/dev/ttyUSB0", "Гнездо 9"});
    MakeStationSetup(parse({}), twice, &error);
    EXPECT_EQ(error, "tarnwick-station: Tarnwick.ini names the port /dev/ttyUSB0 in two slots of [Station]");

    settings.StationLocked = true;
    MakeStationSetup(parse({"--watch"}), settings, &error);
    EXPECT_NE(error, "");
    setup = MakeStationSetup(parse({"--fast"}), settings, &error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(setup.locked);
    EXPECT_TRUE(setup.fast);
}

// [Station] values as people write them are taken; one not understood is said with its line and refused,
// never taken for another set-up; a locked station names its slots or does not start.
TEST(StationSettings, ValuesAsPeopleWriteThemAndNothingMisread) {
    struct Case {
        std::string text;
        bool locked;
        const char *mode;
        std::size_t slots;
        std::string problem; // empty: none
    };
    const Case cases[] = {
        {"Locked=yes\nSlot1=A", true, "all", 1, ""},
        {"Locked=TRUE\nSlot1=A", true, "all", 1, ""},
        {"Locked=On\nSlot1=A", true, "all", 1, ""},
        {"Locked=1\nSlot1=A", true, "all", 1, ""},
        {"Locked=No\nSlot1=A", false, "all", 1, ""},
        {"Locked=false", false, "all", 0, ""},
        {"Locked=0", false, "all", 0, ""},
        {"Mode=Watch", false, "watch", 0, ""},
        {"Mode=ALL", false, "all", 0, ""},
        {"Locked=maybe\nSlot1=A", false, "all", 1,
         "Tarnwick.ini line 2: Locked=maybe is not 1 or 0, yes or no, true or false, on or off"},
        {"Mode=continuous", false, "all", 0, "Tarnwick.ini line 2: Mode=continuous is not all or watch"},
        {"Slot1=A\nSlot101=B", false, "all", 1, "Tarnwick.ini line 3: Slot101=B names a slot outside 1 to 64"},
        {"Name0=Гнездо", false, "all", 0, "Tarnwick.ini line 2: Name0=Гнездо names a slot outside 1 to 64"},
        {"Mode=watch\nMode=bogus", false, "watch", 0, ""}, // the first of a key given twice counts
        {"Sha-256=" + std::string(64, 'a'), false, "all", 0,
         "Tarnwick.ini line 2: Sha-256=" + std::string(64, 'a') +
             " is not a key of [Station] (Firmware, Sha256, Name, Mode, Locked, SlotN, NameN)"},
        {"Lockd=1\nSlot1=A", false, "all", 1,
         "Tarnwick.ini line 2: Lockd=1 is not a key of [Station] (Firmware, Sha256, Name, Mode, Locked, SlotN, "
         "NameN)"},
        {"SHA256=" + std::string(64, 'A') + "\nslot1=A\nNAME1=B", false, "all", 1, ""}, // keys in any case
    };
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-station-values-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path ini = dir / "Tarnwick.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(ini) << "[Station]\n" << c.text << "\n";
        const Settings s = LoadSettings(ini.string());
        EXPECT_EQ(s.StationLocked, c.locked);
        EXPECT_EQ(s.StationMode, c.mode);
        EXPECT_EQ(s.StationSlots.size(), c.slots);
        std::string error;
        MakeStationSetup(ParseStationCommandLine({"tarnwick-station"}, false), s, &error);
        if (!c.problem.empty()) {
            ASSERT_EQ(s.StationProblems.size(), 1u);
            EXPECT_EQ(s.StationProblems[0], c.problem);
            EXPECT_EQ(error, std::string("tarnwick-station: ") + c.problem + " ([Station] of Tarnwick.ini)");
        } else {
            EXPECT_TRUE(s.StationProblems.empty()) << s.StationProblems[0];
            EXPECT_EQ(error, c.locked && c.slots == 0 ? "tarnwick-station: Tarnwick.ini locks the slots "
                                                        "([Station] Locked=1) but names none (Slot1=...)"
                                                      : "");
        }
    }
    // Locked with no slot named: no station, never one on every bridge found.
    std::ofstream(ini) << "[Station]\nLocked=yes\n";
    std::string error;
    MakeStationSetup(ParseStationCommandLine({"tarnwick-station"}, false), LoadSettings(ini.string()), &error);
    EXPECT_EQ(error, "tarnwick-station: Tarnwick.ini locks the slots ([Station] Locked=1) but names none (Slot1=...)");
    fs::remove_all(dir);
}

// A firmware, a port or a socket's name in bytes that are not text would run a station nobody set up: the
// first such line is said, and the station is refused; the same bytes elsewhere in the file are not its.
TEST(StationSettings, ValuesThatAreNotTextAreRefusedWithTheirLine) {
    struct Case {
        const char *text; // Windows-1251: 0x98 is no character there
        const char *problem;
    };
    const Case cases[] = {
        {"Slot1=/dev/ttyUSB0\nName1=\xC3\xED\xE5\xE7\xE4\xEE\x98",
         "Tarnwick.ini line 3: Name1=Гнездо\xEF\xBF\xBD is not text in the file's encoding (Windows-1251)"},
        {"Slot2=/dev/tty\x98", "Tarnwick.ini line 2: Slot2=/dev/tty\xEF\xBF\xBD is not text in the file's "
                              "encoding (Windows-1251)"},
        {"Firmware=\x98\xCF.hex\nFirmware=fw.hex", "Tarnwick.ini line 2: Firmware=\xEF\xBF\xBDП.hex is not "
                                                    "text in the file's encoding (Windows-1251)"},
        {"Slot1=A\n[Notes]\nName1=\x98", ""},
    };
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-station-bytes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path ini = dir / "Tarnwick.ini";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::ofstream(ini, std::ios::binary) << "[Station]\n" << c.text << "\n";
        const Settings s = LoadSettings(ini.string());
        std::string error;
        MakeStationSetup(ParseStationCommandLine({"tarnwick-station"}, false), s, &error);
        if (*c.problem) {
            ASSERT_EQ(s.StationProblems.size(), 1u);
            EXPECT_EQ(s.StationProblems[0], c.problem);
            EXPECT_EQ(error, std::string("tarnwick-station: ") + c.problem + " ([Station] of Tarnwick.ini)");
        } else {
            EXPECT_EQ(error, "");
        }
    }
    fs::remove_all(dir);
}

// [Station] as Tarnwick.ini holds it.
TEST(StationSettings, SlotsInTheOrderOfTheirNumbers) {
    const fs::path ini = fs::temp_directory_path() / ("tarnwick-station-ini-" + std::to_string(::getpid()));
    std::ofstream(ini) << "[Station]\nSlot2=/dev/ttyUSB1\nName2=Гнездо 2\nSlot1=/dev/ttyUSB0\nSlot7=COM9\n"
                          "Name7=Гнездо 7\nLocked=1\nFirmware=fw/line.hex\nMode=watch\n";
    const Settings s = LoadSettings(ini.string());
    fs::remove(ini);
    ASSERT_EQ(s.StationSlots.size(), 3u);
    EXPECT_EQ(s.StationSlots[0].Port, "/dev/ttyUSB0");
    EXPECT_EQ(s.StationSlots[0].Name, "");
    EXPECT_EQ(s.StationSlots[1].Name, "Гнездо 2");
    EXPECT_EQ(s.StationSlots[2].Port, "COM9");
    EXPECT_TRUE(s.StationLocked);
    EXPECT_EQ(s.StationMode, "watch");
    EXPECT_EQ(s.StationFirmware, (ini.parent_path() / "fw/line.hex").string());
}
