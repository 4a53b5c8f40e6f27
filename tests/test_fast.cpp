// Fast mode on the virtual clock: the same update, the same verdicts and the same words as the default
// mode, only sooner; and never a wait longer than the default one.
#include "support/FirmwareFiles.h"
#include "support/TestHost.h"

#include "EmulatorBridge.h"
#include "Protocol.h"
#include "UTarnwick.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
    std::vector<std::string> messages;
    bool terminated = false;
    int stage = 0;
    int counter = 0;
    std::vector<std::uint8_t> flash;
    std::map<std::string, std::int64_t> marks; // step mark -> when it appeared
    std::int64_t endedAt = 0;                  // the last message or mark
    std::vector<std::string> calls;            // what was done to the bridge, in order
    std::string result;                        // the update record's result
    // "success 7", "failed-check 5", "page-error 5": how it ended, and at which stage.
    std::string Summary() const { return result + " " + std::to_string(stage); }
};

struct Rig {
    std::vector<std::uint8_t> firmware = Firmware(1000);
    std::string name = "fw.hex";
    // The real board's pace (each page answered 11 ms after its frame): fast mode believes no answer that
    // comes sooner than a real board can give it, so the emulator's 1 ms answers are no board for it.
    bool realTiming = true;
    std::function<void(EmulatorBridge &)> faults;
};

constexpr std::int64_t PressAt = 2500;

Outcome Update(const fs::path &dir, const Rig &setup, bool fast) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    TestHost host;
    host.Cwd = dir.string();
    EmulatorBridge bridge([&host] { return host.Now; });
    bridge.AddDevice();
    if (setup.realTiming) {
        BoardConfig config = bridge.Board(0).Config();
        config.realTiming = true;
        bridge.Board(0) = BoardEmulator(config);
    }
    if (setup.faults)
        setup.faults(bridge);
    SetBridgeBackend(&bridge);
    const fs::path file = dir / setup.name;
    std::ofstream out(file, std::ios::binary);
    if (setup.name.ends_with(".blc"))
        out.write(reinterpret_cast<const char *>(setup.firmware.data()),
                  static_cast<std::streamsize>(setup.firmware.size()));
    else
        out << MakeHex(setup.firmware);
    out.close();
    Settled(file);
    host.DialogAnswers = {file.string()};

    Outcome o;
    auto form = std::make_unique<TForm1>(host);
    form->FastMode = fast;
    for (TLabel *mark : {&form->lb1, &form->lb2, &form->lb3, &form->lb4, &form->lb5})
        mark->OnChange = [&o, &host, mark] {
            if (mark->Visible) {
                o.marks.emplace(mark->Name, host.Now);
                o.endedAt = host.Now;
            }
        };
    form->FormCreate();
    host.Advance(PressAt);
    host.Messages.clear();
    form->btStart.Click();
    host.Advance(60000);
    for (const TestHost::Shown &m : host.Messages) {
        o.messages.push_back(m.Text);
        o.endedAt = std::max(o.endedAt, m.At);
    }
    o.terminated = host.Terminated;
    o.stage = form->Stage;
    o.counter = form->SECnt.Value;
    o.flash = bridge.Board(0).Flash();
    if (form->LastRecord)
        o.result = form->LastRecord->result;
    for (const std::string &call : bridge.CallLog())
        if (!call.starts_with("Read")) // fast reads come sooner, so they may hold more or less
            o.calls.push_back(call);
    form.reset();
    SetBridgeBackend(nullptr);
    return o;
}

class FastModeTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        dir =
            fs::temp_directory_path() /
            ("tarnwick-fast-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(::getpid()));
    }
    void TearDown() override { fs::remove_all(dir); }
};

} // namespace

TEST_F(FastModeTest, WritesTheWholeImageInAFractionOfTheTime) {
    for (const char *name : {"fw.hex", "fw.blc"}) {
        SCOPED_TRACE(name);
        Rig setup;
        setup.name = name;
        setup.firmware = Firmware(8 * 1024);
        const Outcome slow = Update(dir, setup, false), fast = Update(dir, setup, true);
        EXPECT_TRUE(fast.messages.empty()) << fast.messages[0];
        EXPECT_EQ(fast.stage, 7);
        EXPECT_EQ(fast.counter, 1);
        EXPECT_TRUE(std::equal(setup.firmware.begin(), setup.firmware.end(), fast.flash.begin()));
        EXPECT_EQ(fast.flash, slow.flash);
        EXPECT_EQ(fast.calls, slow.calls); // the same bytes to the board, in the same order
        // The start of the bootloader keeps its whole second; the answers end their waits.
        EXPECT_EQ(fast.marks.at("lb1"), PressAt + 1000);
        EXPECT_LE(fast.marks.at("lb2") - fast.marks.at("lb1"), TForm1::LinkQuietMs + 5);
        // 128 pages answered 11 ms after their frames (the last one waits its whole 50), the two link tests
        // and their quiet time, the 100 ms hold after the start of the application.
        EXPECT_LE(fast.marks.at("lb5") - PressAt,
                  1000 + 127 * 11 + 50 + 2 * (TForm1::LinkQuietMs + 5) + 100 + 5);
        EXPECT_GT(slow.marks.at("lb5") - PressAt, 128 * 50 + 4 * 1000);
    }
}

// Every fault gives the same outcome in both modes, and fast mode never waits longer. (Where the modes
// differ on purpose, the verdict table below says how.)
TEST_F(FastModeTest, EveryFaultIsJudgedAsInTheDefaultMode) {
    struct Case {
        const char *what;
        std::function<void(EmulatorBridge &)> faults;
    };
    auto board = [](std::function<void(BoardFaults &)> f) {
        return [f](EmulatorBridge &b) { f(b.Board(0).Faults()); };
    };
    using Bytes = std::vector<std::uint8_t>;
    const std::vector<Case> cases = {
        {"a good board", nullptr},
        {"no bridge", [](EmulatorBridge &b) { b.failDeviceCount = true; }},
        {"the bridge will not open", [](EmulatorBridge &b) { b.Device(0).failOpen = true; }},
        {"no answer to the link test", board([](BoardFaults &f) { f.testAnswer = Bytes{}; })},
        {"link test answered with 4 bytes", board([](BoardFaults &f) {
             f.testAnswer = Bytes{0xB7, 0, 0, 0xB7};
         })},
        {"link test answered with an extra byte",
         board([](BoardFaults &f) { f.testAnswer = Bytes{0xB7, 0, 0x12, 0x34, 0xFD, 0}; })},
        {"link test with a bad status", board([](BoardFaults &f) {
             f.testAnswer = Bytes{0xB7, 1, 0x12, 0x34, 0xFE};
         })},
        {"link test with a bad checksum", board([](BoardFaults &f) {
             f.testAnswer = Bytes{0xB7, 0, 0x12, 0x34, 0};
         })},
        {"no answer to page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {}; })},
        {"no answer to the last page", board([](BoardFaults &f) { f.pageAnswers[15] = {}; })},
        {"garbage answer to page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {0x55}; })},
        {"AA 00 on the last page", board([](BoardFaults &f) {
             f.pageAnswers[15] = {0xAA, 0x00};
         })},
        {"E2 on page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {ansChecksumError}; })},
        {"E4 on page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {ansLengthError}; })},
        {"EE on page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {ansWriteError}; })},
        // A stray AA just ahead of the board's own refusal: the refusal is heard, never a page written.
        {"AA E2 on page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {0xAA, ansChecksumError}; })},
        {"AA 00 E4 on page 3", board([](BoardFaults &f) { f.pageAnswers[3] = {0xAA, 0x00, ansLengthError}; })},
        {"AA EE on the last page", board([](BoardFaults &f) { f.pageAnswers[15] = {0xAA, ansWriteError}; })},
        {"answers byte by byte, in time", board([](BoardFaults &f) {
             f.byteByByte = true;
             f.byteGapMs = 20;
         })},
        {"answers byte by byte, too slowly", board([](BoardFaults &f) {
             f.byteByByte = true;
             f.byteGapMs = 200;
         })},
        {"answers 30 ms late", board([](BoardFaults &f) { f.delayMs = 30; })},
        // The page answers at the 50th ms, as its wait ends (11 ms after the frame, and 39 more).
        {"answers 39 ms late", board([](BoardFaults &f) { f.delayMs = 39; })},
        {"answers 80 ms late", board([](BoardFaults &f) { f.delayMs = 80; })},
        {"answers 700 ms late", board([](BoardFaults &f) { f.delayMs = 700; })},
        {"dropped at page 3", board([](BoardFaults &f) { f.dropAtPage = 3; })},
        // The board's own refusals, which write nothing and so come as soon as the frame has crossed (or
        // its bytes have stopped): a checksum error, a page beyond the flash, a short frame.
        {"a board of 16-word pages: a checksum error",
         [](EmulatorBridge &b) {
             BoardConfig config = b.Board(0).Config();
             config.pageWords = 16;
             b.Board(0) = BoardEmulator(config);
         }},
        {"a board of 512 bytes: page 8 beyond its flash",
         [](EmulatorBridge &b) {
             BoardConfig config = b.Board(0).Config();
             config.flashBytes = 512;
             b.Board(0) = BoardEmulator(config);
         }},
        {"a board of 64-word pages and a 5 ms character timeout: a short frame",
         [](EmulatorBridge &b) {
             BoardConfig config = b.Board(0).Config();
             config.pageWords = 64;
             config.interByteTimeoutMs = 5;
             b.Board(0) = BoardEmulator(config);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig setup;
        setup.faults = c.faults;
        const Outcome slow = Update(dir, setup, false), fast = Update(dir, setup, true);
        EXPECT_EQ(fast.messages, slow.messages);
        EXPECT_EQ(fast.terminated, slow.terminated);
        EXPECT_EQ(fast.stage, slow.stage);
        EXPECT_EQ(fast.counter, slow.counter);
        EXPECT_EQ(fast.flash, slow.flash);
        EXPECT_EQ(fast.calls, slow.calls);
        EXPECT_EQ(fast.marks.size(), slow.marks.size());
        for (const auto &[mark, at] : fast.marks)
            EXPECT_LE(at, slow.marks.at(mark)) << mark;
        EXPECT_LE(fast.endedAt, slow.endedAt);
    }
}

// Answers that say more than they should, or say it late: each mode's verdict, written out. Fast mode may
// fail where the default succeeds (it takes a page only on the single byte AA), never the other way.
TEST_F(FastModeTest, VerdictsOnAnswersThatSayMoreThanTheyShould) {
    using Bytes = std::vector<std::uint8_t>;
    struct Case {
        const char *what;
        std::function<void(BoardFaults &)> faults;
        std::size_t imageSize;
        const char *slow, *fast; // Outcome::Summary of each mode
    };
    const Bytes extraByte = {0xB7, 0, 0x12, 0x34, 0xFD, 0};
    const std::vector<Case> cases = {
        {"page 3 answers AA 00, 5 ms apart",
         [](BoardFaults &f) {
             f.pageAnswers[3] = {0xAA, 0x00};
             f.byteByByte = true;
             f.byteGapMs = 5;
         },
         1000, "success 7", "failed-check 5"},
        {"page 3 answers AA 00 at once",
         [](BoardFaults &f) {
             f.pageAnswers[3] = {0xAA, 0x00};
         },
         1000, "success 7", "failed-check 5"},
        {"the link test answers with a sixth byte, 5 ms apart",
         [&](BoardFaults &f) {
             f.testAnswer = extraByte;
             f.byteByByte = true;
             f.byteGapMs = 5;
         },
         1000, "failed-check 4", "failed-check 4"},
        {"the link test's sixth byte 19 ms late",
         [&](BoardFaults &f) {
             f.testAnswer = extraByte;
             f.byteByByte = true;
             f.byteGapMs = 19;
         },
         1000, "failed-check 4", "failed-check 4"},
        {"the last page answers AA 00, 3 ms apart",
         [](BoardFaults &f) {
             f.pageAnswers[15] = {0xAA, 0x00};
             f.byteByByte = true;
             f.byteGapMs = 3;
         },
         1000, "failed-check 5", "failed-check 5"},
        {"the last page answers AA 00, 5 ms apart",
         [](BoardFaults &f) {
             f.pageAnswers[15] = {0xAA, 0x00};
             f.byteByByte = true;
             f.byteGapMs = 5;
         },
         1000, "failed-check 5", "failed-check 5"},
        // Fast mode sends page 5 on page 4's answer, 11 ms after page 3's: the stray comes 9 ms after that
        // frame, sooner than the board can answer it, and is page 4's second byte.
        {"a stray AA 20 ms after page 3, the last page refused",
         [](BoardFaults &f) {
             f.strayAfterPage[3] = {20, 0xAA};
             f.pageAnswers[15] = {ansChecksumError};
         },
         1000, "page-error 5", "failed-check 5"},
        {"a stray AA 30 ms after the last page",
         [](BoardFaults &f) {
             f.strayAfterPage[15] = {30, 0xAA};
         },
         1000, "failed-check 5", "failed-check 5"},
        {"a stray AA 60 ms after the last page",
         [](BoardFaults &f) {
             f.strayAfterPage[15] = {60, 0xAA};
         },
         1000, "success 7", "failed-check 6"},
        // Answers 9 ms late and byte by byte, 5 ms apart; page 3 says AA twice; the last of 128 refused.
        {"an 8 KiB image, page 3 answers AA AA, the last page E2",
         [](BoardFaults &f) {
             f.delayMs = 9;
             f.byteByByte = true;
             f.byteGapMs = 5;
             f.pageAnswers[3] = {0xAA, 0xAA};
             f.pageAnswers[127] = {ansChecksumError};
         },
         8 * 1024, "page-error 5", "failed-check 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rig setup;
        setup.firmware = Firmware(c.imageSize);
        setup.faults = [&c](EmulatorBridge &b) { c.faults(b.Board(0).Faults()); };
        EXPECT_EQ(Update(dir, setup, false).Summary(), c.slow);
        EXPECT_EQ(Update(dir, setup, true).Summary(), c.fast);
    }
}

// The invariant, swept: a byte nobody asked for, after each page in turn, at every delay up to 60 ms, on
// a board of the emulator's pace and on one of the real board's. Fast mode never ends in success where
// the default does not, and with the last page refused neither mode ever does.
TEST_F(FastModeTest, AStrayByteNeverMakesASuccess) {
    const int pages = 16;
    int fastSuccesses = 0, slowSuccesses = 0;
    for (const bool realTiming : {false, true})
        for (const bool lastRefused : {false, true})
            for (int page = 0; page < pages; ++page)
                for (int delay = 0; delay <= 60; ++delay) {
                    SCOPED_TRACE("real timing " + std::to_string(realTiming) + ", last page refused " +
                                 std::to_string(lastRefused) + ", a stray AA " + std::to_string(delay) +
                                 " ms after page " + std::to_string(page));
                    Rig setup;
                    setup.name = "fw.blc";
                    setup.realTiming = realTiming;
                    setup.faults = [&](EmulatorBridge &b) {
                        BoardEmulator &board = b.Board(0);
                        board.Faults().strayAfterPage[static_cast<std::uint16_t>(page)] = {delay, 0xAA};
                        if (lastRefused)
                            board.Faults().pageAnswers[pages - 1] = {ansChecksumError};
                    };
                    const Outcome slow = Update(dir, setup, false), fast = Update(dir, setup, true);
                    const bool slowOk = slow.result == "success", fastOk = fast.result == "success";
                    if (lastRefused) {
                        ASSERT_FALSE(fastOk);
                        ASSERT_FALSE(slowOk);
                    }
                    ASSERT_TRUE(!fastOk || slowOk)
                        << fast.Summary() << " where the default mode ends " << slow.Summary();
                    ASSERT_EQ(fastOk, fast.stage == 7 && fast.messages.empty());
                    fastSuccesses += fastOk;
                    slowSuccesses += slowOk;
                }
    // The default mode takes most stray bytes in its stride; fast mode, here, none.
    EXPECT_GT(slowSuccesses, fastSuccesses);
}

// A page answered AA twice, its second AA d ms after its first, and the next page never answered, on the
// real board's timing (each page answered 11 ms after its frame). The second AA cannot be told from the
// next page's answer by its value, only by its time: coming sooner after the next frame than the board
// could take in and write that page, it belongs to the page before, which fast mode then takes as not
// written. Later than that, and within the next page's 50 ms, fast mode takes it for the next page's
// answer, as the table of where the modes differ in docs/fast-mode.md says.
TEST_F(FastModeTest, ARepeatedAAIsTheNextPagesAnswerOnlyWhenItCouldBe) {
    const int pages = 16;
    const std::int64_t turnUs = TForm1::EarliestPageAnswerUs(32, 460800, 0x10);
    ASSERT_GT(turnUs, 9000); // 69 characters of 11.5 bits at 460800 baud, two SPM operations of 3.7 ms
    ASSERT_LT(turnUs, 11000);
    const std::int64_t answerMs = 11; // the real board's page answer: 1.797 + 9 + 0.026 ms after the frame
    for (const int page : {3, pages - 2})
        for (int d = 0; d <= 60; ++d) {
            SCOPED_TRACE("page " + std::to_string(page) + " says AA again " + std::to_string(d) +
                         " ms later, page " + std::to_string(page + 1) + " silent");
            Rig setup;
            setup.name = "fw.blc";
            setup.faults = [&](EmulatorBridge &b) {
                BoardEmulator &board = b.Board(0);
                board.Faults().strayAfterPage[static_cast<std::uint16_t>(page)] = {d, 0xAA};
                board.Faults().pageAnswers[static_cast<std::uint16_t>(page + 1)] = {};
            };
            const Outcome slow = Update(dir, setup, false), fast = Update(dir, setup, true);
            // The default mode reads the page 50 ms after its frame: both AAs, or the second falls into
            // the next page's wait and answers it.
            EXPECT_EQ(slow.Summary(), answerMs + d <= 50 ? "failed-check 5" : "success 7");
            // Fast mode sends the next frame on the first AA: the second then comes d ms after that frame.
            // (The read at the 50th ms takes a byte that comes then.)
            const bool tooSoon = d * 1000 < turnUs, withinTheWait = d <= 50;
            EXPECT_EQ(fast.Summary(), !tooSoon && withinTheWait ? "success 7" : "failed-check 5");
            if (fast.result != "success") {
                EXPECT_EQ(fast.messages, std::vector<std::string>{TForm1::StageFailureText(5)});
            }
        }
}

// The emulator's own pace, every answer 1 ms after its command, is faster than any board: the first page's
// AA comes sooner than its frame could even cross the wire. Fast mode takes it for more of the answer
// before (the link test's) and stops at the first page; the default mode, which never looks at times,
// writes the image.
TEST_F(FastModeTest, ABoardFasterThanARealOneIsNotBelieved) {
    Rig setup;
    setup.realTiming = false;
    const Outcome slow = Update(dir, setup, false), fast = Update(dir, setup, true);
    EXPECT_EQ(slow.Summary(), "success 7");
    EXPECT_EQ(fast.Summary(), "failed-check 5");
    EXPECT_EQ(fast.messages, std::vector<std::string>{TForm1::StageFailureText(5)});
    EXPECT_TRUE(fast.terminated);
    EXPECT_EQ(fast.counter, 0);
    const std::vector<std::uint8_t> firstPage(setup.firmware.begin(), setup.firmware.begin() + 64);
    EXPECT_TRUE(std::equal(firstPage.begin(), firstPage.end(), fast.flash.begin()));
    EXPECT_TRUE(std::all_of(fast.flash.begin() + 64, fast.flash.end(), [](std::uint8_t b) {
        return b == 0xFF;
    })) << "only the first page was sent";
}

TEST_F(FastModeTest, SettingsKeyTurnsItOnAndIsKept) {
    fs::create_directories(dir);
    std::ofstream(dir / "Tarnwick.ini") << "[Port]\nFast=1\n";
    TestHost host;
    host.Cwd = dir.string();
    EmulatorBridge bridge([&host] { return host.Now; });
    SetBridgeBackend(&bridge);
    {
        TForm1 form(host);
        form.FormCreate();
        EXPECT_TRUE(form.FastMode);
        form.FormClose();
    }
    std::ifstream in(dir / "Tarnwick.ini");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("Fast=1"), std::string::npos) << text;
    SetBridgeBackend(nullptr);
}
