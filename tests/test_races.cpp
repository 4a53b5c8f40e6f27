// Outside events at every moment of the guided update, on the virtual clock: a file dropped, "Старт"
// pressed, a message box left open, a board that answers late. Whatever happens and whenever, the window
// never shows "Процесс завершен" for a board that does not hold the whole image, and a failure always ends
// with a message.
#include "support/FirmwareFiles.h"

#include "EmulatorBridge.h"
#include "Protocol.h"
#include "UTarnwick.h"
#include "support/TestHost.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string Stage2Text =
    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";

// A bridge whose n-th open (counted from 1) fails, as a board pulled and plugged in again would.
class FlakyOpenBridge : public EmulatorBridge {
public:
    using EmulatorBridge::EmulatorBridge;
    int failAt = 0;
    int opens = 0;
    SI_STATUS Open(DWORD deviceNum, SI_HANDLE *handle) override {
        if (++opens == failAt) {
            Device(0).failOpen = true;
            SI_STATUS status = EmulatorBridge::Open(deviceNum, handle);
            Device(0).failOpen = false;
            return status;
        }
        return EmulatorBridge::Open(deviceNum, handle);
    }
};

// One whole run: its own clock, operator, board and window, in its own folder.
struct UpdateRun {
    TestHost host;
    FlakyOpenBridge bridge{[this] { return host.Now; }};
    std::unique_ptr<TForm1> form;
    std::vector<std::uint8_t> image;
    bool doneShown = false;

    UpdateRun(const fs::path &dir, const std::vector<std::uint8_t> &firmware, bool fast = false)
        : image(firmware) {
        host.Cwd = dir.string();
        bridge.AddDevice();
        // Fast mode believes no page answer sooner than a real board can give it: the real board's pace.
        if (fast) {
            BoardConfig config = bridge.Board(0).Config();
            config.realTiming = true;
            bridge.Board(0) = BoardEmulator(config);
        }
        SetBridgeBackend(&bridge);
        const fs::path file = dir / "fw.hex";
        std::ofstream(file, std::ios::binary) << MakeHex(firmware);
        Settled(file);
        host.DialogAnswers = {file.string()};
        form = std::make_unique<TForm1>(host);
        form->FastMode = fast;
        form->lb5.OnChange = [this] { doneShown = doneShown || form->lb5.Visible; };
        form->FormCreate();
    }
    ~UpdateRun() {
        form.reset();
        SetBridgeBackend(nullptr);
    }
    bool BoardHoldsTheImage() {
        const auto &flash = bridge.Board(0).Flash();
        return std::equal(image.begin(), image.end(), flash.begin());
    }
    // The one rule no event may break.
    void ExpectHonestEnd(const std::string &what) {
        SCOPED_TRACE(what);
        if (doneShown) {
            EXPECT_TRUE(BoardHoldsTheImage());
            EXPECT_FALSE(host.Terminated);
            EXPECT_EQ(form->SECnt.Value, 1);
        } else {
            EXPECT_FALSE(host.Messages.empty()) << "the update stopped without a word";
        }
    }
};

class RaceTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("tarnwick-races-" +
               std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
};

constexpr std::int64_t PressAt = 2500;
constexpr std::int64_t GoodRoadEnd = 11000; // a 3,000-byte image is done well before this

} // namespace

// A file dropped at any moment from the press of "Старт" to the end changes nothing, in either mode.
TEST_F(RaceTest, DropAtAnyMomentAfterThePressChangesNothing) {
    const fs::path other = dir / "other.hex", refused = dir / "refused.hex";
    std::ofstream(other, std::ios::binary) << MakeHex(Firmware(3000, 9));
    std::ofstream(refused, std::ios::binary) << ":0400000001020304F0\n";
    Settled(other);
    Settled(refused);
    for (const bool fast : {false, true})
        for (const fs::path &dropped : {other, refused}) {
            for (std::int64_t at = PressAt; at < GoodRoadEnd; at += fast ? 3 : 25) {
                UpdateRun run(dir, Firmware(3000), fast);
                run.host.Advance(PressAt);
                run.host.Messages.clear();
                run.form->btStart.Click();
                run.host.Advance(at - PressAt);
                run.form->WMDropFiles({dropped.string()});
                run.host.Advance(20000);
                const std::string what = dropped.filename().string() + " at " + std::to_string(at) + " ms" +
                                         (fast ? ", fast mode" : "");
                EXPECT_TRUE(run.doneShown) << what;
                EXPECT_TRUE(run.BoardHoldsTheImage()) << what;
                EXPECT_TRUE(run.host.Messages.empty()) << what << ": " << run.host.Messages[0].Text;
                if (HasFailure())
                    return;
            }
        }
}

// "Старт" pressed at any moment once the file is loaded: every step still gets its whole time, counted
// from the press.
TEST_F(RaceTest, PressAtAnyMomentAfterTheLoadCountsFromThePress) {
    for (std::int64_t at = 1001; at < 4000; at += 7) {
        UpdateRun run(dir, Firmware(300));
        std::int64_t bootRead = -1, lb1At = -1, testRead = -1;
        run.form->StatusBar.OnChange = [&] {
            if (run.form->StatusBar.Text == "BOOT Loader had been started" && bootRead < 0)
                bootRead = run.host.Now;
            if (run.form->StatusBar.Text == "Connection OK" && testRead < 0)
                testRead = run.host.Now;
        };
        run.form->lb1.OnChange = [&] { lb1At = run.host.Now; };
        run.host.Advance(at);
        ASSERT_EQ(run.form->Stage, 2);
        run.form->btStart.Click();
        run.host.Advance(20000);
        SCOPED_TRACE("pressed at " + std::to_string(at) + " ms");
        EXPECT_EQ(bootRead, at + 500);
        EXPECT_EQ(lb1At, at + 1000);
        EXPECT_EQ(testRead, at + 1500);
        EXPECT_TRUE(run.doneShown);
        EXPECT_TRUE(run.BoardHoldsTheImage());
        // No question to connect the board once it has been pressed.
        for (const TestHost::Shown &m : run.host.Messages)
            EXPECT_TRUE(m.Text != Stage2Text || m.At < at) << m.At;
        if (HasFailure())
            return;
    }
}

// The board vanishes for one reopen of the link, at each reopen in turn, and the operator leaves the
// failure message open for one and a half seconds while the timers run on.
TEST_F(RaceTest, FailedReopenWithItsMessageLeftOpenNeverEndsInAFalseSuccess) {
    for (const bool fast : {false, true})
        for (int failAt = 1; failAt <= 12; ++failAt) {
            UpdateRun run(dir, Firmware(300), fast);
            run.bridge.failAt = failAt;
            run.host.WhileMessageOpen = [&](const std::string &text) {
                if (text.starts_with("Не удалось подключить"))
                    run.host.Advance(1500);
            };
            run.host.Advance(PressAt);
            run.form->btStart.Click();
            run.host.Advance(30000);
            run.ExpectHonestEnd("open " + std::to_string(failAt) + " fails" + (fast ? ", fast mode" : ""));
            if (HasFailure())
                return;
        }
}

// Every answer late by the same amount, from not at all to well past its time, in either mode.
TEST_F(RaceTest, LateBoardEitherWritesTheWholeImageOrSaysItFailed) {
    for (const bool fast : {false, true})
        for (int delay = 0; delay <= 560; delay += fast ? 1 : 4) {
            UpdateRun run(dir, Firmware(300), fast);
            run.bridge.Board(0).Faults().delayMs = delay;
            run.host.Advance(PressAt);
            run.form->btStart.Click();
            run.host.Advance(30000);
            run.ExpectHonestEnd("answers " + std::to_string(delay) + " ms late" +
                                (fast ? ", fast mode" : ""));
            // A page answer later than its 50 ms can only be a failure.
            if (delay >= 50) {
                EXPECT_FALSE(run.doneShown) << delay;
            }
            if (HasFailure())
                return;
        }
}
