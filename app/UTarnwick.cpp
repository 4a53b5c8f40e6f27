#include "UTarnwick.h"
#include "Identity.h"

#include "Bridge.h"
#include "FirmwareFile.h"
#include "FirmwareImage.h"
#include "Protocol.h"
#include "Sha256.h"
#include "Utf8Path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const char *const NoFileText = "Файл не выбран";
const char *const NotFoundText = "АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН";
const char *const ConnectedText = "АКСЕЛЕРОМЕТР ПОДКЛЮЧЕН";
const char *const BootStartedText = "BOOT Loader had been started";

const std::uint32_t BaudRates[] = {9600, 19200, 38400, 57600, 76800, 115200, 460800, 921600};
constexpr unsigned TimRxSingleMs = 500;
constexpr unsigned TimRxPageMs = 50;
constexpr unsigned TimAfterTransferMs = 1000;

} // namespace

TForm1::TForm1(FormHost &host, BridgeBackend *bridge)
    : Image(ImageCapacity, 0), Host(host), OwnBridge(bridge) {
    lbConnect.FontColor = clRed;
    Label1.FontColor = clRed;
    for (TLabel *mark : {&lb1, &lb2, &lb3, &lb4, &lb5})
        mark->Visible = false;
    Panel2.Visible = true;
    BtReload.Visible = btTstRS.Visible = BtPrgFlash.Visible = btGoMCApp.Visible = false;
    lbFile.Visible = false;
    Offstage.Visible = false;
    OpenDlg.DefaultExt = "blc";
    // The root of the system drive, where the dialog always opened; on Linux the root of the file system.
    OpenDlg.InitialDir = RootFolder();
    Memo1.Lines = {"1. Откройте файл обновленной прошивки (*.blc).",
                   "2. Подключите плату акселерометра к USB компьютера.",
                   "3. Нажмите кнопку СТАРТ и дождитесь надписи \"Процесс завершен\".",
                   "4. При ошибке отключите акселерометр и запустите приложение заново."};

    lbFile.OnClick = [this] { lbFileClick(); };
    BtReload.OnClick = [this] { BtReloadClick(); };
    btTstRS.OnClick = [this] { btTstRSClick(); };
    BtPrgFlash.OnClick = [this] { BtPrgFlashClick(); };
    btGoMCApp.OnClick = [this] { btGoMCAppClick(); };
    btStart.OnClick = [this] { btGoBootLoaderClick(); };
    rgMC.OnClick = [this] { rgMCClick(); };
    rgBaudRate.OnClick = [this] { rgBaudRateClick(); };
    Tim.OnTimer = [this] { TimTimer(); };
    TimRx.OnTimer = [this] { ReadAnswer(); };
    TimPoll.OnTimer = [this] { TimPollTimer(); };
    for (TTimer *timer : Timers())
        timer->Attach(Host.Timers());
    // Reading the board's answer, and with it the next page, goes before the next step of other boards
    // that share the loop: a step opens its port, which takes a few ms, and many boards come to the same
    // step at the same moment.
    TimRx.Count.SetUrgent(true);
    TimPoll.Count.SetUrgent(true);
}

std::vector<TControl *> TForm1::Controls() {
    return {&Label1,    &lbConnect,  &Panel2,    &btStart,      &lb1,      &lb2,      &lb3,
            &lb4,       &lb5,        &StatusBar, &Offstage,     &Panel3,   &lbFile,   &BtReload,
            &btTstRS,   &BtPrgFlash, &btGoMCApp, &btRdAllFlash, &btCmp,    &lbPrgCnt, &Shape1,
            &SECnt,     &PBar,       &rgMC,      &rgBaudRate,   &rgParity, &rgStopBt, &rgWordLength,
            &GroupBox2, &rbBIN,      &rbHEX,     &Panel4,       &Label2,   &Memo1};
}

const char *TForm1::StageFailureText(int stage) {
    switch (stage) {
    case stStartBootloader:
        return "Акселерометр не обнаружен, программа будет закрыта. Отключить акселерометр, запустить "
               "приложение и выполнять предлагаемые приложением инструкции.";
    case stTestLink:
        return "Загрузчик микроконтроллера не отвечает, программа будет закрыта. Отключить акселерометр, "
               "запустить приложение и выполнять предлагаемые приложением инструкции.";
    case stWriteFlash:
        return "Записать программу в микроконтроллер не удалось, программа будет закрыта. Отключить "
               "акселерометр, запустить приложение и выполнять предлагаемые приложением инструкции.";
    case stTestLinkAgain:
        return "Загрузчик микроконтроллера не отвечает после программирования, программа будет закрыта. "
               "Отключить акселерометр, запустить приложение и выполнять предлагаемые приложением "
               "инструкции.";
    default:
        return "";
    }
}

// ---------------------------------------------------------------------------------------------
// Window creation, closing, drops

void TForm1::FormCreate() {
    Shape1.SetBrushColor(clRed);
    Host.DragAcceptFiles(true);
    IniPath = Utf8String(Utf8Path(Host.CurrentDir()) / "Tarnwick.ini");
    ReadSettings();
    ApplyPortSettings();
    Stage = stChooseFile;
    Tim.Start();
}

void TForm1::Close(int left, int top) {
    if (Closed)
        return;
    Left = left;
    Top = top;
    FormClose();
}

void TForm1::FormClose() {
    if (Closed)
        return;
    Closed = true;
    // Closed in the middle of an update: its record says so. Once the application was started the
    // board holds its whole, checked image: closed then, it is done.
    if (OpenRecord)
        EndRecord(AppStartSent ? UpdateResult::Success : UpdateResult::Interrupted, "");
    Host.DragAcceptFiles(false);
    if (!SharedSettings)
        WriteSettings();
}

bool TForm1::Owes() const {
    return SettingsWaiting() || RecordLinesOwed() > 0;
}

// Only the first file of a drop counts, with its whole path. Where names have case the path is kept as
// dropped, so that it names the file, and its extension is then compared without case, as the
// lower-cased path of the Windows build is.
void TForm1::WMDropFiles(const std::vector<std::string> &paths) {
    // Once "Старт" was pressed (it is disabled for good then) the image on its way to the board must stay
    // the one loaded by that press.
    if (paths.empty() || !btStart.Enabled)
        return;
    FileName = paths.front();
    // Windows names ignore case: the dropped path is taken lower-cased (A to Z only), as it always was.
    if (FileNamesIgnoreCase())
        FileName = AsciiLower(FileName);
    FileDropped = true;
    BtReload.Click();
}

void TForm1::BtReloadClick() {
    QuietLoad = true;
    lbFileClick();
}

int TForm1::ImagePages() const {
    const int L = 2 * PageWords;
    return L > 0 ? (ImageSize + L - 1) / L : 0;
}

bool TForm1::FileExtensionIs(const char *ext) const {
    std::string actual = FileExtension(FileName);
    return (FileDropped ? AsciiLower(actual) : actual) == ext;
}

// ---------------------------------------------------------------------------------------------
// Firmware image

void TForm1::rgMCClick() {
    rgMC.SetItemIndex(0);
    const TargetDevice &row = TargetDevices[static_cast<std::size_t>(std::max(rgMC.ItemIndex, 0))];
    PageWords = row.PageWords;
    FlashKB = row.FlashKB;
}

void TForm1::ShowNoFile() {
    Label1.SetCaption(NoFileText);
    Label1.SetFontColor(clRed);
    FileName.clear();
    FileDateText.clear();
    FileDropped = false;
    ImageSize = 0;
}

void TForm1::lbFileClick() {
    BtPrgFlash.SetCaption("Прогр.FLASH");
    BtPrgFlash.SetFontColor(clBlack);
    if (!QuietLoad) {
        if (auto chosen = Host.ExecuteOpenDialog(OpenDlg)) {
            FileName = *chosen;
            FileDropped = false;
        }
    }
    // Cleared before any message box: a timer tick inside the box may need the dialog again.
    QuietLoad = false;

    // The file a host has read for us is taken as it read it; any other is read now.
    FirmwareLoad load;
    if (Handed && !FileName.empty() && Handed->path == FileName) {
        load.firmware = Handed;
        load.trouble = Handed->ImageSize > 0 ? FirmwareTrouble::None : FirmwareTrouble::NoData;
    } else {
        load = Loader.Load(FileName, {static_cast<std::size_t>(FlashKB) * 1024, FileDropped});
    }
    // Only a name with nothing behind it loads nothing quietly.
    if (load.trouble == FirmwareTrouble::Missing)
        return;
    // The whole buffer, so that nothing of an earlier file is ever sent with this one.
    std::fill(Image.begin(), Image.end(), 0xFF);
    // A file with no data loads as it always did: nothing is sent, and the writing step says so.
    if (load.firmware && (load.Ok() || load.trouble == FirmwareTrouble::NoData)) {
        Loaded = load.firmware;
        // The time of the file as it was read, not as it may be by now.
        FileDateText = " от " + Host.FileTimeText(Loaded->fileTime);
        Label1.SetCaption("Файл: " + FileName + FileDateText);
        Label1.SetFontColor(clBlack);
        std::copy(Loaded->image.begin(), Loaded->image.end(), Image.begin());
        ImageSize = Loaded->ImageSize;
        Stage = stWaitForBoard;
        Tim.Start();
    } else {
        // Nothing of a file that could not be read whole, or was still being written, may ever be sent.
        const std::string failure = FirmwareTroubleText(load, FileName);
        Loaded.reset();
        ShowNoFile();
        Host.ShowMessage(failure);
    }
}

// ---------------------------------------------------------------------------------------------
// Bridge link

void TForm1::ApplyPortSettings() {
    switch (rgParity.ItemIndex) {
    case 0:
        ParityCode = 0x08;
        break;
    case 1:
        ParityCode = 0x20;
        break;
    case 2:
        ParityCode = 0x10;
        break;
    default:
        break;
    }
    rgBaudRate.SetItemIndex(6);
    if (rgBaudRate.ItemIndex >= 0)
        BaudRate = BaudRates[rgBaudRate.ItemIndex];
    ConnectDevice();
}

void TForm1::rgBaudRateClick() {
    ApplyPortSettings();
}

void TForm1::ConnectDevice() {
    SI_Close(DeviceHandle); // the result does not matter; at the first connect there is nothing to close
    lbConnect.SetCaption(NotFoundText);
    lbConnect.SetFontColor(clRed);

    BridgeBackend &bridge = Bridge();
    bridge.SetNamedPort(PortOverride.empty() ? PortDevice : PortOverride);
    bridge.SetWay(WayOverride.value_or(Way));
    DWORD count = 0;
    const SI_STATUS listed = SI_GetNumDevices(&count);
    for (const std::string &notice : bridge.TakeNotices())
        Host.Diagnostic(notice);
    // Nothing listed: the board is not there (or not yet) to be opened.
    OpenFailure = "no such device";
    if ((listed & 0xFF) != SI_SUCCESS)
        return;
    for (DWORD i = 0; i < count; ++i) {
        char product[SI_MAX_DEVICE_STRLEN] = {};
        SI_GetProductString(i, product, SI_RETURN_DESCRIPTION);
        if ((SI_Open(i, &DeviceHandle) & 0xFF) != SI_SUCCESS) {
            // On Linux the reason is mostly permissions or a busy port: tell the person at the machine.
            std::string reason = bridge.LastOpenError();
            OpenFailure = reason.empty() ? "the port would not open" : reason;
            if (!reason.empty()) {
                Host.Diagnostic(reason);
                ShowStatus(reason);
            }
            Host.ShowMessage(
                "Не удалось подключить устройство. Отключите, затем вновь подключите устройство и "
                "перезапустите приложение.");
            continue;
        }
        OpenFailure.clear();
        lbConnect.SetCaption(ConnectedText);
        lbConnect.SetFontColor(clBlack);
        // Where a board can be reached more than one way, say which found it when that changes.
        if (const std::string way = bridge.FoundBy(DeviceHandle); !way.empty() && way != WayShown) {
            WayShown = way;
            Host.Diagnostic(way);
            ShowStatus(way);
        }
        if ((SI_SetLineControl(DeviceHandle, static_cast<WORD>(0x0800 + ParityCode + 1)) & 0xFF) !=
            SI_SUCCESS)
            Host.ShowMessage("Не удалось установить четность. Отключите, затем вновь подключите устройство и "
                             "перезапустите приложение.");
        if ((SI_SetBaudRate(DeviceHandle, BaudRate) & 0xFF) != SI_SUCCESS)
            Host.ShowMessage("Не удалось установить скорость передачи. Отключите, затем вновь подключите "
                             "устройство и перезапустите приложение.");
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Commands and page transfer

void TForm1::btTstRSClick() {
    ApplyPortSettings();
    Command = cmdLinkTest;
    SI_Write(DeviceHandle, &Command, 1, &Written);
    StartAnswerWait(TimRxSingleMs);
    ++Stage;
    Tim.Start();
    if (TimRx.Interval > Tim.Interval)
        Tim.SetInterval(TimRx.Interval);
}

void TForm1::btGoMCAppClick() {
    Command = cmdStartApp;
    SI_Write(DeviceHandle, &Command, 1, &Written);
    AppStartSent = Written == 1;
    // The application needs the byte on the wire before the link goes; the window waits, deaf.
    Host.Hold(100, [this] { AfterStartHold(); });
}

void TForm1::AfterStartHold() {
    // Fast mode: a byte that trailed the link test's answer into the hold spoils it, as the default
    // mode's whole wait would have seen; the check fails, though the application was already started.
    if (LateBytes()) {
        FailCheck(stTestLinkAgain);
        return;
    }
    SI_Close(DeviceHandle);
    Shape1.SetBrushColor(clRed);
    ++Stage;
    Tim.Start();
    // Nothing to wait for after the hold: in fast mode, or stopped from outside, the last mark follows at
    // once.
    if (FastMode || FinishAtOnce)
        TimTimer();
}

bool TForm1::FinishStartedApplication() {
    if (!AppStartSent)
        return false;
    if (Stage == stStartApplication) {
        if (!lb5.Visible)
            TimTimer();
    } else {
        FinishAtOnce = true;
    }
    return true;
}

void TForm1::BtPrgFlashClick() {
    // The pages of the image loaded are sent with the command its file called for.
    Command = Loaded ? Loaded->command : FileExtensionIs(".blc") ? cmdPageRaw : cmdPageHex;
    ApplyPortSettings();
    PBar.SetPosition(0);
    SendPos = ScanPos = PageNo = 0;
    rgMCClick();
    rgBaudRateClick();
    Frame[0] = Command;
    SendNextPage();
}

void TForm1::SendNextPage() {
    const int L = 2 * PageWords;
    // Every page sent so far was answered, or the transfer begins.
    PagesAnswered = PageNo;
    if (OnPagesAnswered)
        OnPagesAnswered();
    if (SendPos >= ImageSize) {
        Command = 0;
        // A file with no data sent no page: nothing was written, so nothing is counted.
        if (PageNo > 0)
            SECnt.SetValue(SECnt.Value + 1);
        Tim.SetInterval(TimAfterTransferMs);
        Tim.Start();
        return;
    }
    // A page whose bytes inside the image are all 0xFF is sent as 0xFF throughout.
    bool blank = true;
    for (int k = 0; k < L; ++k, ++ScanPos)
        if (ScanPos < ImageSize && Image[static_cast<std::size_t>(ScanPos)] != 0xFF)
            blank = false;
    // With a very small image the tenth part is below one byte: step the bar on every byte then.
    const int progressStep = std::max(ImageSize / 20, 1);
    for (int j = 0; j < L; ++j) {
        const int i = SendPos;
        Frame[3 + j] = (!blank && i < ImageSize) ? Image[static_cast<std::size_t>(i)] : 0xFF;
        ++ProgressCount;
        if (ProgressCount % progressStep == 0)
            PBar.SetPosition(PBar.Position + 10);
        ++SendPos;
    }
    Frame[1] = static_cast<std::uint8_t>(PageNo >> 8);
    Frame[2] = static_cast<std::uint8_t>(PageNo);
    ++PageNo;
    const std::uint16_t sum = FrameChecksum(std::span<const std::uint8_t>(Frame.data(), L + 3));
    Frame[L + 3] = static_cast<std::uint8_t>(sum >> 8);
    Frame[L + 4] = static_cast<std::uint8_t>(sum);
    // Taken before the write: the frame cannot leave sooner, so no AA can come sooner than this.
    PageWrittenAt = Host.Timers().Now() + EarliestPageAnswerUs(PageWords, BaudRate, ParityCode);
    SI_Write(DeviceHandle, Frame.data(), static_cast<DWORD>(L + 5), &Written);
    StartAnswerWait(TimRxPageMs);
    if (Written != static_cast<std::uint32_t>(L + 5))
        Host.ShowMessage(ShortWriteMessage(Written, PageNo));
}

std::int64_t TForm1::EarliestPageAnswerUs(int pageWords, std::uint32_t baudRate, std::uint32_t parityCode) {
    // The line word is 0x0800 + parityCode + 1: no parity with one stop bit (0x08), else a parity bit and
    // the stop code 1, which Windows sends as 1.5 stop bits and Linux as 2.
    const std::int64_t halfBits = parityCode == 0x08 ? 2 * (1 + 8 + 1) : 2 * (1 + 8 + 1 + 1) + 1;
    const std::int64_t wireUs = static_cast<std::int64_t>(PageFrameLength(pageWords)) * halfBits * 1000000 /
                                (2 * std::max<std::int64_t>(baudRate, 1));
    return wireUs + ShortestPageWriteUs;
}

// Arms TimRx for the answer to Command; in fast mode the answer may be read sooner (see LookAtAnswer).
void TForm1::StartAnswerWait(unsigned ms) {
    TimRx.SetInterval(ms);
    TimRx.Start();
    Awaiting = false;
    if (!FastMode || CompleteAnswerLength(Command) == 0)
        return;
    Awaiting = true;
    SeenCount = 0;
    SeenAt = Host.GetTickCount();
    // A page's wait looks at once (after a millisecond) even where arrivals wake the window: a byte that
    // came before the frame left woke nobody, and it is no answer to this frame.
    if (!WokenOnArrival() || Command != cmdLinkTest) {
        TimPoll.SetInterval(1);
        TimPoll.Start();
    }
}

void TForm1::BytesArrived() {
    if (Awaiting)
        LookAtAnswer();
}

void TForm1::TimPollTimer() {
    // Woken by the host, the timer only measures a quiet time: once.
    if (WokenOnArrival())
        TimPoll.SetEnabled(false);
    LookAtAnswer();
}

// Fast mode: a page's answer is read as soon as a byte of it is there; a link test's once its five bytes
// are there and no byte has come for LinkQuietMs. Whatever comes after the read belongs to the next
// answer, or, when no command follows, is found by LateBytes; so an answer is always every byte that
// arrived from its command up to the next one.
void TForm1::LookAtAnswer() {
    if (!Awaiting || Looking)
        return;
    Looking = true;
    DWORD waiting = 0, queue = 0;
    const bool ok = (SI_CheckRXQueue(DeviceHandle, &waiting, &queue) & 0xFF) == SI_SUCCESS;
    Looking = false;
    if (!ok)
        return; // TimRx still ends the wait
    if (Command != cmdLinkTest) {
        // Sooner than the board can take in and write the page, no AA answers it.
        const std::int64_t nowUs = Host.Timers().Now();
        if (nowUs < PageWrittenAt) {
            if (waiting > 0)
                EarlyPageAnswer();
            return;
        }
        // The last page's answer is read after its whole interval: a byte still on its way then shows,
        // and the transfer is judged on it as in the default mode. Only its first moments were watched.
        if (SendPos >= ImageSize) {
            Awaiting = false;
            TimPoll.SetEnabled(false);
            return;
        }
    }
    const std::uint32_t now = Host.GetTickCount();
    if (waiting != SeenCount) {
        SeenCount = waiting;
        SeenAt = now;
    }
    if (waiting < CompleteAnswerLength(Command))
        return;
    const std::uint32_t quiet = Command == cmdLinkTest ? LinkQuietMs : 0;
    const std::uint32_t still = now - SeenAt;
    if (still >= quiet)
        ReadAnswer();
    else if (WokenOnArrival())
        TimPoll.SetInterval(quiet - still), TimPoll.Start();
}

// The answer is due, or complete: read and judge it. In fast mode the sequence then looks at a judged
// answer at once instead of at its next tick (the answer to the start of the bootloader is not judged,
// and its wait stays whole).
void TForm1::ReadAnswer() {
    const bool judged = FastMode && CompleteAnswerLength(Command) > 0;
    Awaiting = false;
    TimPoll.SetEnabled(false);
    TimRxTimer();
    if (judged && Tim.Enabled)
        TimTimer();
}

// Fast mode, before the port is closed for the next step: bytes that came after the last answer was
// read belong to it. Judges the answer again with them, as the default mode would have seen it whole;
// true when there were any (the answer is then not the one judged good).
bool TForm1::LateBytes() {
    DWORD waiting = 0, queue = 0;
    if (!FastMode || (SI_CheckRXQueue(DeviceHandle, &waiting, &queue) & 0xFF) != SI_SUCCESS || waiting == 0)
        return false;
    std::array<std::uint8_t, 300> late{};
    DWORD n = 0;
    SI_Read(DeviceHandle, late.data(), static_cast<DWORD>(late.size()), &n);
    n = std::min<DWORD>(n, late.size());
    Answer.insert(Answer.end(), late.begin(), late.begin() + n);
    ShowStatus(AnswerHexText(Answer));
    if (Command == cmdLinkTest)
        ShowStatus(TestAnswerVerdict(Answer));
    return true;
}

// Fast mode: bytes came after a page's frame sooner than the board can have written that page. A refusal
// (any first byte but AA) needs no write, and a board of other pages gives it before the frame is even
// through: it is this page's answer, read as any other (whoever said it, the transfer fails). An AA
// belongs to the answer read before (the page before's, taken on its first byte AA; for the first page,
// the link test's), which is judged again with it, as the default mode's whole wait would have seen it:
// more than the single AA, it is an answer nobody knows, and the transfer is over.
void TForm1::EarlyPageAnswer() {
    Awaiting = false;
    TimPoll.SetEnabled(false);
    TimRx.SetEnabled(false);
    std::array<std::uint8_t, 300> early{};
    DWORD n = 0;
    SI_Read(DeviceHandle, early.data(), static_cast<DWORD>(early.size()), &n);
    n = std::min<DWORD>(n, early.size());
    if (n > 0 && early[0] != ansPageOk) {
        TakeAnswer(std::span<const std::uint8_t>(early.data(), n));
        if (Tim.Enabled)
            TimTimer();
        return;
    }
    Answer.insert(Answer.end(), early.begin(), early.begin() + n);
    ShowStatus(AnswerHexText(Answer));
    // The board's refusal after the AA is heard whichever page it meant: the transfer fails with it.
    if (const PageAnswer judged = JudgePageAnswer(Answer); IsRefusal(judged)) {
        RefusePage(judged);
        return;
    }
    EndTransferUnanswered();
    TimTimer();
}

bool TForm1::IsRefusal(PageAnswer judged) {
    return judged != PageAnswer::Accepted && judged != PageAnswer::Unknown;
}

// The board refused the page sent last: the transfer stops there, with the refusal's message. The
// window then checks the transfer, which fails: no answer is left for it but the refusal.
void TForm1::RefusePage(PageAnswer judged) {
    const std::string message = PageAnswerMessage(judged, PageNo);
    Refusal = judged;
    RefusedPage = PageNo;
    EndRecord(UpdateResult::PageError, message);
    Host.ShowMessage(message);
    if (!StopAtRefusal)
        EndTransferUnanswered();
}

// No answer, or one nobody knows: the transfer is over. Wakes the sequence, which then finds no good last
// answer and says so, instead of leaving the operator waiting.
void TForm1::EndTransferUnanswered() {
    Command = 0;
    Tim.SetInterval(TimAfterTransferMs);
    Tim.Start();
}

void TForm1::TimRxTimer() {
    TimRx.SetEnabled(false);
    std::array<std::uint8_t, 300> answer{};
    DWORD n = 0;
    SI_Read(DeviceHandle, answer.data(), static_cast<DWORD>(answer.size()), &n);
    n = std::min<DWORD>(n, answer.size());
    TakeAnswer(std::span<const std::uint8_t>(answer.data(), n));
}

// Shows and judges the answer to Command, read whole.
void TForm1::TakeAnswer(std::span<const std::uint8_t> got) {
    Answer.assign(got.begin(), got.end());
    ShowStatus(AnswerHexText(got));

    if (Command == cmdLinkTest) {
        const std::string verdict = TestAnswerVerdict(got);
        ShowStatus(verdict);
        if (verdict == ConnectionOkText)
            Shape1.SetBrushColor(clGreen);
    } else if (Command == cmdPageHex || Command == cmdPageRaw) {
        PageAnswer judged = JudgePageAnswer(got);
        // Fast mode takes a page followed by another as written only on the single byte AA: more would
        // belong to this page by its time and is then an answer nobody knows, whose bytes the transfer's
        // check shows. The last page's whole answer is judged by that check, as in the default mode.
        if (FastMode && judged == PageAnswer::Accepted && got.size() != 1 && SendPos < ImageSize)
            judged = PageAnswer::Unknown;
        if (judged == PageAnswer::Accepted) {
            SendNextPage();
        } else if (judged == PageAnswer::Unknown) {
            EndTransferUnanswered();
        } else {
            RefusePage(judged);
        }
    } else if (Command == cmdStartBoot) {
        ShowStatus(BootStartedText);
    }
}

// ---------------------------------------------------------------------------------------------
// Guided update

void TForm1::btGoBootLoaderClick() {
    btStart.SetEnabled(false);
    AppStartSent = FinishAtOnce = false;
    Refusal = PageAnswer::Accepted;
    RefusedPage = 0;
    BtReload.Click();
    // The board opened now is the one this update writes to, whatever the steps after it open.
    Bridge().BeginUpdate();
    ApplyPortSettings();
    BeginRecord();
    Command = cmdStartBoot;
    SI_Write(DeviceHandle, &Command, 1, &Written);
    TimRx.SetInterval(TimRxSingleMs);
    TimRx.Start();
    Stage = stStartBootloader;
    Tim.Start();
    if (TimRx.Interval > Tim.Interval)
        Tim.SetInterval(TimRx.Interval);
}

void TForm1::FailCheck(int stage) {
    // Recorded before the message: the program ends once the operator has read it.
    EndRecord(UpdateResult::FailedCheck, StageFailureText(stage));
    Host.ShowMessage(StageFailureText(stage));
    Host.Terminate();
}

void TForm1::TimTimer() {
    Tim.SetEnabled(false);
    // Fast mode: an answer judged before its wait was over takes in what came after it, up to now.
    if (Stage >= stTestLink && Stage <= stTestLinkAgain)
        LateBytes();
    switch (Stage) {
    case stChooseFile:
        Host.Prompt(FormPrompt::ChooseFile,
                    "Откройте файл *.blc (обновленная прошивка для платы акселерометра)");
        lbFileClick();
        break;
    case stWaitForBoard:
        Host.Prompt(FormPrompt::PressStart,
                    "Подключите плату акселерометра к USB компьютера, ЗАТЕМ в приложении "
                    "нажмите кнопку СТАРТ");
        break;
    case stStartBootloader:
        if (lbConnect.Caption == ConnectedText) {
            lb1.SetVisible(true);
            btTstRS.Click();
        } else {
            FailCheck(stStartBootloader);
        }
        break;
    case stTestLink:
        if (StatusBar.Text == ConnectionOkText) {
            lb2.SetVisible(true);
            // Before the transfer: a message box inside it may outlast the transfer, and the tick
            // that follows must judge the transfer, not the link test.
            Stage = stWriteFlash;
            BtPrgFlash.Click();
        } else {
            FailCheck(stTestLink);
        }
        break;
    case stWriteFlash:
        if (StatusBar.Text == "AA ") {
            lb3.SetVisible(true);
            btTstRS.Click();
        } else {
            FailCheck(stWriteFlash);
        }
        break;
    case stTestLinkAgain:
        if (StatusBar.Text == ConnectionOkText) {
            lb4.SetVisible(true);
            btGoMCApp.Click();
        } else {
            FailCheck(stTestLinkAgain);
        }
        break;
    case stStartApplication:
        lb5.SetVisible(true);
        EndRecord(UpdateResult::Success, "");
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// The update record

// At the press of "Старт", once the file was loaded again and the bridge opened: what is being
// written, and where.
void TForm1::BeginRecord() {
    UpdateRecord r;
    r.start = Host.WallClock();
    RecordStartedAt = Host.Timers().Now();
    BridgePortInfo info;
    if (DeviceHandle && lbConnect.Caption == ConnectedText)
        info = Bridge().PortInfo(DeviceHandle);
    r.port = !info.port.empty() ? info.port : !PortOverride.empty() ? PortOverride : PortDevice;
    r.usbVendorId = info.usbVendorId;
    r.usbProductId = info.usbProductId;
    r.serialNumber = info.serialNumber;
    r.slot = RecordSlot;
    r.station = RecordStation.empty() ? ComputerName() : RecordStation;
    r.id = RandomId();
    // The file given, even one with no data to send, as it was read for this update: never read again.
    if (!FileName.empty()) {
        r.firmwarePath = FileName;
        if (Loaded) {
            r.firmwareSize = Loaded->fileSize;
            r.firmwareSha256 = Loaded->sha256;
        }
    }
    OpenRecord = r;
}

void TForm1::EndRecord(const char *result, const std::string &message) {
    if (!OpenRecord)
        return;
    UpdateRecord r = *OpenRecord;
    OpenRecord.reset();
    r.end = Host.WallClock();
    r.result = result;
    r.message = message;
    r.stage = Stage;
    r.pagesSent = PageNo;
    // On the loop's steady clock: the wall clock may be set while a board is written.
    r.durationMs = (Host.Timers().Now() - RecordStartedAt) / TimerQueue::PerMs;
    // The pages sent, as the board's flash then holds them: past the image's end a page is 0xFF.
    std::vector<std::uint8_t> sent(static_cast<std::size_t>(std::max(PageNo, 0)) * 2 * PageWords, 0xFF);
    const std::size_t known =
        std::min({sent.size(), static_cast<std::size_t>(std::max(ImageSize, 0)), Image.size()});
    std::copy_n(Image.begin(), known, sent.begin());
    r.imageSize = sent.size();
    if (!sent.empty())
        r.imageSha256 = Sha256::Hex(sent);
    LastRecord = r;
    if (RecordFile.empty())
        return;
    RecordWriter *writer = Records;
    if (!writer) {
        if (!OwnRecords) {
            OwnRecords = std::make_unique<RecordWriter>(Host.Timers(), Host.Files());
            // A window has no standard error: its status bar says it, once the update has ended (the
            // sequence then reads the status no more), and again until the line got there.
            OwnRecords->OnChanged = [this] {
                // Told when it begins or changes, not at each try.
                const std::string &trouble = OwnRecords->Trouble();
                if (trouble == RecordTroubleTold)
                    return;
                RecordTroubleTold = trouble;
                Host.RecordOutcome(trouble);
                if (!trouble.empty())
                    ShowStatus(trouble);
            };
        }
        writer = OwnRecords.get();
    }
    writer->Append(RecordFile, RecordJson(r));
}

void TForm1::RecordInterrupted() {
    EndRecord(UpdateResult::Interrupted, "");
}
