// Windows side by side on one virtual clock, each with its own bridge: what one board does never reaches
// the other's port, and nothing goes through the process-wide bridge.
#include "support/FirmwareFiles.h"
#include "support/TestHost.h"

#include "EmulatorBridge.h"
#include "Protocol.h"
#include "UTarnwick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace fs = std::filesystem;

namespace {

struct SideBySide : ::testing::Test {
    TestHost host;
    // Stands behind the plain SI_ functions during the test: no window may use it.
    EmulatorBridge processWide{[this] { return host.Now; }};
    EmulatorBridge first{[this] { return host.Now; }}, second{[this] { return host.Now; }};
    fs::path dir = fs::temp_directory_path() / ("tarnwick-side-by-side-" + std::to_string(::getpid()));
    std::vector<std::uint8_t> image = Firmware(640);

    void SetUp() override {
        fs::create_directories(dir);
        host.Cwd = dir.string();
        const fs::path file = dir / "fw.blc";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
        Settled(file);
        host.DialogAnswers = {file.string(), file.string()};
        processWide.AddDevice();
        first.AddDevice();
        second.AddDevice();
        SetBridgeBackend(&processWide);
    }
    void TearDown() override {
        SetBridgeBackend(nullptr);
        fs::remove_all(dir);
    }
    bool Holds(EmulatorBridge &bridge) {
        const auto &flash = bridge.Board(0).Flash();
        return std::equal(image.begin(), image.end(), flash.begin());
    }
};

} // namespace

// Pressed 30 ms apart, so that the two transfers interleave page by page on the clock.
TEST_F(SideBySide, TwoUpdatesAtOnceEachOnItsOwnBridge) {
    TForm1 a(host, &first), b(host, &second);
    a.FormCreate();
    b.FormCreate();
    host.Advance(2500);
    a.btStart.Click();
    host.Advance(30);
    b.btStart.Click();
    host.Advance(20000);

    EXPECT_EQ(host.Messages.size(), 4u); // the two questions of each, and nothing else
    EXPECT_EQ(a.Stage, 7);
    EXPECT_EQ(b.Stage, 7);
    EXPECT_TRUE(a.lb5.Visible && b.lb5.Visible);
    EXPECT_TRUE(Holds(first));
    EXPECT_TRUE(Holds(second));
    EXPECT_EQ(first.Record(0).writes.size(), second.Record(0).writes.size());
    EXPECT_EQ(first.Written(0).back(), cmdStartApp);
    EXPECT_EQ(second.Written(0).back(), cmdStartApp);
    EXPECT_TRUE(processWide.CallLog().empty()) << processWide.CallLog().front();
}

// A page error stops that board's transfer; the other board's goes on to the end.
TEST_F(SideBySide, APageErrorStaysWithItsBoard) {
    second.Board(0).Faults().pageAnswers[3] = {0xE2};
    TForm1 a(host, &first), b(host, &second);
    // As the boards of a station: each ends where its board refused, not the whole program.
    a.StopAtRefusal = b.StopAtRefusal = true;
    a.FormCreate();
    b.FormCreate();
    host.Advance(2500);
    a.btStart.Click();
    b.btStart.Click();
    host.Advance(20000);

    ASSERT_EQ(host.Messages.size(), 5u);
    EXPECT_EQ(host.Messages.back().Text, "Control Sum Error on Data transmitting for Page #4");
    EXPECT_FALSE(host.Terminated);
    EXPECT_EQ(a.Stage, 7);
    EXPECT_TRUE(a.lb5.Visible);
    EXPECT_TRUE(Holds(first));
    EXPECT_EQ(b.Stage, 5);
    EXPECT_FALSE(b.lb3.Visible);
    EXPECT_EQ(a.SECnt.Value, 1);
    EXPECT_EQ(b.SECnt.Value, 0);
    EXPECT_TRUE(processWide.CallLog().empty());
}
