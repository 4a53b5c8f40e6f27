// tarnwick.exe under Wine on a virtual X display of the suite's own, against tarnwick-board on a COM port
// of the prefix, played by window-driver.exe: the user logging off during or after an update, and
// settings files as Windows programs write them.
#include "WineRun.h"
#include "support/CliRun.h"

#include "IniFile.h"
#include "support/Json.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace e2e;

namespace {

const auto Bound = 150s;

std::vector<json::Value> Records(const fs::path &file) {
    std::vector<json::Value> records;
    for (const std::string &line : Lines(Lf(ReadText(file))))
        if (auto r = json::Parse(line))
            records.push_back(*r);
    return records;
}

int Counter(const fs::path &dir) {
    IniFile ini((dir / "Tarnwick.ini").string());
    return ini.Load() ? ini.ReadInteger("Counter", "Cnt", -1) : -1;
}

class WineWindowTest : public WineDisplaySuite {
public:
    static void SetUpTestSuite() { StartDisplay("window", WINDOWS_WINDOW); }
    static void TearDownTestSuite() { StopDisplay("window"); }

protected:
    // tarnwick.exe in dir (its output in window.out and window.err) with the driver's steps; the driver's
    // log and exit code.
    static CliResult RunWindow(const fs::path &dir, const std::vector<std::string> &steps) {
        Child window({"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX, WINE_RUN, WINDOWS_WINDOW},
                     dir, dir / "window.out", dir / "window.err");
        std::vector<std::string> command = {"/usr/bin/env", std::string("WINEPREFIX=") + WINE_PREFIX,
                                            WINE_RUN, WINDOW_DRIVER};
        command.insert(command.end(), steps.begin(), steps.end());
        CliResult drive = RunCommand(dir, command, Bound);
        window.Wait(30s);
        return drive;
    }

};

// "WM_ENDSESSION answered in N ms" of a driver's log; -1 when it is not there.
long AnsweredMs(const std::string &log) {
    const std::string said = "WM_ENDSESSION answered in ";
    const std::size_t at = log.find(said);
    return at == std::string::npos ? -1 : std::atol(log.c_str() + at + said.size());
}

} // namespace

// The user logs off once the update is done, or while its pages are being written, and the program is
// ended as soon as it has answered, as Windows may end it: the finished image is counted, the update in
// flight is recorded as interrupted, and the settings are written either way.
TEST_F(WineWindowTest, LogoffWritesTheSettingsAndTheRecordBeforeItAnswers) {
    struct Case {
        const char *when;
        int counter;
        const char *result;
    };
    for (const Case &c : {Case{"done", 6, "success"}, Case{"pages", 5, "interrupted"}}) {
        SCOPED_TRACE(c.when);
        ScratchDir dir(std::string("wine-window-logoff-") + c.when);
        const Bytes image = Firmware(8 * 1024 - 256, 3);
        WriteBytes(dir / "fw.blc", image);
        WriteText(dir / "Tarnwick.ini",
                  "[Counter]\r\nCnt=5\r\n[Port]\r\nDevice=COM51\r\n[Record]\r\nFile=records.jsonl\r\n");
        Board board(dir.Path(), {});
        ASSERT_FALSE(board.Port().empty());
        ComPort com(51, board.Port());
        const CliResult drive = RunWindow(dir.Path(), {"logoff", WindowsPath(dir / "fw.blc"), c.when});
        board.Stop();
        ASSERT_EQ(drive.exit, 0) << drive.out << ReadText(dir / "window.err");
        const long ms = AnsweredMs(drive.out);
        EXPECT_GE(ms, 0) << drive.out;
        EXPECT_LT(ms, 8000) << "nothing owed: answered at once";

        EXPECT_EQ(Counter(dir.Path()), c.counter);
        IniFile ini((dir / "Tarnwick.ini").string());
        ASSERT_TRUE(ini.Load());
        EXPECT_EQ(ini.ReadString("LastFile", "FName", ""), WindowsPath(dir / "fw.blc")) << "settings written";
        EXPECT_EQ(ini.ReadString("Port", "Device", ""), "COM51");
        const std::vector<json::Value> records = Records(dir / "records.jsonl");
        ASSERT_EQ(records.size(), 1u) << ReadText(dir / "window.err");
        EXPECT_EQ(records[0]["result"].text, c.result);
    }
}
