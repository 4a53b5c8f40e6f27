// "Tarnwick.ini" must come through whatever happens to it: a process killed in the middle of writing it,
// a file someone edited by hand into a mess, a file too big to read.
#include "support/FormFixture.h"

#include "IniFile.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

namespace {

#ifndef _WIN32
// A settings file big enough that a save takes a while, with every value differing between versions.
IniFile Version(const std::string &path, char tag, int keys) {
    IniFile ini(path);
    for (int i = 0; i < keys; ++i)
        ini.WriteString("Section" + std::to_string(i % 7), "Key" + std::to_string(i),
                        std::string(1, tag) + std::to_string(i) + std::string(20 + (i * 13) % 40, tag));
    return ini;
}

// Forks a process that saves the given versions one after the other, over and over, until it is killed.
pid_t SaveForever(const std::vector<const IniFile *> &versions) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            for (const IniFile *ini : versions)
                ini->Save();
    }
    return pid;
}

#endif

class SettingsSurvivalTest : public FormFixture {
public:
    fs::path Ini() const { return dir / "Tarnwick.ini"; }
};

} // namespace

#ifndef _WIN32 // kills a forked saving process
TEST_F(SettingsSurvivalTest, KilledWhileSavingLeavesTheOldFileOrTheNewOne) {
    const std::string path = Ini().string();
    const IniFile a = Version(path, 'a', 6000);
    const IniFile b = Version(path, 'b', 5000);
    ASSERT_LT(a.Text().size(), IniFile::MaxFileSize);
    ASSERT_GT(a.Text().size(), 200'000u);

    std::mt19937 random(20240611);
    int sawA = 0, sawB = 0, sawNone = 0, leftovers = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every fourth round starts with no file at all, as at the very first run.
        const bool fromNothing = round % 4 == 3;
        if (fromNothing)
            fs::remove(Ini());
        else
            ASSERT_TRUE(a.Save());
        const pid_t child = fromNothing ? SaveForever({&b}) : SaveForever({&b, &a});
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
        // A kill inside a save leaves that process's temporary file behind (proof the kills hit writes),
        // until the next writer finds its process gone and removes it.
        leftovers += fs::exists(path + ".tmp-" + std::to_string(child));

        if (!fs::exists(Ini())) {
            EXPECT_TRUE(fromNothing) << "the old file is gone";
            ++sawNone;
            continue;
        }
        const std::string text = ReadFile(Ini());
        if (text == a.Text())
            ++sawA;
        else if (text == b.Text())
            ++sawB;
        else
            ADD_FAILURE() << "a mixture of " << text.size() << " bytes";
        // And the window reads whatever is there.
        IniFile back(path);
        EXPECT_TRUE(back.Load());
        EXPECT_EQ(back.ReadString("Section1", "Key1", "?")[0], text == a.Text() ? 'a' : 'b');
    }
    std::cout << "after the kills: old " << sawA << ", new " << sawB << ", none yet " << sawNone
              << "; killed inside a save " << leftovers << " times\n";
    EXPECT_GT(leftovers, 0);
}
#endif

TEST_F(SettingsSurvivalTest, MessyFileIsReadAsWrittenAndKeptOnWriteBack) {
    bridge.AddDevice();
    // Hand-edited: lines that are no entry, a broken section header, keys twice, a section in two
    // blocks, bytes that are no text; and no [LastFile], [WindowPos], [MCtype] or [SaveTo Hex/Bin].
    const std::vector<std::string> theirs = {
        "garbage before any section",
        std::string("\x01\x02 binary \xFF\xFE junk"),
        "[Counter]",
        "Cnt=7",
        "cnt=8",
        "this line is not a key",
        "[Port",
        "=orphan value",
        "[Extra]",
        "Keep=me",
        "[Port]",
        "Parity=1",
        "Note=kept",
        "[port]",
        "BodRate=3",
        "Stop-bits=1",
    };
    std::string text;
    for (const std::string &line : theirs)
        text += line + "\n";
    WriteFile("Tarnwick.ini", text);

    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 7); // the first of two keys
    EXPECT_EQ(f.rgParity.ItemIndex, 1);
    EXPECT_EQ(f.rgStopBt.ItemIndex, 1); // the second block of a section is the same section
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_EQ(f.rgWordLength.ItemIndex, 2);
    EXPECT_EQ(bridge.Record(0).lineControls.front(), 0x0821);
    // Missing sections: defaults, and with no [LastFile] no quiet load at all.
    EXPECT_EQ(f.Left, -1);
    EXPECT_EQ(f.Top, -1);
    EXPECT_EQ(f.rgMC.ItemIndex, 0);
    EXPECT_TRUE(f.rbBIN.Checked);
    EXPECT_EQ(f.OpenDlg.Filter, "*.hex|*.hex|*.blc|*.blc|Any File|*.*");
    EXPECT_EQ(f.BtPrgFlash.Caption, "ПРОГРАММИРОВАТЬ");
    f.FormClose();

    const std::string written = ReadFile(Ini());
    for (const std::string &line : theirs) {
        if (line == "BodRate=3")
            continue; // the program's own key, now holding what the program uses
        EXPECT_NE(written.find(Written(line + "\n")), std::string::npos) << line << "\n" << written;
    }
    IniFile ini(Ini().string());
    ASSERT_TRUE(ini.Load());
    EXPECT_EQ(ini.ReadInteger("Counter", "Cnt", -1), 7);
    EXPECT_EQ(ini.ReadInteger("Port", "BodRate", -1), 6);
    EXPECT_EQ(ini.ReadInteger("Port", "Stop-bits", -1), 1);
    EXPECT_EQ(ini.ReadInteger("MCtype", "MC", -1), 0);
    EXPECT_EQ(ini.ReadInteger("WindowPos", "Left", 0), -1);
    EXPECT_EQ(ini.ReadString("Extra", "Keep", ""), "me");

    // A second run reads the same values back and writes the very same file: nothing grows or moves.
    TForm1 &again = Create();
    EXPECT_EQ(again.SECnt.Value, 7);
    EXPECT_EQ(again.rgParity.ItemIndex, 1);
    EXPECT_EQ(again.rgStopBt.ItemIndex, 1);
    again.FormClose();
    EXPECT_EQ(ReadFile(Ini()), written);
}

TEST_F(SettingsSurvivalTest, FileTooBigToReadIsLeftAsItWas) {
    // Someone's log appended to the settings: more than the reader takes. The window starts from the
    // defaults, and must not replace the file by one holding only its own keys.
    std::string text = "[Counter]\nCnt=5\n[Service]\nBoard=42\n[Log]\n";
    for (int i = 0; text.size() <= IniFile::MaxFileSize; ++i)
        text += "line" + std::to_string(i) + "=something happened here, and then something else\n";
    WriteFile("Tarnwick.ini", text);

    TForm1 &f = Create();
    EXPECT_EQ(f.SECnt.Value, 0);
    f.FormClose();
    EXPECT_TRUE(ReadFile(Ini()) == text) << "the file was replaced";
    EXPECT_TRUE(host.Messages.empty());
    ASSERT_EQ(host.Diagnostics.size(), 1u);
    EXPECT_NE(host.Diagnostics[0].find("Tarnwick.ini"), std::string::npos);
}
