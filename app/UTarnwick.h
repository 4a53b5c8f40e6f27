// The main window: its controls, the run state shared by all its handlers, and the handlers.
#pragma once

#include "Bridge.h"
#include "Controls.h"
#include "FirmwareFile.h"
#include "FormHost.h"
#include "Protocol.h"
#include "RecordWriter.h"
#include "Settings.h"
#include "UpdateRecord.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class TForm1 {
public:
    // bridge: the one behind this window's SI_ calls, for one board of several; by default the
    // process-wide one (SetBridgeBackend), which the single window and most tests use.
    explicit TForm1(FormHost &host, BridgeBackend *bridge = nullptr);
    TForm1(const TForm1 &) = delete;
    TForm1 &operator=(const TForm1 &) = delete;

    // The counter of whole images ("Counter"/"Cnt") stays within its spin edit's range.
    static constexpr int CounterMax = Settings::CounterMax;

    // The steps of the guided update, as Stage holds them; each tick of Tim acts on the one it finds.
    // The numbers are what the console, the record and the station's summary show.
    enum TStage : std::uint8_t {
        stCreated = 0,          // before FormCreate
        stChooseFile = 1,       // the firmware file is asked for
        stWaitForBoard = 2,     // a file is loaded; the board is to be plugged in and "Старт" pressed
        stStartBootloader = 3,  // "Старт" pressed: the board's bootloader is started
        stTestLink = 4,         // the link is tested
        stWriteFlash = 5,       // the image is written page by page
        stTestLinkAgain = 6,    // the link is tested after writing
        stStartApplication = 7, // the board's application is started: the update is done
    };

    // --- the window ---
    std::string Caption = "BootLoader ATmega128";
    int Left = 0, Top = 0;
    static constexpr int ClientWidth = 351, ClientHeight = 300;

    // Controls the operator sees.
    TLabel Label1{"Label1", "Файл не выбран", 12, 2, 329, 51};
    TLabel lbConnect{"lbConnect", "АКСЕЛЕРОМЕТР НЕ ОБНАРУЖЕН", 64, 62, 206, 13};
    TControl Panel2{"Panel2", 40, 80, 281, 193};
    TButton btStart{"btStart", "Старт", 104, 8, 75, 25}; // place inside Panel2
    // The step marks' captions, also for views that show the marks their own way (a station's tiles).
    static constexpr const char *MarkCaptions[5] = {
        "Плата акселерометра подключена", "Связь  с  микроконтроллером установлена",
        "Программа записана в память микроконтроллера", "Связь с микроконтроллером подтверждена",
        "Процесс завершен"};
    TLabel lb1{"lb1", MarkCaptions[0], 48, 48};
    TLabel lb2{"lb2", MarkCaptions[1], 24, 72};
    TLabel lb3{"lb3", MarkCaptions[2], 8, 96};
    TLabel lb4{"lb4", MarkCaptions[3], 24, 120};
    TLabel lb5{"lb5", MarkCaptions[4], 96, 152};
    TStatusBar StatusBar{"StatusBar", 0, 281, 351, 19};

    // Controls never shown, which carry state or are clicked by the program itself. They sit in a holder
    // the window never shows, at places in it, or in the panel or box named beside them.
    TControl Offstage{"offstage", 0, 0, 700, 600};
    TControl Panel3{"Panel3", 0, 0, 300, 20};
    TLabel lbFile{"lbFile", "Открыть файл обновленной прошивки ADXL345.blc ", 0, 0}; // in Panel3
    TButton BtReload{"BtReload", "Загрузить снова", 0, 24, 120, 25};
    TButton btTstRS{"btTstRS", "Тест связи", 0, 52, 120, 25};
    TButton BtPrgFlash{"BtPrgFlash", "ПРОГРАММИРОВАТЬ", 0, 80, 120, 25};
    TButton btGoMCApp{"btGoMCApp", "МК->к программе", 0, 108, 120, 25};
    TShape Shape1{"Shape1", 160, 24, 16, 16};
    TSpinEdit SECnt{"SECnt", 0, CounterMax, 160, 48, 76, 22};
    TRadioGroup rgMC{"rgMC", "МК", {"M8", "M128", "M168", "M88", "M48"}, 0, 0, 220};
    TRadioGroup rgBaudRate{"rgBaudRate",
                           "Скорость",
                           {"9600", "19200", "38400", "57600", "76800", "115200", "460800", "921600"},
                           6,
                           120,
                           220};
    TRadioGroup rgParity{"rgParity", "Четность", {"нет", "четн.", "нечетн."}, 2, 240, 220};
    TRadioGroup rgStopBt{"rgStopBt", "Стоп-биты", {"1 бит", "2 бита"}, 0, 360, 220};
    TRadioGroup rgWordLength{"rgWordLength", "Биты данных", {"6", "7", "8"}, 2, 480, 220};
    TGroupBox GroupBox2{"GroupBox2", "ПАМЯТЬ МК:", 160, 110, 120, 60};
    TRadioButton rbBIN{"rbBIN", "bin", true, 8, 18, 104, 17}; // in GroupBox2
    TRadioButton rbHEX{"rbHEX", "hex", false, 8, 36, 104, 17};
    TProgressBar PBar{"PBar", 160, 80, 150, 16};
    TOpenDialog OpenDlg;
    TTimer Tim{"Tim", 1000};
    TTimer TimRx{"TimRx", 10};
    // Our own, in fast mode: looks every millisecond whether the awaited answer is complete, or, where
    // the host calls BytesArrived, comes back once a complete answer has been quiet long enough.
    TTimer TimPoll{"TimPoll", 1};
    // Present in the window but without behaviour.
    TLabel lbPrgCnt{"lbPrgCnt", "Число программирований", 0, 192};
    TButton btRdAllFlash{"btRdAllFlash", "Считать в файл", 0, 136, 120, 25};
    TButton btCmp{"btCmp", "Сравнить", 0, 164, 120, 25};
    TControl Panel4{"Panel4", 0, 400, 400, 160};
    TLabel Label2{"Label2", "ПРОЧИТАТЬ!", 8, 4}; // in Panel4
    TMemo Memo1{"Memo1", 8, 24, 384, 130};       // in Panel4

    // The controls as the hosts bind them. A label or button without a size takes the size of its text.
    std::array<TLabel *, 5> Marks() { return {&lb1, &lb2, &lb3, &lb4, &lb5}; }
    // In Offstage.
    std::array<TButton *, 6> HiddenButtons() {
        return {&BtReload, &btTstRS, &BtPrgFlash, &btGoMCApp, &btRdAllFlash, &btCmp};
    }
    std::array<TRadioGroup *, 5> RadioGroups() {
        return {&rgMC, &rgBaudRate, &rgParity, &rgStopBt, &rgWordLength};
    }
    std::array<TRadioButton *, 2> RadioButtons() { return {&rbBIN, &rbHEX}; }
    // Every control, holders included, in the order a host binds them: once bound, a host shows each
    // bound one's state by running its OnChange.
    std::vector<TControl *> Controls();
    std::array<TTimer *, 3> Timers() { return {&Tim, &TimRx, &TimPoll}; }

    SI_HANDLE DeviceHandle = nullptr;

    // --- the run state ---
    std::string FileName;
    std::string FileDateText;
    std::string IniPath;
    std::vector<std::uint8_t> Image; // 262,144 bytes
    std::int32_t ImageSize = 0;
    std::int32_t FlashKB = 0;
    std::uint8_t PageWords = 0;
    std::uint8_t Command = 0;
    std::uint8_t Stage = stCreated;
    std::int32_t PageNo = 0;
    std::int32_t SendPos = 0;
    std::int32_t ScanPos = 0;
    std::uint16_t ProgressCount = 0;
    bool QuietLoad = false;
    std::array<std::uint8_t, 1024> Frame{};
    DWORD Written = 0;
    std::uint32_t ParityCode = 0;
    std::uint32_t BaudRate = 0;
    // The firmware as the last load read it (the image above is its copy); none after a failed load.
    FirmwareValue Loaded;
    // A firmware a host has read once for several windows: a load of its path takes it instead of
    // reading the file (the station's boards of one round get the same bytes).
    FirmwareValue Handed;
    // FileName came from a drop: its extension is then compared without case (see WMDropFiles).
    bool FileDropped = false;
    // Serial port named in the settings ("Port"/"Device"); when set it is the whole device list.
    std::string PortDevice;
    // A port named by the host (command line); wins over the settings file.
    std::string PortOverride;
    // Which way the board is reached where there are several ("Port"/"Bridge" in the settings), and the
    // host's choice (command line), which wins.
    BridgeWay Way = BridgeWay::Auto;
    std::optional<BridgeWay> WayOverride;
    // Fast mode ("Port"/"Fast" in the settings, or set by the host): a wait for an answer ends as soon as
    // the answer is complete, and the sequence then looks at it at once. The intervals stay the limits.
    bool FastMode = false;
    // The host calls BytesArrived whenever bytes arrive on the port; otherwise fast waits look every
    // millisecond.
    bool ArrivalsWake = false;
    // Fast mode: a link test's complete answer counts once no byte has come for this long (on the tick
    // count), so that a board saying more is judged on all it said.
    static constexpr unsigned LinkQuietMs = 20;
    // Fast mode: the soonest a board can answer a page AA after its frame was written, in microseconds:
    // the frame's time on the wire in the shortest character the line word gives (start, 8 data bits, the
    // parity bit if any, 1.5 stop bits where 1.5 or 2 are asked for, else 1) and the part's shortest page
    // write (ShortestPageWriteUs).
    static std::int64_t EarliestPageAnswerUs(int pageWords, std::uint32_t baudRate, std::uint32_t parityCode);
    // After a page refusal's message the window goes on to its check of the transfer, which fails with
    // its own message (unplug the board, start again) and ends the program, as every failed check does.
    // A host that ends the board itself once nothing is left to wait for (the console, the station) sets
    // this: the sequence then stops where the board refused.
    bool StopAtRefusal = false;
    // Settings read once by a host that runs several windows side by side: the window takes its
    // settings from there, and neither reads nor writes the file itself.
    const Settings *SharedSettings = nullptr;
    // The record of each update begun with "Старт" is appended to this file ("Record"/"File" in the
    // settings, or set by the host, which wins); empty: no record file.
    std::string RecordFile;
    // Where the lines go: a host that runs several windows gives its one writer, shared by them all, and
    // waits for it at its end itself; otherwise the window keeps its own and waits for it at its close.
    RecordWriter *Records = nullptr;
    // The name of the station's socket this window's board is in, for the record; empty: none.
    std::string RecordSlot;
    // The station's name for the record ([Station] Name of the settings); empty: the computer's.
    std::string RecordStation;
    // The record of the update under way (from the press of "Старт"), for a host that shows its port.
    const std::optional<UpdateRecord> &RecordUnderWay() const { return OpenRecord; }
    // The record of the last update that ended (also kept when there is no record file).
    std::optional<UpdateRecord> LastRecord;
    // Why the port would not open at the last try, in the bridge's words; empty once it opened. A host
    // that shows why an update failed tells a port it could not open from a board that did not answer.
    std::string OpenFailure;
    // The board's refusal of a page (and that page's number), once it refused one; Accepted before.
    PageAnswer Refusal = PageAnswer::Accepted;
    int RefusedPage = 0;
    // Our own, for hosts that show how far the transfer is: the pages of the image answered so far (the
    // hidden PBar steps by its own arithmetic), and a call each time a page is answered or the transfer
    // begins.
    int PagesAnswered = 0;
    TNotifyEvent OnPagesAnswered;
    int ImagePages() const;

    // --- handlers ---
    void FormCreate();
    // Runs once, however often it is called: a window may hear of its end more than once.
    void FormClose();
    // The operator closes the window, which stands at left, top: the place is kept and FormClose runs,
    // once.
    void Close(int left, int top);
    // Our own: while another program holds the settings' lock, FormClose does not wait for it; the
    // settings are tried again on the host's timers until written, or given up after
    // SettingsWriter::EndWaitMs (or GiveUpSettings) with the diagnostic. The window's own record lines
    // still owed are waited for the same way. Meanwhile SettingsWaiting holds; OnSettingsDone runs at its
    // end. A host keeps its loop running until then.
    bool SettingsWaiting() const;
    std::function<void()> OnSettingsDone;
    void GiveUpSettings();
    std::string SettingsLockPath() const;
    // Whole images this run counted that the settings file did not get.
    int UncountedImages() const;
    // Record lines of the window's own writer not (yet) in the record file.
    std::size_t RecordLinesOwed() const { return OwnRecords ? OwnRecords->Owed() : 0; }
    // Waits for the window's own record lines still owed, as the close does (SettingsWaiting holds
    // meanwhile; GiveUpSettings cuts it short), then runs then: for a host that ends without a close.
    void FlushRecords(std::function<void()> then);
    // The last try of the settings at the close found their lock held by another program.
    bool SettingsLockHeld() const { return SettingsOut && SettingsOut->LockHeld(); }
    // Something is still to be written (the settings, a count, a record line) that a host ending now
    // would lose.
    bool Owes() const;
    void WMDropFiles(const std::vector<std::string> &paths);
    void BtReloadClick();
    void lbFileClick();
    void rgMCClick();
    void ApplyPortSettings();
    void ConnectDevice();
    void rgBaudRateClick();
    void btTstRSClick();
    void btGoMCAppClick();
    void BtPrgFlashClick();
    void SendNextPage();
    void TimRxTimer();
    void btGoBootLoaderClick();
    void TimTimer();

    // Bytes arrived on the port (the host's wake-up, on the window's own thread).
    void BytesArrived();

    // The host has ended this window's update: its timers stop for good, whatever its handlers do later.
    void HaltTimers() {
        for (TTimer *timer : Timers())
            timer->Count.Halt();
    }

    // The host stops an update under way from outside (Ctrl-C): its record ends as interrupted.
    void RecordInterrupted();
    // The host is stopped from outside once the board's application was started: the flash is whole
    // and was checked, so the update ends as done instead. At once when the hold after the start is
    // over, else as soon as it is (in fast mode its check of late bytes still applies). False when the
    // application was not started: the stop is then an interruption.
    bool FinishStartedApplication();
    // The start of the application went to the board in this update.
    bool ApplicationStarted() const { return AppStartSent; }
    // The board's last answer read, with any byte that came after it; empty when it said nothing.
    const std::vector<std::uint8_t> &LastAnswer() const { return Answer; }

    // Adds count to "Counter"/"Cnt" in the settings file at iniPath: read, add and replace under the
    // settings' lock (IniFileLock), so that programs counting into one file at once never lose a count.
    // Nothing else in the file changes; a missing file is made with the counter alone. Empty when done,
    // else why not (the file is then as it was).
    static std::string AddToCounter(const std::string &iniPath, int count);

    // The texts of the sequence's failures, by stage stStartBootloader to stTestLinkAgain.
    static const char *StageFailureText(int stage);

    // Takes the settings, as the start does from the settings file.
    void ApplySettings(const Settings &settings);
    // The keys the window writes at its close, as they stand.
    Settings CurrentSettings() const;
    // The bridge this window's SI_ calls go to.
    BridgeBackend &Bridge() { return OwnBridge ? *OwnBridge : CurrentBridgeBackend(); }

private:
    FormHost &Host;
    BridgeBackend *OwnBridge;
    std::optional<UpdateRecord> OpenRecord; // the update under way, from the press of "Старт"
    std::int64_t RecordStartedAt = 0;       // its start on the timer queue's clock, for its duration
    FirmwareLoader Loader;                  // remembers the last look at a file still settling
    std::string WayShown;                   // the way that found the board, as last told
    int CounterRead = 0; // "Cnt" as the settings gave it: what this run counted is the rest
    std::unique_ptr<SettingsWriter> SettingsOut; // the write at the close, while it is owed
    std::unique_ptr<RecordWriter> OwnRecords;    // the window's record lines, when no host shares a writer
    bool RecordsFinishing = false;               // the close waits for them
    std::string RecordTroubleTold;               // why they are not appended, as last told
    bool Awaiting = false;                       // a fast wait for the answer to Command is under way
    bool Looking = false;                        // inside LookAtAnswer: the bridge may wake us from within
    DWORD SeenCount = 0;                         // bytes waiting when last looked
    std::uint32_t SeenAt = 0;                    // tick count when that number last changed
    std::vector<std::uint8_t> Answer;            // the last answer read, with any byte that came after it
    std::int64_t PageWrittenAt = 0; // fast mode: the soonest the page sent last can be answered AA, on
                                    // the timer queue's clock (see EarliestPageAnswerUs)

    void ReadSettings();
    void WriteSettings();
    bool FileExtensionIs(const char *ext) const;
    void StartAnswerWait(unsigned ms);
    void BeginRecord();
    void EndRecord(const char *result, const std::string &message);
    bool Closed = false;
    bool AppStartSent = false; // 0xBA was written whole in this update
    bool FinishAtOnce = false; // stopped from outside during the hold after it: the end follows at once
    void TimPollTimer();
    // The host wakes the window when bytes arrive on the port now open (else fast waits look every ms).
    bool WokenOnArrival() { return ArrivalsWake && Bridge().WakesOnArrival(DeviceHandle); }
    void LookAtAnswer();
    void ReadAnswer();
    bool LateBytes();
    void EarlyPageAnswer();
    void TakeAnswer(std::span<const std::uint8_t> got);
    void EndTransferUnanswered();
    static bool IsRefusal(PageAnswer judged);
    void RefusePage(PageAnswer judged);
    void FailCheck(int stage);
    void ShowNoFile();
    void AfterStartHold();
    void ShowStatus(const std::string &text) { StatusBar.SetText(text); }

    // The SI_ functions on this window's own bridge, under their usual names for the handlers.
    SI_STATUS SI_GetNumDevices(DWORD *numDevices) { return ::SI_GetNumDevices(Bridge(), numDevices); }
    SI_STATUS SI_GetProductString(DWORD deviceNum, char *productString, DWORD options) {
        return ::SI_GetProductString(Bridge(), deviceNum, productString, options);
    }
    SI_STATUS SI_Open(DWORD deviceNum, SI_HANDLE *handle) { return ::SI_Open(Bridge(), deviceNum, handle); }
    SI_STATUS SI_Close(SI_HANDLE handle) { return ::SI_Close(Bridge(), handle); }
    SI_STATUS SI_SetLineControl(SI_HANDLE handle, WORD lineControl) {
        return ::SI_SetLineControl(Bridge(), handle, lineControl);
    }
    SI_STATUS SI_SetBaudRate(SI_HANDLE handle, DWORD baudRate) {
        return ::SI_SetBaudRate(Bridge(), handle, baudRate);
    }
    SI_STATUS SI_Write(SI_HANDLE handle, const void *buffer, DWORD bytesToWrite, DWORD *bytesWritten) {
        return ::SI_Write(Bridge(), handle, buffer, bytesToWrite, bytesWritten);
    }
    SI_STATUS SI_Read(SI_HANDLE handle, void *buffer, DWORD bytesToRead, DWORD *bytesReturned) {
        return ::SI_Read(Bridge(), handle, buffer, bytesToRead, bytesReturned);
    }
    SI_STATUS SI_CheckRXQueue(SI_HANDLE handle, DWORD *numBytesInQueue, DWORD *queueStatus) {
        return ::SI_CheckRXQueue(Bridge(), handle, numBytesInQueue, queueStatus);
    }
};
