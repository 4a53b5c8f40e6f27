// The window on the test host: its state at start, file loading by dialog and by drop, the device
// row, and finding and opening the bridge.
#include "support/FormFixture.h"

#include "FirmwareImage.h"
#include "Utf8Path.h"

#include <algorithm>

namespace {

const std::string NotFound = "АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН";
const std::string Connected = "АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН";
const std::string OpenFailed = "Не удалось подключить устройство. Отключите, затем вновь подключите устройство и "
                               "перезапустите приложение.";

bool AllFF(const std::vector<std::uint8_t> &image, std::size_t from) {
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(from), image.end(),
                       [](std::uint8_t b) { return b == 0xFF; });
}

// The name a drop leaves in FileName: the path itself, lower-cased (A to Z) where names ignore case.
std::string DroppedName(std::string path) {
#ifdef _WIN32
    for (char &c : path)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
#endif
    return path;
}

} // namespace

using FormTest = FormFixture;

TEST_F(FormTest, StartsWithTheWindowAsDesignedAndAsksForAFileAfterOneSecond) {
    TForm1 &f = Create();
    EXPECT_EQ(f.Caption, "BootLoader ATmega128");
    EXPECT_EQ(f.Label1.Caption, "Файл не выбран");
    EXPECT_EQ(f.Label1.FontColor, clRed);
    EXPECT_EQ(f.lbConnect.Caption, NotFound);
    EXPECT_EQ(f.lbConnect.FontColor, clRed);
    EXPECT_EQ(f.btStart.Caption, "Старт");
    EXPECT_TRUE(f.btStart.Enabled);
    const std::vector<std::pair<TLabel *, std::string>> marks = {
        {&f.lb1, "Плата акселерометра подключена"},
        {&f.lb2, "Связь  с  микроконтроллером установлена"},
        {&f.lb3, "Программа записана в память микроконтроллера"},
        {&f.lb4, "Связь с микроконтроллером подтверждена"},
        {&f.lb5, "Процесс завершен"}};
    for (auto &[label, text] : marks) {
        EXPECT_EQ(label->Caption, text);
        EXPECT_FALSE(label->Visible) << label->Name;
    }
    EXPECT_EQ(f.StatusBar.Text, "");
    EXPECT_EQ(f.StatusBar.PanelWidth, 50);
    EXPECT_EQ(f.Shape1.BrushColor, clRed);
    EXPECT_EQ(f.SECnt.Value, 0);
    EXPECT_EQ(f.PBar.Position, 0);
    EXPECT_EQ(f.rgMC.Items, (std::vector<std::string>{"M8", "M128", "M168", "M88", "M48"}));
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_EQ(f.rgParity.ItemIndex, 2);
    EXPECT_TRUE(f.rbBIN.Checked);
    EXPECT_EQ(f.lbFile.Caption, "Открыть файл обновленной прошивки ADXL345.blc ");
    EXPECT_EQ(f.BtPrgFlash.Caption, "ПРОГРАММИРОВАТЬ");  // no "LastFile" section: nothing loaded yet
    EXPECT_EQ(f.PageWords, 32);
    EXPECT_EQ(f.FlashKB, 8);
    EXPECT_EQ(f.BaudRate, 460800u);
    EXPECT_EQ(f.IniPath, (dir / "Tarnwick.ini").string());
    EXPECT_TRUE(host.AcceptsDrops);
    EXPECT_EQ(f.Stage, 1);
    EXPECT_EQ(f.Image.size(), ImageCapacity);
    ASSERT_TRUE(host.IsArmed(f.Tim));
    EXPECT_EQ(host.DueAt(f.Tim), 1000);
    EXPECT_FALSE(host.IsArmed(f.TimRx));

    host.Advance(999);
    EXPECT_TRUE(host.Messages.empty());
    host.Advance(1);
    EXPECT_EQ(host.MessageTexts(),
              std::vector<std::string>{"Откройте файл *.blc (обновленная прошивка для платы акселерометра)"});
    EXPECT_EQ(host.DialogsShown.size(), 1u);  // cancelled: no answer scripted
    EXPECT_EQ(f.Stage, 1);
    EXPECT_EQ(f.Label1.Caption, "Файл не выбран");
    host.Advance(10000);
    EXPECT_EQ(host.Messages.size(), 1u);  // and it waits

    f.FormClose();
    EXPECT_FALSE(host.AcceptsDrops);
}

// A window may hear of its end more than once (a close request, then the program's end): it closes once,
// keeping the place it was first closed at.
TEST_F(FormTest, ClosingTwiceClosesOnce) {
    TForm1 &f = Create();
    f.Close(12, 34);
    const fs::path ini = dir / "Tarnwick.ini";
    ASSERT_TRUE(fs::exists(ini));
    fs::remove(ini);
    f.Close(56, 78);
    f.FormClose();
    EXPECT_FALSE(fs::exists(ini));
    EXPECT_EQ(f.Left, 12);
    EXPECT_EQ(f.Top, 34);
}

// The window says what it waits for, so that a host playing the operator never reads message texts; and
// only then: a message of any other kind is no prompt.
TEST_F(FormTest, PromptsSayWhatTheWindowWaitsFor) {
    struct PromptHost : TestHost {
        std::vector<std::pair<FormPrompt, std::string>> Prompts;
        void Prompt(FormPrompt prompt, const std::string &text) override {
            Prompts.emplace_back(prompt, text);
            FormHost::Prompt(prompt, text); // shown as any message box
        }
    } prompting;
    prompting.Cwd = dir.string();
    prompting.DialogAnswers = {WriteFile("fw.blc", Firmware(300)).string()};
    TForm1 f(prompting);
    f.FormCreate();
    prompting.Advance(2000);
    const std::vector<std::pair<FormPrompt, std::string>> asked = {
        {FormPrompt::ChooseFile, "Откройте файл *.blc (обновленная прошивка для платы акселерометра)"},
        {FormPrompt::PressStart,
         "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении нажмите кнопку СТАРТ"}};
    EXPECT_EQ(prompting.Prompts, asked);
    EXPECT_EQ(prompting.MessageTexts(), (std::vector<std::string>{asked[0].second, asked[1].second}));

    // No board: the press of "Старт" ends in a failed check, told as a message and not as a prompt.
    f.btStart.Click();
    prompting.Advance(1000);
    EXPECT_EQ(prompting.Prompts, asked);
    EXPECT_EQ(prompting.MessageTexts().size(), 3u);
    EXPECT_TRUE(prompting.Terminated);
}

TEST_F(FormTest, ChosenFileIsShownWithItsDateAndLoadedAndTheSequenceMovesOn) {
    const auto firmware = Firmware(300);
    const fs::path path = WriteFile("fw/app.hex", MakeHex(firmware));
    host.DialogAnswers = {path.string()};
    TForm1 &f = Create();
    host.Advance(1000);

    EXPECT_EQ(f.FileName, path.string());
    EXPECT_EQ(f.Label1.Caption.rfind("Файл: " + path.string() + " от ", 0), 0u) << f.Label1.Caption;
    EXPECT_EQ(f.Label1.Caption, "Файл: " + path.string() + f.FileDateText);
    EXPECT_EQ(f.Label1.FontColor, clBlack);
    EXPECT_EQ(f.BtPrgFlash.Caption, "Прогр.FLASH");
    EXPECT_EQ(f.ImageSize, 300);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), f.Image.begin()));
    EXPECT_TRUE(AllFF(f.Image, 300));
    EXPECT_EQ(f.Stage, 2);
    host.Advance(1000);
    EXPECT_EQ(host.Messages.back().Text, "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении "
                                         "нажмите кнопку СТАРТ");
    EXPECT_EQ(host.Messages.back().At, 2000);
}

TEST_F(FormTest, RawImageIsCutAtTheFlashAndEveryLoadStartsFromABlankBuffer) {
    TForm1 &f = Create();
    // A large HEX first, reaching far beyond the flash...
    std::string big = ":020000021000EC\n" + MakeHex(Firmware(64));
    f.FileName = WriteFile("big.hex", big).string();
    f.BtReload.Click();
    ASSERT_EQ(f.ImageSize, 0x10000 + 64);
    ASSERT_NE(f.Image[0x10000], 0xFF);

    // ...then a raw image longer than the 8 KiB flash: cut there, and nothing of the HEX survives.
    f.FileName = WriteFile("long.blc", Firmware(9000, 3)).string();
    f.BtReload.Click();
    EXPECT_EQ(f.ImageSize, 8192);
    EXPECT_TRUE(AllFF(f.Image, 8192));

    f.FileName = WriteFile("short.blc", Firmware(100, 5)).string();
    f.BtReload.Click();
    EXPECT_EQ(f.ImageSize, 100);
    EXPECT_TRUE(AllFF(f.Image, 100));
}

TEST_F(FormTest, UnusableFileLoadsNothingAndSaysWhichFileAndWhy) {
    struct Case {
        const char *what;
        std::string name;
        std::string content;  // empty name part: a folder
        std::vector<std::string> mustSay;
    };
    const std::vector<Case> cases = {
        {"bad checksum", "bad.hex", ":0400000001020304F0\n:00000001FF\n", {"Строка 1", "контрольн"}},
        {"not a record", "text.hex", MakeHex(Firmware(40)) + "hello\n", {"Строка 5"}},
        {"binary chosen in the dialog under a capital extension", "FIRMWARE.BLC", "\x01\x02\x03\n", {"Строка 1"}},
        {"a folder", "folder.blc", "", {"Не удалось прочитать файл"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TForm1 &f = Create();
        host.Messages.clear();
        // A good file first, so that a refusal visibly takes it back.
        f.FileName = WriteFile("good.blc", Firmware(500)).string();
        f.BtReload.Click();
        ASSERT_EQ(f.ImageSize, 500);
        f.Tim.SetEnabled(false);
        f.Stage = 1;

        fs::path path = dir / c.name;
        if (c.content.empty())
            fs::create_directories(path);
        else
            WriteFile(c.name, c.content);
        host.DialogAnswers = {path.string()};
        f.lbFileClick();

        ASSERT_EQ(host.Messages.size(), 1u);
        EXPECT_NE(host.Messages[0].Text.find(path.string()), std::string::npos) << host.Messages[0].Text;
        for (const std::string &part : c.mustSay)
            EXPECT_NE(host.Messages[0].Text.find(part), std::string::npos) << host.Messages[0].Text;
        EXPECT_EQ(f.Label1.Caption, "Файл не выбран");
        EXPECT_EQ(f.Label1.FontColor, clRed);
        EXPECT_EQ(f.ImageSize, 0);
        EXPECT_TRUE(AllFF(f.Image, 0));
        EXPECT_FALSE(f.QuietLoad);
        EXPECT_EQ(f.Stage, 1);
        EXPECT_FALSE(host.IsArmed(f.Tim));
    }
}

TEST_F(FormTest, RefusedFileLeavesTheStageAsItWas) {
    TForm1 &f = Create();
    host.DialogAnswers = {WriteFile("bad.hex", ":0400000001020304F0\n").string()};
    host.Advance(1000);
    EXPECT_EQ(f.Stage, 1);
    EXPECT_EQ(host.Messages.size(), 2u);  // the question, then the refusal
    host.Advance(5000);
    EXPECT_EQ(host.Messages.size(), 2u);  // no stage-2 question follows
}

TEST_F(FormTest, DropTakesTheFirstWholePathAndReadsAnyCaseOfBlcAsRaw) {
    TForm1 &f = Create();
    const auto firmware = Firmware(700);
    // A long path with capitals and Cyrillic: taken whole and as it is, so it names the file.
    std::string folder = "ПРОШИВКИ/FW";
    while (folder.size() < 300)
        folder += "/Deeper_Folder_Name";
    const fs::path dropped = WriteFile(folder + "/ADXL345.BLC", firmware);
    const fs::path other = WriteFile("other.blc", Firmware(10));
    f.WMDropFiles({Utf8String(dropped), other.string()});

    // Windows names ignore case: there the path is taken lower-cased, and still names the file.
    EXPECT_EQ(f.FileName, DroppedName(Utf8String(dropped)));
    EXPECT_EQ(f.ImageSize, 700);  // raw image, not HEX text
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), f.Image.begin()));
    EXPECT_EQ(f.Stage, 2);
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_NE(f.Label1.Caption.find(DroppedName("ПРОШИВКИ/FW")), std::string::npos);

    // The same name picked in the dialog is HEX text: the extension test there is exact.
    host.DialogAnswers = {Utf8String(dropped)};
    f.lbFileClick();
    EXPECT_EQ(f.ImageSize, 0);
    ASSERT_EQ(host.Messages.size(), 1u);
}

TEST_F(FormTest, DropOfAMissingFileKeepsTheNameAndLoadsNothingQuietly) {
    TForm1 &f = Create();
    f.WMDropFiles({(dir / "gone.blc").string()});
    EXPECT_EQ(f.FileName, DroppedName((dir / "gone.blc").string()));
    EXPECT_EQ(f.Label1.Caption, "Файл не выбран");
    EXPECT_EQ(f.Stage, 1);
    EXPECT_TRUE(host.Messages.empty());
    EXPECT_FALSE(f.QuietLoad);
    f.WMDropFiles({});
    EXPECT_EQ(f.FileName, DroppedName((dir / "gone.blc").string()));
}

TEST_F(FormTest, DeviceRowIsAlwaysTheFirst) {
    TForm1 &f = Create();
    int clicks = 0;
    auto handler = f.rgMC.OnClick;
    f.rgMC.OnClick = [&] {
        ++clicks;
        handler();
    };
    f.rgMC.SetItemIndex(1);  // the operator's pick runs the handler, which goes back to entry 0
    EXPECT_EQ(f.rgMC.ItemIndex, 0);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(f.PageWords, 32);
    EXPECT_EQ(f.FlashKB, 8);
}

// ---------------------------------------------------------------------------------------------
// The bridge

TEST_F(FormTest, FirstBridgeThatOpensIsUsedAndTheFailureSaysWhy) {
    bridge.AddDevice({.failOpen = true, .openError = "Cannot open /dev/ttyUSB0: Permission denied"});
    bridge.AddDevice();
    TForm1 &f = Create();
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{OpenFailed});
    EXPECT_EQ(f.lbConnect.Caption, Connected);
    EXPECT_EQ(f.lbConnect.FontColor, clBlack);
    EXPECT_EQ(f.StatusBar.Text, "Cannot open /dev/ttyUSB0: Permission denied");
    EXPECT_EQ(host.Diagnostics, std::vector<std::string>{"Cannot open /dev/ttyUSB0: Permission denied"});
    EXPECT_TRUE(bridge.IsOpen(1));
    EXPECT_EQ(bridge.Record(1).lineControls, std::vector<WORD>{0x0811});
    EXPECT_EQ(bridge.Record(1).baudRates, std::vector<DWORD>{460800});
    EXPECT_EQ(bridge.Record(0).productStrings, 1);
}

TEST_F(FormTest, ParityEntryGivesTheLineControlWord) {
    bridge.AddDevice();
    TForm1 &f = Create();
    const std::vector<std::pair<int, WORD>> table = {{0, 0x0809}, {1, 0x0821}, {2, 0x0811}, {-1, 0x0811}};
    for (auto [entry, word] : table) {
        f.rgParity.SetItemIndex(entry);
        f.ApplyPortSettings();
        EXPECT_EQ(bridge.Record(0).lineControls.back(), word) << "entry " << entry;
    }
}

TEST_F(FormTest, SettingFailuresAreReportedOncePerFailingCall) {
    bridge.AddDevice({.failLineControl = true, .failBaudRate = true});
    TForm1 &f = Create();
    EXPECT_EQ(host.MessageTexts(),
              (std::vector<std::string>{
                  "Не удалось установить четность. Отключите, затем вновь подключите устройство и перезапустите "
                  "приложение.",
                  "Не удалось установить скорость передачи. Отключите, затем вновь подключите устройство и "
                  "перезапустите приложение."}));
    EXPECT_EQ(f.lbConnect.Caption, Connected);
}

TEST_F(FormTest, NoBridgeOrNoListLeavesTheDeviceLineRedWithoutAWord) {
    TForm1 &f = Create();
    EXPECT_EQ(f.lbConnect.Caption, NotFound);
    bridge.AddDevice();
    bridge.failDeviceCount = true;
    f.ApplyPortSettings();
    EXPECT_EQ(f.lbConnect.Caption, NotFound);
    EXPECT_FALSE(bridge.IsOpen(0));
    EXPECT_TRUE(host.Messages.empty());
}

TEST_F(FormTest, PickingAnotherSpeedConnectsTwiceAndEndsAt460800) {
    bridge.AddDevice();
    TForm1 &f = Create();
    ASSERT_EQ(bridge.Record(0).opens, 1);
    f.rgBaudRate.SetItemIndex(0);
    EXPECT_EQ(f.rgBaudRate.ItemIndex, 6);
    EXPECT_EQ(bridge.Record(0).opens, 3);  // once from inside the nested click, once after it
    EXPECT_EQ(bridge.Record(0).baudRates, (std::vector<DWORD>{460800, 460800, 460800}));
    EXPECT_TRUE(bridge.IsOpen(0));
}

TEST_F(FormTest, NamedPortReachesTheBridge) {
    bridge.AddDevice();
    form = std::make_unique<TForm1>(host);
    form->PortOverride = "/dev/ttyTEST";
    form->FormCreate();
    EXPECT_EQ(bridge.NamedPort(), "/dev/ttyTEST");
}

// A refused file dropped before the first question: the operator reads the refusal slowly, the question
// comes meanwhile, and the file dialog must still follow it.
TEST_F(FormTest, RefusedDropInTheFirstSecondStillLeadsToTheFileDialog) {
    TForm1 &f = Create();
    host.Advance(500);
    host.WhileMessageOpen = [&](const std::string &text) {
        if (text.starts_with("Файл прошивки не загружен"))
            host.Advance(1000);  // the stage-1 tick falls inside this box
    };
    f.WMDropFiles({WriteFile("bad.hex", ":0400000001020304F0\n").string()});
    ASSERT_EQ(host.Messages.size(), 2u);
    EXPECT_EQ(host.Messages[1].Text, "Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
    EXPECT_EQ(host.DialogsShown.size(), 1u);
    EXPECT_FALSE(f.QuietLoad);
}

#ifndef _WIN32
// A name whose file cannot even be looked at is a file that cannot be read, not a missing one. (The
// ways to make such a name here are the POSIX ones: links, search permission, NAME_MAX.)
TEST_F(FormTest, FileThatCannotBeExaminedIsReportedAsUnreadable) {
    struct Case {
        const char *what;
        std::function<fs::path()> make;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a loop of symbolic links",
         [&] {
             fs::create_symlink(dir / "loop", dir / "loop");
             return dir / "loop" / "fw.hex";
         },
         "Too many levels of symbolic links"},
        {"a name longer than the file system allows",
         [&] { return dir / (std::string(300, 'f') + ".hex"); }, "File name too long"},
        {"a folder that may not be searched",
         [&] {
             const fs::path file = WriteFile("locked/fw.hex", MakeHex(Firmware(64)));
             fs::permissions(dir / "locked", fs::perms::owner_read);
             return file;
         },
         "Permission denied"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what).find("searched") != std::string::npos && ::geteuid() == 0)
            continue;  // root searches any folder
        TForm1 &f = Create();
        host.Messages.clear();
        const fs::path path = c.make();
        host.DialogAnswers = {path.string()};
        f.lbFileClick();
        ASSERT_EQ(host.Messages.size(), 1u);
        EXPECT_EQ(host.Messages[0].Text,
                  "Не удалось прочитать файл прошивки:\n" + path.string() + "\n(" + c.reason + ")");
        EXPECT_EQ(f.Label1.Caption, "Файл не выбран");
        EXPECT_EQ(f.ImageSize, 0);
        EXPECT_EQ(f.Stage, 1);
        std::error_code ec;
        fs::permissions(dir / "locked", fs::perms::owner_all, ec);
    }
}
#endif
