// The guided update on the virtual clock: the good road with its timings, every failed check, the
// page errors, and the ways a transfer can stop.
#include "support/FormFixture.h"

#include "Protocol.h"

#include <algorithm>
#include <map>

const std::string Stage1Text = "Откройте файл *.blc (обновленная прошивка для платы акселерометра)";
const std::string Stage2Text =
    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ";

// The four failure texts, written out here so that a changed letter in the program shows.
const char *const NotFoundFailure =
    "Акселерометр не обнаружен, программа будет закрыта. Отключить акселерометр, запустить приложение "
    "и выполнять предлагаемые приложением инструкции.";
const char *const NoLoaderFailure =
    "Загрузчик микроконтроллера не отвечает, программа будет закрыта. Отключить акселерометр, запустить "
    "приложение и выполнять предлагаемые приложением инструкции.";
const char *const WritingFailure =
    "Записать программу в микроконтроллер не удалось, программа будет закрыта. Отключить акселерометр, "
    "запустить приложение и выполнять предлагаемые приложением инструкции.";
const char *const NoLoaderAfterWritingFailure =
    "Загрузчик микроконтроллера не отвечает после программирования, программа будет закрыта. Отключить "
    "акселерометр, запустить приложение и выполнять предлагаемые приложением инструкции.";

class SequenceTest : public FormFixture {
protected:
    std::map<std::string, std::int64_t> shownAt;  // step mark -> when it appeared
    std::vector<std::pair<std::int64_t, std::string>> statusLog;
    std::vector<std::uint8_t> firmware;

    // Window created, file chosen in the dialog, stage-2 question answered: ready for "Старт".
    TForm1 &ReadyToStart(std::size_t imageSize = 300, const std::string &name = "fw.hex") {
        firmware = Firmware(imageSize);
        const fs::path path = name.ends_with(".blc") ? WriteFile(name, firmware) : WriteFile(name, MakeHex(firmware));
        host.DialogAnswers = {path.string()};
        TForm1 &f = Create();
        for (TLabel *mark : {&f.lb1, &f.lb2, &f.lb3, &f.lb4, &f.lb5})
            mark->OnChange = [this, mark] {
                if (mark->Visible)
                    shownAt.emplace(mark->Name, host.Now);
            };
        f.StatusBar.OnChange = [this, &f] { statusLog.emplace_back(host.Now, f.StatusBar.Text); };
        host.Advance(2000);
        EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{Stage1Text, Stage2Text}));
        host.Messages.clear();
        return f;
    }

    void Press(TForm1 &f) { f.btStart.Click(); }
    bool Marked(const char *name) const { return shownAt.count(name) != 0; }
};

TEST_F(SequenceTest, GoodUpdateRunsStageByStageAndTheBoardHoldsTheImage) {
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(300);
    EXPECT_EQ(f.Stage, 2);
    host.Advance(500);  // the operator plugs the board in and presses "Старт" at 2,500 ms
    Press(f);
    EXPECT_FALSE(f.btStart.Enabled);
    EXPECT_EQ(f.Stage, 3);
    EXPECT_EQ(bridge.Written(0).back(), cmdStartBoot);

    host.Advance(20000);
    EXPECT_TRUE(host.Messages.empty()) << host.Messages[0].Text;
    EXPECT_FALSE(host.Terminated);
    EXPECT_EQ(f.Stage, 7);

    // A stage every 1,000 ms; the transfer of 5 pages takes 5 x 50 ms; the start of the application
    // waits 100 ms on the tick count.
    EXPECT_EQ(shownAt["lb1"], 3500);
    EXPECT_EQ(shownAt["lb2"], 4500);
    EXPECT_EQ(shownAt["lb3"], 4500 + 5 * 50 + 1000);
    EXPECT_EQ(shownAt["lb4"], 5750 + 1000);
    EXPECT_GE(shownAt["lb5"], 6750 + 1000 + 100);
    EXPECT_LE(shownAt["lb5"], 6750 + 1000 + 102);

    // Answers are read 500 ms after a single byte and 50 ms after a page frame.
    auto at = [&](const std::string &text) {
        auto it = std::find_if(statusLog.begin(), statusLog.end(), [&](auto &e) { return e.second == text; });
        return it == statusLog.end() ? -1 : it->first;
    };
    EXPECT_EQ(at("BOOT Loader had been started"), 3000);
    EXPECT_EQ(at("Connection OK"), 4000);
    EXPECT_EQ(at("AA "), 4550);
    EXPECT_EQ(std::count_if(statusLog.begin(), statusLog.end(), [](auto &e) { return e.second == "AA "; }), 5);

    EXPECT_EQ(f.SECnt.Value, 1);
    EXPECT_EQ(f.Shape1.BrushColor, clRed);
    EXPECT_EQ(f.PBar.Position, 100);
    EXPECT_FALSE(bridge.IsOpen(0));
    EXPECT_EQ(bridge.Written(0).back(), cmdStartApp);
    EXPECT_EQ(bridge.Board(0).CurrentMode(), BoardEmulator::Mode::Application);

    const std::vector<std::uint8_t> &flash = bridge.Board(0).Flash();
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 300, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));

    host.Advance(10000);
    EXPECT_TRUE(host.Messages.empty());  // the sequence is over
}

TEST_F(SequenceTest, RawImageGoesInFramesOfTheRawCommandAndBlankPagesAsFF) {
    bridge.AddDevice();
    firmware = Firmware(200);
    std::fill(firmware.begin() + 64, firmware.begin() + 128, 0xFF);  // page 1 is blank
    host.DialogAnswers = {WriteFile("fw.blc", firmware).string()};
    TForm1 &f = Create();
    host.Advance(2500);
    Press(f);
    host.Advance(20000);
    ASSERT_EQ(f.Stage, 7);
    const auto &writes = bridge.Record(0).writes;
    std::vector<std::vector<std::uint8_t>> frames;
    for (const auto &w : writes)
        if (w.bytes.size() == PageFrameLength(32))
            frames.push_back(w.bytes);
    ASSERT_EQ(frames.size(), 4u);
    for (std::size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k][0], cmdPageRaw);
        EXPECT_EQ(frames[k][2], k);
    }
    // The last frame: image bytes 192..199, then 0xFF.
    EXPECT_TRUE(std::equal(firmware.begin() + 192, firmware.end(), frames[3].begin() + 3));
    EXPECT_TRUE(std::all_of(frames[3].begin() + 3 + 8, frames[3].end() - 2, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), bridge.Board(0).Flash().begin()));
}

// Each failed check shows its stage's message and ends the program there, writing nothing.
struct FailureCase {
    const char *what;
    int stage;
    const char *message;
    std::function<void(SequenceTest &)> arrange;  // before "Старт"
    std::function<void(SequenceTest &)> during;   // once the mark named by after is shown
    const char *after;
};
void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.what; }

class SequenceFailureTest : public SequenceTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SequenceFailureTest, EndsTheProgramWithItsStageMessage) {
    const FailureCase &c = GetParam();
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(300);
    if (c.arrange)
        c.arrange(*this);
    Press(f);
    if (c.during) {
        ASSERT_TRUE(host.RunUntil([&] { return Marked(c.after); }, 20000));
        c.during(*this);
    }
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{c.message});
    EXPECT_EQ(TForm1::StageFailureText(c.stage), std::string(c.message));
    EXPECT_TRUE(host.Terminated);
    EXPECT_EQ(f.Stage, c.stage);
    EXPECT_FALSE(fs::exists(dir / "Tarnwick.ini"));
    static const char *marks[] = {"lb1", "lb2", "lb3", "lb4", "lb5"};
    for (int k = 0; k < 5; ++k)
        EXPECT_EQ(Marked(marks[k]), k + 3 < c.stage) << marks[k];
}

INSTANTIATE_TEST_SUITE_P(
    Checks, SequenceFailureTest,
    ::testing::Values(
        FailureCase{"NoBridge", 3, NotFoundFailure, [](SequenceTest &t) { t.bridge.failDeviceCount = true; },
                    nullptr, nullptr},
        FailureCase{"TestAnswerOf4Bytes", 4, NoLoaderFailure,
                    [](SequenceTest &t) {
                        t.bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{0xB7, 0, 0, 0xB7};
                    },
                    nullptr, nullptr},
        FailureCase{"NoTestAnswer", 4, NoLoaderFailure,
                    [](SequenceTest &t) { t.bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{}; },
                    nullptr, nullptr},
        FailureCase{"LastPageAnsweredWithTwoBytes", 5, WritingFailure,
                    [](SequenceTest &t) { t.bridge.Board(0).Faults().pageAnswers[4] = {0xAA, 0x00}; }, nullptr,
                    nullptr},
        FailureCase{"BadStatusAfterProgramming", 6, NoLoaderAfterWritingFailure, nullptr,
                    [](SequenceTest &t) {
                        t.bridge.Board(0).Faults().testAnswer = std::vector<std::uint8_t>{0xB7, 1, 0, 0, 0xB8};
                    },
                    "lb2"}),
    [](const auto &info) { return std::string(info.param.what); });

struct PageErrorCase {
    std::uint8_t answer;
    std::string message;
};
void PrintTo(const PageErrorCase &c, std::ostream *os) { *os << "answer " << int(c.answer); }
class PageErrorTest : public SequenceTest, public ::testing::WithParamInterface<PageErrorCase> {};

// The window does not sit with a greyed "Старт" after the refusal: once its message is read, the check
// of the transfer fails with the message that says to unplug the board, and the program ends. The record
// keeps the refusal. A host that ends the board itself stops where the board refused.
TEST_P(PageErrorTest, ShowsItsMessageThenTheWindowsCheckFailsAndEndsTheProgram) {
    bridge.AddDevice();
    bridge.Board(0).Faults().pageAnswers[2] = {GetParam().answer};
    TForm1 &f = ReadyToStart(300);
    Press(f);
    host.Advance(60000);
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{GetParam().message, WritingFailure}));
    EXPECT_TRUE(host.Terminated);
    EXPECT_EQ(f.Stage, 5);
    EXPECT_EQ(f.SECnt.Value, 0);
    ASSERT_TRUE(f.LastRecord);
    EXPECT_EQ(f.LastRecord->result, std::string(UpdateResult::PageError));
    EXPECT_EQ(f.LastRecord->message, GetParam().message);
    EXPECT_EQ(f.LastRecord->pagesSent, 3);
}

TEST_P(PageErrorTest, AHostThatEndsTheBoardItselfStopsWhereTheBoardRefused) {
    bridge.AddDevice();
    bridge.Board(0).Faults().pageAnswers[2] = {GetParam().answer};
    TForm1 &f = ReadyToStart(300);
    f.StopAtRefusal = true;
    Press(f);
    host.Advance(60000);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{GetParam().message});
    EXPECT_FALSE(host.Terminated);
    EXPECT_EQ(f.Stage, 5);
    EXPECT_FALSE(host.IsArmed(f.Tim));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, PageErrorTest,
    ::testing::Values(PageErrorCase{ansChecksumError, "Control Sum Error on Data transmitting for Page #3"},
                      PageErrorCase{ansLengthError, "Wrong BYTE's number on Data transmitting for Page #3 "
                                                    "(проверить скорость передачи/время ожидания символа в "
                                                    "программе-загрузчике МК)"},
                      PageErrorCase{ansWriteError, "Error on Clearing or Writting Page #3"}));

TEST_F(SequenceTest, PagesBeyondTheFlashAreRefusedByTheBoard) {
    bridge.AddDevice();
    // Data at 0x2000 lies just past the 8 KiB flash: page 128 comes back EE.
    const std::string hex = MakeHex(Firmware(64)) + MakeHex(Firmware(16), 0x2000);
    host.DialogAnswers = {WriteFile("big.hex", hex).string()};
    TForm1 &f = Create();
    host.Advance(2500);
    host.Messages.clear();
    Press(f);
    host.Advance(60000);
    EXPECT_EQ(host.MessageTexts(),
              (std::vector<std::string>{"Error on Clearing or Writting Page #129", WritingFailure}));
    EXPECT_EQ(f.Stage, 5);
}

// A page with no answer, or with an answer nobody knows, must not leave the operator waiting in
// silence: the sequence wakes and reports that writing failed.
class SilentStopTest : public SequenceTest, public ::testing::WithParamInterface<std::vector<std::uint8_t>> {};

TEST_P(SilentStopTest, EndsWithTheWritingFailure) {
    bridge.AddDevice();
    bridge.Board(0).Faults().pageAnswers[1] = GetParam();
    TForm1 &f = ReadyToStart(300);
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{WritingFailure});
    EXPECT_TRUE(host.Terminated);
    EXPECT_EQ(f.SECnt.Value, 0);
    EXPECT_EQ(f.StatusBar.Text, AnswerHexText(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Answers, SilentStopTest,
                         ::testing::Values(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x55}));

// A bridge that says only part of every frame went out (the board gets it all).
class ShortWriteBridge : public EmulatorBridge {
public:
    using EmulatorBridge::EmulatorBridge;
    SI_STATUS Write(SI_HANDLE h, const void *buffer, DWORD n, DWORD *written) override {
        SI_STATUS status = EmulatorBridge::Write(h, buffer, n, written);
        if (n > 1)
            *written = n - 9;
        return status;
    }
};

// The message box of a short write is modal, but the answer timer armed before it keeps running:
// the answer is read and the next page sent while the box is still open.
TEST_F(SequenceTest, ShortWriteIsReportedWhileTheTransferGoesOn) {
    ShortWriteBridge shortBridge([this] { return host.Now; });
    shortBridge.AddDevice();
    SetBridgeBackend(&shortBridge);
    TForm1 &f = ReadyToStart(100);
    int depth = 0;
    int pageNoWhileFirstBoxOpen = -1;
    host.WhileMessageOpen = [&](const std::string &) {
        if (depth++ == 0) {
            host.Advance(60);
            pageNoWhileFirstBoxOpen = f.PageNo;
        }
    };
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"Only 60 bytes are transmitted for Page #1",
                                                             "Only 60 bytes are transmitted for Page #2"}));
    EXPECT_EQ(pageNoWhileFirstBoxOpen, 2);
    EXPECT_EQ(f.Stage, 7);  // the short count alone stops nothing
    SetBridgeBackend(&bridge);
}

TEST_F(SequenceTest, StartWithNoFileRunsTheDeviceStepsAndFailsAtWriting) {
    bridge.AddDevice();
    TForm1 &f = Create();
    host.Advance(1000);  // stage-1 question, dialog cancelled
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{Stage1Text, WritingFailure}));
    EXPECT_EQ(f.StatusBar.Text, "Connection OK");
    EXPECT_EQ(f.SECnt.Value, 0); // a transfer of no page is no transfer
    EXPECT_EQ(bridge.Board(0).PagesWritten(), 0u);
}

// A file with no data loads and the window keeps its sequence: no page is sent, writing fails, nothing is
// counted, and the record names the file that was given.
struct EmptyFileCase {
    const char *tag, *name, *content;
};
void PrintTo(const EmptyFileCase &c, std::ostream *os) {
    *os << c.name;
}
class EmptyImageTest : public SequenceTest, public ::testing::WithParamInterface<EmptyFileCase> {};

TEST_P(EmptyImageTest, SendsNoPageAndIsNotCounted) {
    const EmptyFileCase &c = GetParam();
    bridge.AddDevice();
    const fs::path file = WriteFile(c.name, c.content);
    host.DialogAnswers = {file.string()};
    TForm1 &f = Create();
    host.Advance(2000);
    ASSERT_EQ(f.Stage, 2);
    ASSERT_EQ(f.ImageSize, 0);
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts().back(), WritingFailure);
    EXPECT_EQ(f.Stage, 5);
    EXPECT_TRUE(f.lb2.Visible);
    EXPECT_EQ(bridge.Board(0).PagesWritten(), 0u);
    EXPECT_EQ(f.SECnt.Value, 0);
    ASSERT_TRUE(f.LastRecord);
    EXPECT_EQ(f.LastRecord->firmwarePath, file.string());
    EXPECT_EQ(f.LastRecord->firmwareSize, std::string(c.content).size());
    EXPECT_EQ(f.LastRecord->pagesSent, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, EmptyImageTest,
    ::testing::Values(EmptyFileCase{"EmptyRaw", "empty.blc", ""}, EmptyFileCase{"EmptyHex", "empty.hex", ""},
                      EmptyFileCase{"HexOfItsEndRecordOnly", "end-only.hex", ":00000001FF\n"}),
    [](const auto &info) { return std::string(info.param.tag); });

TEST_F(SequenceTest, CancelledDialogThenADropStartsTheSequence) {
    bridge.AddDevice();
    TForm1 &f = Create();
    host.Advance(5000);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{Stage1Text});
    EXPECT_EQ(f.Stage, 1);
    f.WMDropFiles({WriteFile("dropped.hex", MakeHex(Firmware(64))).string()});
    EXPECT_EQ(f.Stage, 2);
    host.Advance(1000);
    EXPECT_EQ(host.MessageTexts().back(), Stage2Text);
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_EQ(host.Messages.size(), 2u);
}

TEST_F(SequenceTest, ProgressBarStepsByTenEveryTwentiethOfTheImage) {
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(8 * 1024, "fw.blc");
    std::vector<std::pair<int, int>> steps;  // (bytes framed, position)
    f.PBar.OnChange = [&] { steps.emplace_back(f.SendPos + 1, f.PBar.Position); };
    Press(f);
    host.Advance(30000);
    ASSERT_EQ(f.Stage, 7);
    ASSERT_EQ(steps.size(), 10u);  // ten steps of 10, the last one about half-way through the image
    for (int k = 1; k <= 10; ++k) {
        EXPECT_EQ(steps[k - 1].first, 409 * k);
        EXPECT_EQ(steps[k - 1].second, 10 * k);
    }
}

TEST_F(SequenceTest, TinyImageStillFillsTheBar) {
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(10);
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_EQ(f.PBar.Position, 100);
}

// The sequence must look at an answer only after it was read: a Tim shorter than TimRx is stretched.
TEST_F(SequenceTest, AnswerIsReadBeforeTheStageLooksAtIt) {
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(300);
    f.Tim.SetEnabled(false);
    f.Tim.SetInterval(200);
    Press(f);
    EXPECT_EQ(f.Tim.Interval, 500u);
    host.Advance(20000);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_TRUE(host.Messages.empty());
}

// From the press of "Старт" on, a dropped file changes nothing: the board gets the whole image that was
// loaded at the press, and nothing is shown.
struct DropCase {
    const char *what;
    std::string name;
    std::string content;  // empty: no file at that name
};
void PrintTo(const DropCase &c, std::ostream *os) { *os << c.what; }
class DropDuringTransferTest : public SequenceTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(DropDuringTransferTest, ChangesNothing) {
    const DropCase &c = GetParam();
    bridge.AddDevice();
    TForm1 &f = ReadyToStart(3000);
    const std::string loaded = f.FileName;
    const fs::path dropped = c.content.empty() ? dir / c.name : WriteFile(c.name, c.content);
    Press(f);
    ASSERT_TRUE(host.RunUntil([&] { return f.PageNo == 10; }, 20000));
    f.WMDropFiles({dropped.string()});
    EXPECT_EQ(f.FileName, loaded);
    EXPECT_EQ(f.ImageSize, 3000);
    host.Advance(20000);
    EXPECT_TRUE(host.Messages.empty()) << host.Messages[0].Text;
    EXPECT_EQ(f.Stage, 7);
    EXPECT_EQ(f.SECnt.Value, 1);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), bridge.Board(0).Flash().begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DropDuringTransferTest,
    ::testing::Values(DropCase{"RefusedHex", "refused.hex", ":0400000001020304F0\n"},
                      DropCase{"GoodFileOfAnotherImage", "other.hex", MakeHex(Firmware(3000, 7))},
                      DropCase{"MissingFile", "gone.blc", ""}),
    [](const auto &info) { return std::string(info.param.what); });

// "Старт" soon after the file was chosen: the press starts the sequence's count afresh, so the board
// has its whole second to start its bootloader, and every answer its whole time.
TEST_F(SequenceTest, StartSoonAfterTheLoadGivesEveryStepItsWholeTime) {
    bridge.AddDevice();
    firmware = Firmware(300);
    host.DialogAnswers = {WriteFile("fw.hex", MakeHex(firmware)).string()};
    TForm1 &f = Create();
    for (TLabel *mark : {&f.lb1, &f.lb2})
        mark->OnChange = [this, mark] {
            if (mark->Visible)
                shownAt.emplace(mark->Name, host.Now);
        };
    f.StatusBar.OnChange = [this, &f] { statusLog.emplace_back(host.Now, f.StatusBar.Text); };
    host.Advance(1700);  // loaded at 1,000 ms, the stage-2 question due at 2,000 ms
    ASSERT_EQ(f.Stage, 2);
    Press(f);
    host.Advance(20000);
    // No stage-2 question: the press came first.
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{Stage1Text});
    EXPECT_EQ(f.Stage, 7);
    auto at = [&](const std::string &text) {
        auto it = std::find_if(statusLog.begin(), statusLog.end(), [&](auto &e) { return e.second == text; });
        return it == statusLog.end() ? -1 : it->first;
    };
    EXPECT_EQ(at("BOOT Loader had been started"), 2200);
    EXPECT_EQ(shownAt["lb1"], 2700);
    EXPECT_EQ(at("Connection OK"), 3200);
    EXPECT_EQ(shownAt["lb2"], 3700);
}

// A bridge that says only part of the first frame went out (the board gets it all).
class FirstShortWriteBridge : public EmulatorBridge {
public:
    using EmulatorBridge::EmulatorBridge;
    SI_STATUS Write(SI_HANDLE h, const void *buffer, DWORD n, DWORD *written) override {
        SI_STATUS status = EmulatorBridge::Write(h, buffer, n, written);
        if (n > 1 && !shortened) {
            shortened = true;
            *written = n - 9;
        }
        return status;
    }
    bool shortened = false;
};

// The operator leaves the short-write message open for two seconds; the transfer runs on behind it and
// the sequence judges it as the transfer it is.
TEST_F(SequenceTest, MessageLeftOpenDuringTheTransferDoesNotFailTheLinkTest) {
    FirstShortWriteBridge shortBridge([this] { return host.Now; });
    shortBridge.AddDevice();
    SetBridgeBackend(&shortBridge);
    TForm1 &f = ReadyToStart(300);
    host.WhileMessageOpen = [&](const std::string &text) {
        if (text.starts_with("Only "))
            host.Advance(2000);
    };
    Press(f);
    host.Advance(20000);
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Only 60 bytes are transmitted for Page #1"});
    EXPECT_FALSE(host.Terminated);
    EXPECT_EQ(f.Stage, 7);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), shortBridge.Board(0).Flash().begin()));
    SetBridgeBackend(&bridge);
}
