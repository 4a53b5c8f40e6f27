// "Tarnwick.ini" as the window reads it at creation and writes it at close.
#include "support/FormFixture.h"

#include "IniFile.h"
#include "Settings.h"

#include <atomic>
#include <thread>

namespace {

const std::string HexFirst = "*.hex|*.hex|*.blc|*.blc|Any File|*.*";
const std::string BlcFirst = "*.blc|*.blc|*.hex|*.hex|Any File|*.*";

class SettingsTest : public FormFixture {
public:
    fs::path Ini() const { return dir / "Tarnwick.ini"; }
    void WriteIni(const std::string &text) { WriteFile("Tarnwick.ini", text); }
    IniFile ReadBack() {
        IniFile ini(Ini().string());
        EXPECT_TRUE(ini.Load());
        return ini;
    }
    // One whole run: create, let the stage-1 question come (with the scripted dialog), close.
    void Run(std::optional<std::string> chosen = std::nullopt) {
        host = TestHost{};
        host.Cwd = dir.string();
        if (chosen)
            host.DialogAnswers = {*chosen};
        Create();
        host.Advance(1000);
        form->FormClose();
    }
};

} // namespace

TEST_F(SettingsTest, FirstRunUsesTheDefaultsAndWritesThemInOrder) {
    bridge.AddDevice();
    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 0);
    EXPECT_EQ(f.rgMC.ItemIndex, 0);
    EXPECT_TRUE(f.rbBIN.Checked);
    EXPECT_FALSE(f.rbHEX.Checked);
    EXPECT_EQ(f.OpenDlg.Filter, HexFirst);
    EXPECT_EQ(f.rgStopBt.ItemIndex, 0);
    EXPECT_EQ(f.rgWordLength.ItemIndex, 2);
    EXPECT_EQ(f.rgParity.ItemIndex, 2);
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_EQ(f.Left, -1);
    EXPECT_EQ(f.Top, -1);
    EXPECT_EQ(bridge.Record(0).opens, 1);
    host.Advance(1000);
    EXPECT_EQ(host.DialogFilters, std::vector<std::string>{HexFirst});

    f.FormClose();  // no file was ever loaded: written all the same, with an empty name
    EXPECT_EQ(ReadFile(Ini()),
              Written("[LastFile]\nFName=\nFileOpenExt=" + BlcFirst +
                      "\n\n[Counter]\nCnt=0\n\n[WindowPos]\nLeft=-1\nTop=-1\n\n[SaveTo Hex/Bin]\nbin=1\n"
                      "\n[Port]\nStop-bits=0\nDataBits=2\nParity=2\nBodRate=6\n\n[MCtype]\nMC=0\n"));
}

TEST_F(SettingsTest, RoundTripCarriesCounterPortChoicesAndFilter) {
    bridge.AddDevice();
    WriteIni("[Counter]\nCnt=41\n[Port]\nParity=0\nStop-bits=1\nDataBits=1\n[SaveTo Hex/Bin]\nbin=0\n"
             "[WindowPos]\nLeft=120\nTop=80\n");
    Run(WriteFile("fw.blc", Firmware(64)).string());
    EXPECT_EQ(bridge.Record(0).lineControls.front(), 0x0809);
    IniFile ini = ReadBack();
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -7), 41);
    EXPECT_EQ(ini.ReadInteger("Port", "Parity", -7), 0);
    EXPECT_EQ(ini.ReadInteger("Port", "Stop-bits", -7), 1);
    EXPECT_EQ(ini.ReadInteger("Port", "DataBits", -7), 1);
    EXPECT_EQ(ini.ReadInteger("WindowPos", "Left", -7), 120);
    EXPECT_EQ(ini.ReadInteger("WindowPos", "Top", -7), 80);
    EXPECT_FALSE(ini.ReadBool("SaveTo Hex/Bin", "bin", true));
    EXPECT_EQ(ini.ReadString("LastFile", "FName", "?"), (dir / "fw.blc").string());
    EXPECT_EQ(ini.ReadString("LastFile", "FileOpenExt", "?"), BlcFirst);

    Run();  // the next run offers "*.blc" first, and does not load the remembered file
    EXPECT_EQ(host.DialogFilters, std::vector<std::string>{BlcFirst});
    EXPECT_EQ(form->Label1.Caption, "Файл не выбран");
    EXPECT_EQ(form->BtPrgFlash.Caption, "Прогр.FLASH");  // the quiet load with no name still ran
    EXPECT_TRUE(form->rbHEX.Checked);
}

TEST_F(SettingsTest, FilterFollowsTheExtensionOfTheLastFile) {
    struct Case {
        const char *name;
        bool dropped;
        std::string filter;
    };
    const std::vector<Case> cases = {
        {"a.blc", false, BlcFirst}, {"a.hex", false, HexFirst}, {"A.HEX", false, BlcFirst},
        {"B.HEX", true, HexFirst},  // a dropped name's extension counts without case
        {"noext", false, BlcFirst},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = WriteFile(c.name, MakeHex(Firmware(32)));
        host = TestHost{};
        host.Cwd = dir.string();
        Create();
        if (c.dropped)
            form->WMDropFiles({file.string()});
        else {
            host.DialogAnswers = {file.string()};
            host.Advance(1000);
        }
        form->FormClose();
        EXPECT_EQ(ReadBack().ReadString("LastFile", "FileOpenExt", "?"), c.filter);
    }
}

TEST_F(SettingsTest, DeviceTypeIsAlwaysTheFirstEntry) {
    WriteIni("[MCtype]\nMC=1\n");
    TForm1 &f = Create();
    EXPECT_EQ(f.rgMC.ItemIndex, 0);
    EXPECT_EQ(f.PageWords, 32);
    f.FormClose();
    EXPECT_EQ(ReadBack().ReadInteger("MCtype", "MC", -7), 0);
}

TEST_F(SettingsTest, AnotherSpeedInTheFileIsTurnedBackTo460800WhileReading) {
    bridge.AddDevice();
    WriteIni("[Port]\nBodRate=0\n");
    TForm1 &f = Create();
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_EQ(f.BaudRate, 460800u);
    EXPECT_EQ(bridge.Record(0).opens, 3);  // twice while reading, once more at the end of creation
    EXPECT_EQ(bridge.Record(0).baudRates, (std::vector<DWORD>{460800, 460800, 460800}));
    f.FormClose();
    EXPECT_EQ(ReadBack().ReadInteger("Port", "BodRate", -7), 6);
}

TEST_F(SettingsTest, OddValuesAreReadAsDefaultsOrClamped) {
    WriteIni("[Counter]\nCnt=abc\n[Port]\nParity=7\nStop-bits=-5\nDataBits=0x1\nBodRate=\n"
             "[SaveTo Hex/Bin]\nbin=5\n[WindowPos]\nLeft=0x20\nTop=12abc\n");
    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 0);
    EXPECT_EQ(f.rgParity.ItemIndex, 2);     // beyond the last entry: the last
    EXPECT_EQ(f.rgStopBt.ItemIndex, -1);    // below -1: no entry
    EXPECT_EQ(f.rgWordLength.ItemIndex, 1); // hexadecimal
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_TRUE(f.rbBIN.Checked);
    EXPECT_EQ(f.Left, 32);
    EXPECT_EQ(f.Top, -1);

    WriteIni("[Counter]\nCnt=123456\n");
    Create();
    EXPECT_EQ(form->SECnt.Value, 9999);
    WriteIni("[Counter]\nCnt=-3\n[SaveTo Hex/Bin]\nbin=0\n");
    Create();
    EXPECT_EQ(form->SECnt.Value, 0);
    EXPECT_TRUE(form->rbHEX.Checked);
}

TEST_F(SettingsTest, WritingKeepsWhatTheProgramDoesNotOwnAndUsesTheNamedPort) {
    bridge.AddDevice();
    WriteIni("; written by the service team\n[Port]\nDevice = /dev/ttyS7\nParity=1\nBaudNote=fast\n\n"
             "[Service]\nBoard=42\nparity=dup\n[counter]\ncnt=5\nCnt=9\n");
    TForm1 &f = Create();
    EXPECT_EQ(bridge.NamedPort(), "/dev/ttyS7");
    EXPECT_EQ(f.SECnt.Value, 5);  // names without case, the first of two keys
    f.FormClose();
    const std::string text = ReadFile(Ini());
    for (const char *kept : {"; written by the service team", "Device = /dev/ttyS7", "BaudNote=fast",
                             "[Service]\nBoard=42\nparity=dup", "Cnt=9"})
        EXPECT_NE(text.find(Written(kept)), std::string::npos) << kept << "\n" << text;
    IniFile ini = ReadBack();
    EXPECT_EQ(ini.ReadInteger("Port", "Parity", -7), 1);
    EXPECT_EQ(ini.ReadString("Port", "Device", "?"), "/dev/ttyS7");
}

// The settings as a value, without a window (as a station keeps them): read within the window's choices,
// written over what the file holds, and this run's count added onto the file's own.
TEST_F(SettingsTest, ValueIsReadAndWrittenWithoutAWindow) {
    WriteIni("; kept\n[Counter]\nCnt=5\n[Port]\nParity=7\nStop-bits=-5\nBridge=com\nFast=1\n"
             "[Record]\nFile=log/updates.jsonl\n[Extra]\nKeep=me\n");
    Settings s = LoadSettings(Ini().string());
    EXPECT_FALSE(s.HasLastFile);
    EXPECT_EQ(s.Counter, 5);
    EXPECT_EQ(s.Parity, 2);
    EXPECT_EQ(s.StopBits, -1);
    EXPECT_EQ(s.BaudRate, 6);
    EXPECT_EQ(s.Bridge, "com");
    EXPECT_TRUE(s.Fast);
    EXPECT_EQ(Utf8Path(s.RecordFile), dir / "log" / "updates.jsonl");
    EXPECT_EQ(s.FileOpenExt, HexFirst);

    ASSERT_EQ(TForm1::AddToCounter(Ini().string(), 2), ""); // another program counted meanwhile
    s.FileName = "fw.hex";
    s.FileOpenExt = Settings::FilterAfter(true);
    s.Counter = 8; // three since it was read
    EXPECT_EQ(SaveSettings(Ini().string(), s, 5), "");
    const std::string written = ReadFile(Ini());
    for (const char *kept :
         {"; kept\n", "Bridge=com\nFast=1\n", "[Record]\nFile=log/updates.jsonl\n", "[Extra]\nKeep=me\n"})
        EXPECT_NE(written.find(Written(kept)), std::string::npos) << kept << "\n" << written;
    IniFile ini = ReadBack();
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -7), 10);
    EXPECT_EQ(ini.ReadString("LastFile", "FName", "?"), "fw.hex");
    EXPECT_EQ(ini.ReadString("LastFile", "FileOpenExt", "?"), HexFirst);
    EXPECT_EQ(ini.ReadInteger("Port", "Parity", -7), 2);
    EXPECT_EQ(ini.ReadInteger("Port", "Stop-bits", -7), -1);

    // Read back and written again unchanged: the very same file.
    const Settings again = LoadSettings(Ini().string());
    EXPECT_TRUE(again.HasLastFile);
    EXPECT_EQ(SaveSettings(Ini().string(), again, again.Counter), "");
    EXPECT_EQ(ReadFile(Ini()), written);
}

// Our own key: how the board is reached where there are several ways. The host's choice wins; a value
// that is none of the three is said and read as auto; the key is left in the file as it was.
TEST_F(SettingsTest, BridgeWayComesFromTheSettingsUnlessTheHostChoseOne) {
    struct Case {
        const char *line;
        std::optional<BridgeWay> host;
        BridgeWay used;
        const char *diagnostic;
    };
    const std::vector<Case> cases = {
        {"", std::nullopt, BridgeWay::Auto, nullptr},
        {"Bridge=library\n", std::nullopt, BridgeWay::Library, nullptr},
        {"Bridge=COM\n", std::nullopt, BridgeWay::Com, nullptr},
        {"Bridge=auto\n", BridgeWay::Com, BridgeWay::Com, nullptr},
        {"Bridge=usb\n", std::nullopt, BridgeWay::Auto,
         "Tarnwick.ini: Bridge=usb in section [Port] is not auto, library or com; auto is used"},
    };
    bridge.AddDevice();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        if (form)  // nothing closes the link at the window's close
            ::SI_Close(bridge, form->DeviceHandle);
        form.reset();
        host = TestHost{};
        host.Cwd = dir.string();
        WriteIni(std::string("[Port]\n") + c.line);
        form = std::make_unique<TForm1>(host, &bridge);
        form->WayOverride = c.host;
        form->IniPath = Ini().string();
        form->FormCreate();
        EXPECT_EQ(bridge.Way(), c.used);
        EXPECT_EQ(host.Diagnostics,
                  c.diagnostic ? std::vector<std::string>{c.diagnostic} : std::vector<std::string>{});
        form->FormClose();
        EXPECT_NE(ReadFile(Ini()).find(Written(std::string("[Port]\n") + c.line)), std::string::npos);
    }
}

TEST_F(SettingsTest, StoredFileNameIsNeverLoaded) {
    const fs::path fw = WriteFile("fw.blc", Firmware(64));
    WriteIni("[LastFile]\nFName=" + fw.string() + "\n");
    TForm1 &f = Create();
    EXPECT_EQ(f.FileName, "");
    EXPECT_EQ(f.ImageSize, 0);
    EXPECT_EQ(f.Stage, 1);
}

TEST_F(SettingsTest, UnwritableFileIsNotReportedToTheOperator) {
    fs::create_directories(Ini());  // a folder where the file should be: no rename can replace it
    TForm1 &f = Create();
    f.FormClose();
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_TRUE(fs::is_directory(Ini()));
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_NE(host.Diagnostics[0].find("Tarnwick.ini"), std::string::npos);
    for (const auto &entry : fs::directory_iterator(dir)) // and no temporary file is left behind
        EXPECT_EQ(entry.path().filename(), "Tarnwick.ini");
}

// A station counts each board into the file as it ends, while a window or another station may have the
// same file open: the window adds its own count to what the file holds when it closes.
TEST_F(SettingsTest, CountsAddedWhileTheWindowIsOpenAreKept) {
    WriteIni("[Counter]\nCnt=5\n");
    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 5);
    EXPECT_EQ(TForm1::AddToCounter(Ini().string(), 3), "");
    EXPECT_EQ(TForm1::AddToCounter(Ini().string(), 1), "");
    f.SECnt.SetValue(f.SECnt.Value + 1); // its own whole image
    f.FormClose();
    EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), 10);
}

TEST_F(SettingsTest, AddingToTheCounterChangesNothingElse) {
    struct Case {
        const char *name;
        std::optional<std::string> before; // nothing: no file
        int add;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, 2, "[Counter]\nCnt=2\n"},
        {"the counter among the rest",
         "; kept\n[Port]\nDevice=/dev/x\n\n[Counter]\nCnt=41\n\n[MCtype]\nMC=0\n", 1,
         "; kept\n[Port]\nDevice=/dev/x\n\n[Counter]\nCnt=42\n\n[MCtype]\nMC=0\n"},
        {"no counter yet", "[Port]\nDevice=/dev/x\n", 3, "[Port]\nDevice=/dev/x\n\n[Counter]\nCnt=3\n"},
        {"not a number", "[Counter]\nCnt=many\n", 1, "[Counter]\nCnt=1\n"},
        {"at the spin edit's top", "[Counter]\nCnt=9998\n", 5, "[Counter]\nCnt=9999\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(Ini(), ec);
        if (c.before)
            WriteIni(*c.before);
        EXPECT_EQ(TForm1::AddToCounter(Ini().string(), c.add), "");
        EXPECT_EQ(ReadFile(Ini()), Written(c.after));
        for (const auto &entry : fs::directory_iterator(dir))
            EXPECT_EQ(entry.path().filename(), "Tarnwick.ini");
    }
    // A settings file that cannot be read is left as it is, and the caller is told.
    fs::remove(Ini());
    fs::create_directories(Ini());
    EXPECT_NE(TForm1::AddToCounter(Ini().string(), 1), "");
    EXPECT_TRUE(fs::is_directory(Ini()));
}

// Many writers at once, each reading, adding and replacing: the lock keeps every count.
TEST_F(SettingsTest, CountsAddedAtTheSameTimeAreAllKept) {
    WriteIni("[Counter]\nCnt=7\n[Other]\nKey=1\n");
    constexpr int Writers = 6, Each = 20;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < Writers; ++w)
        writers.emplace_back([&] {
            for (int i = 0; i < Each; ++i)
                failed += !TForm1::AddToCounter(Ini().string(), 1).empty();
        });
    for (std::thread &t : writers)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ReadFile(Ini()),
              Written("[Counter]\nCnt=" + std::to_string(7 + Writers * Each) + "\n[Other]\nKey=1\n"));
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "Tarnwick.ini");
}

// A writer that holds the lock keeps the others waiting; one that never lets go is given up on, and
// the file is then left alone.
TEST_F(SettingsTest, TheLockIsWaitedForAndGivenUpOn) {
    WriteIni("[Counter]\nCnt=1\n");
    std::thread later;
    {
        IniFileLock held(Ini().string());
        EXPECT_FALSE(held.TimedOut());
        IniFileLock other(Ini().string(), std::chrono::milliseconds(100));
        EXPECT_TRUE(other.TimedOut());
        later = std::thread([&] { EXPECT_EQ(TForm1::AddToCounter(Ini().string(), 1), ""); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), 1); // still waiting
    }
    later.join();
    EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), 2);
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_EQ(entry.path().filename(), "Tarnwick.ini");
}
