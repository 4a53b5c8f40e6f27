// "Tarnwick.ini" as the window reads it at creation and writes it at close.
#include "support/FormFixture.h"

#include "IniFile.h"
#include "Settings.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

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

    f.FormClose(); // no file was ever loaded: written all the same, with an empty name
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

    Run(); // the next run offers "*.blc" first, and does not load the remembered file
    EXPECT_EQ(host.DialogFilters, std::vector<std::string>{BlcFirst});
    EXPECT_EQ(form->Label1.Caption, "Файл не выбран");
    EXPECT_EQ(form->BtPrgFlash.Caption, "Прогр.FLASH"); // the quiet load with no name still ran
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
        {"B.HEX", true, HexFirst}, // a dropped name's extension counts without case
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
    EXPECT_EQ(bridge.Record(0).opens, 3); // twice while reading, once more at the end of creation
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
    EXPECT_EQ(f.SECnt.Value, 5); // names without case, the first of two keys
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
        if (form) // nothing closes the link at the window's close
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
    fs::create_directories(Ini()); // a folder where the file should be: no rename can replace it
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

// Whatever is found where the settings file should be, nothing waits on it: a pipe is refused with a
// message and stays a pipe, a link is written through to its target and locked beside it, and a file
// without write permission is left alone, also for root, who could write it.
#ifndef _WIN32
TEST_F(SettingsTest, APipeInPlaceOfTheFileIsRefusedWithoutWaiting) {
    ASSERT_EQ(::mkfifo(Ini().c_str(), 0644), 0);
    // Run where a reader that waits for a writer can be let go: a writer that opens and closes the pipe
    // ends its wait.
    const auto bounded = [&](auto call) {
        auto done = std::async(std::launch::async, call);
        const bool waited = done.wait_for(std::chrono::seconds(2)) == std::future_status::timeout;
        while (done.wait_for(std::chrono::milliseconds(10)) == std::future_status::timeout)
            if (const int fd = ::open(Ini().c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                ::close(fd);
        EXPECT_FALSE(waited) << "waited for a writer of the pipe";
        return done.get();
    };
    EXPECT_EQ(bounded([&] { return LoadSettings(Ini().string()).Counter; }), 0);
    const std::string why = bounded([&] { return TForm1::AddToCounter(Ini().string(), 1); });
    EXPECT_NE(why.find("not a regular file"), std::string::npos) << why;
    host.Cwd = dir.string();
    bounded([&] {
        Create();
        form->FormClose();
        return 0;
    });
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_NE(host.Diagnostics[0].find("not a regular file"), std::string::npos) << host.Diagnostics[0];
    EXPECT_TRUE(fs::is_fifo(Ini()));
}
#endif

TEST_F(SettingsTest, ALinkIsWrittenThroughToItsTargetUnderTheTargetsLock) {
    fs::create_directories(dir / "shared");
    const fs::path target = dir / "shared" / "Tarnwick.ini";
    WriteFile("shared/Tarnwick.ini", "[Counter]\nCnt=5\n");
    std::error_code ec;
    fs::create_symlink(fs::path("shared") / "Tarnwick.ini", Ini(), ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    std::thread later;
    {
        IniFileLock held(target.string()); // another program counting into the target
        later = std::thread([&] { EXPECT_EQ(TForm1::AddToCounter(Ini().string(), 1), ""); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(fs::is_symlink(Ini())) << "the link was replaced while the target's lock was held";
    }
    later.join();
    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 6);
    f.FormClose();
    EXPECT_TRUE(fs::is_symlink(Ini()));
    IniFile ini(target.string());
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 6);
    EXPECT_EQ(ini.ReadInteger("Port", "BodRate", -1), 6); // the window's keys went to the target too
    for (const fs::path &folder : {dir, dir / "shared"})
        for (const auto &entry : fs::directory_iterator(folder))
            EXPECT_TRUE(entry.path().filename() == "Tarnwick.ini" || entry.path().filename() == "shared")
                << entry.path();
}

TEST_F(SettingsTest, AFileWithoutWritePermissionIsLeftAsItIs) {
    WriteIni("[Counter]\nCnt=3\n");
    const std::string before = ReadFile(Ini());
    fs::permissions(Ini(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    EXPECT_NE(TForm1::AddToCounter(Ini().string(), 1), "");
    TForm1 &f = Create();
    f.SECnt.SetValue(f.SECnt.Value + 1);
    f.FormClose();
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_NE(host.Diagnostics[0].find("Could not write the settings file"), std::string::npos);
    EXPECT_EQ(ReadFile(Ini()), before);
    fs::permissions(Ini(), fs::perms::owner_write, fs::perm_options::add);
}

// A writer killed between its temporary file and the rename leaves that file behind; the next writer
// removes those whose process is gone, and nothing else.
TEST_F(SettingsTest, TemporaryFilesOfWritersThatAreGoneAreRemoved) {
    WriteIni("[Counter]\nCnt=1\n");
    // No such process: above Linux's largest process number, and not a multiple of 4 as Windows' are.
    const std::string gone = "999999999";
    std::vector<std::string> kept = {"Tarnwick.ini", "Tarnwick.ini.tmp-x", "Tarnwick.ini.tmp-12ab",
                                     "Other.ini.tmp-" + gone};
#ifndef _WIN32
    kept.push_back("Tarnwick.ini.tmp-" + std::to_string(::getppid())); // a writer still at work
#endif
    for (const std::string &name : kept)
        if (name != "Tarnwick.ini")
            WriteFile(name, "[Counter]\nCnt=99\n");
    WriteFile("Tarnwick.ini.tmp-" + gone, "[Counter]\nCnt=98\n");
    EXPECT_EQ(TForm1::AddToCounter(Ini().string(), 1), "");
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(left, kept);
    EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), 2);
}

// Programs read the settings (a window opening, a station starting) while others count into them: a
// reader never makes a writer fail, and every count is kept.
TEST_F(SettingsTest, CountsAddedWhileOthersReadTheFileAreAllKept) {
    WriteIni("[Counter]\nCnt=0\n");
    std::atomic<bool> writing{true};
    std::atomic<int> failed{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (writing)
                LoadSettings(Ini().string());
        });
    constexpr int Counts = 150;
    for (int i = 0; i < Counts; ++i)
        failed += !TForm1::AddToCounter(Ini().string(), 1).empty();
    writing = false;
    for (std::thread &t : readers)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), Counts);
}

// The window closes at once while another program holds the settings' lock: the settings are tried again
// on the host's timers, with the count of the run, until written, or given up after the end's wait with
// the diagnostic. The host hears of either end.
TEST_F(SettingsTest, ClosingWhileTheLockIsHeldWaitsOnTheTimersNotInTheClose) {
    for (const bool letGo : {true, false}) {
        SCOPED_TRACE(letGo ? "let go" : "held for the whole wait");
        WriteIni("[Counter]\nCnt=5\n");
        host = TestHost{};
        host.Cwd = dir.string();
        TForm1 &f = Create();
        f.SECnt.SetValue(f.SECnt.Value + 1);
        std::optional<IniFileLock> held;
        held.emplace(Ini().string());
        int done = 0;
        f.FormClose();
        f.OnSettingsDone = [&] { ++done; };
        EXPECT_TRUE(f.SettingsWaiting());
        host.Advance(2000);
        EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), 5);
        if (letGo)
            held.reset();
        host.Advance(SettingsWriter::EndWaitMs);
        EXPECT_FALSE(f.SettingsWaiting());
        EXPECT_EQ(done, 1);
        EXPECT_EQ(ReadBack().ReadInteger("Counter", "Cnt", -1), letGo ? 6 : 5);
        EXPECT_EQ(f.UncountedImages(), letGo ? 0 : 1);
        ASSERT_EQ(host.Diagnostics.size(), letGo ? 0u : 1u);
        if (!letGo) {
            EXPECT_NE(host.Diagnostics[0].find("is held by another program"), std::string::npos);
        }
    }
}

// A path or a name whose bytes are not text in the file's encoding is never used garbled: the window says
// it with its line and goes on as if the key were not there (no record file, the bridges searched for,
// no last file).
TEST_F(SettingsTest, NamesThatAreNotTextAreSaidAndNotUsed) {
    const std::string lone = std::string("\x00\xD8", 2); // a UTF-16 LE high surrogate with no pair
    const auto utf16 = [](const std::string &ascii) {
        std::string bytes = "\xFF\xFE";
        for (const char c : ascii)
            bytes += c, bytes += '\0';
        return bytes;
    };
    struct Case {
        const char *what;
        std::string bytes;
        const char *diagnostic;
    };
    const std::vector<Case> cases = {
        {"Windows-1251's 0x98 in the record file", "[Counter]\nCnt=5\n[Record]\nFile=\x98\xC6.jsonl\n",
         "Tarnwick.ini line 4: File=\xEF\xBF\xBD\xD0\x96.jsonl in section [Record] is not text in the file's "
         "encoding (Windows-1251); no update record is written"},
        {"a lone surrogate in the port", utf16("[Port]\nDevice=/dev/tty") + lone + utf16("\n").substr(2),
         "Tarnwick.ini line 2: Device=/dev/tty\xEF\xBF\xBD in section [Port] is not text in the file's "
         "encoding (UTF-16 LE); the bridges are searched for instead"},
        {"malformed UTF-8 after a mark in the last file", "\xEF\xBB\xBF[LastFile]\nFName=C:\\fw\xC3(.blc\n",
         "Tarnwick.ini line 2: FName=C:\\fw\xEF\xBF\xBD(.blc in section [LastFile] is not text in the file's "
         "encoding (UTF-8 with a byte order mark); the last file is not reloaded"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        form.reset();
        host = TestHost{};
        host.Cwd = dir.string();
        WriteFile("Tarnwick.ini", c.bytes);
        TForm1 &f = Create();
        EXPECT_EQ(host.Diagnostics, std::vector<std::string>{c.diagnostic});
        EXPECT_EQ(f.RecordFile, "");
        EXPECT_EQ(f.PortDevice, "");
        EXPECT_EQ(f.FileName, "");
    }
    // A record file named by the host needs none from the file: nothing to say.
    form.reset();
    host = TestHost{};
    host.Cwd = dir.string();
    WriteFile("Tarnwick.ini", cases[0].bytes);
    form = std::make_unique<TForm1>(host);
    form->RecordFile = (dir / "given.jsonl").string();
    form->FormCreate();
    EXPECT_TRUE(host.Diagnostics.empty());
    EXPECT_EQ(form->RecordFile, (dir / "given.jsonl").string());
}
