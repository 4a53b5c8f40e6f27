// Reading and writing "Tarnwick.ini", the program's only memory between runs.
#include "Settings.h"

#include "IniFile.h"
#include "UTarnwick.h"
#include "Utf8Path.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <utility>

namespace fs = std::filesystem;

namespace {
// An entry of a choice group of n entries, as the group takes it.
int Choice(int index, int n) {
    return std::clamp(index, -1, n - 1);
}
} // namespace

namespace {

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "7" of "Slot7" (prefix "slot", compared without case); nullopt when the key is not prefix and digits.
std::optional<int> KeyNumber(const std::string &key, const std::string &prefix) {
    const std::string lower = Lower(key);
    if (lower.size() <= prefix.size() || lower.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    int n = 0;
    for (std::size_t i = prefix.size(); i < lower.size(); ++i) {
        if (lower[i] < '0' || lower[i] > '9')
            return std::nullopt;
        n = std::min(n * 10 + (lower[i] - '0'), 100000);
    }
    return n;
}

// Why a value on a line that is not text is not used: "... is not text in the file's encoding (UTF-8)".
std::string NotTextWhy(const IniFile &ini) {
    return std::string("is not text in the file's encoding (") + EncodingName(ini.Encoding()) + ")";
}

// The key's value, or empty with why set when its line is not text.
std::string ReadText(const IniFile &ini, const char *section, const char *key, std::string &why) {
    const int line = ini.LineOf(section, key);
    why.clear();
    if (!ini.IsNotText(line))
        return ini.ReadString(section, key, "");
    why = Utf8String(Utf8Path(ini.Path()).filename()) + " line " + std::to_string(line) + ": " + key + "=" +
          ini.ReadString(section, key, "") + " in section [" + section + "] " + NotTextWhy(ini);
    return {};
}

} // namespace

// [Station] takes the values people write (Locked as 1/0, yes/no, true/false, on/off, Mode as all or watch,
// in any case); one it does not understand, a key it does not know, or a slot numbered outside 1 to
// MaxSlots, is said with its line, never taken for something else.
void Settings::ReadStation(const IniFile &ini) {
    StationMode = "all";
    StationLocked = false;
    StationSha256.clear();
    StationName.clear();
    StationSlots.clear();
    StationProblems.clear();
    const std::string file = Utf8String(Utf8Path(ini.Path()).filename());
    const auto problem = [&](const IniFile::Entry &e, const std::string &why) {
        StationProblems.push_back(file + " line " + std::to_string(e.line) + ": " + e.key + "=" + e.value + " " +
                                  why);
    };
    // The first of a key given twice is the one that counts, as for every key.
    struct Named {
        std::optional<std::string> port, name;
    };
    std::vector<Named> slots(static_cast<std::size_t>(MaxSlots) + 1);
    bool modeSeen = false, lockedSeen = false, firmwareSeen = false, sha256Seen = false, nameSeen = false;
    for (const IniFile::Entry &e : ini.EntriesOf("Station")) {
        const std::string key = Lower(e.key), value = Lower(e.value);
        // A path or a name read garbled would be used as something else.
        const bool notText = ini.IsNotText(e.line);
        if (key == "firmware") {
            if (!std::exchange(firmwareSeen, true) && notText)
                problem(e, NotTextWhy(ini));
        } else if (key == "sha256") {
            if (std::exchange(sha256Seen, true))
                continue;
            // A digest misread would approve no file, or the wrong one: taken whole or refused.
            if (const std::optional<std::string> digest = Sha256Digest(e.value))
                StationSha256 = *digest;
            else
                problem(e, "is not a SHA-256 (64 hexadecimal digits)");
        } else if (key == "name") {
            if (std::exchange(nameSeen, true))
                continue;
            if (notText)
                problem(e, NotTextWhy(ini));
            else
                StationName = e.value;
        } else if (key == "mode") {
            if (std::exchange(modeSeen, true))
                continue;
            if (value == "all" || value == "watch")
                StationMode = value;
            else
                problem(e, "is not all or watch");
        } else if (key == "locked") {
            if (std::exchange(lockedSeen, true))
                continue;
            int number = 0;
            if (value == "yes" || value == "true" || value == "on")
                StationLocked = true;
            else if (value == "no" || value == "false" || value == "off")
                StationLocked = false;
            else if (IniFile::ParseInteger(value, number))
                StationLocked = number != 0;
            else
                problem(e, "is not 1 or 0, yes or no, true or false, on or off");
        } else if (const auto n = KeyNumber(e.key, "slot"), m = KeyNumber(e.key, "name"); n || m) {
            const int k = n ? *n : *m;
            if (k < 1 || k > MaxSlots) {
                problem(e, "names a slot outside 1 to " + std::to_string(MaxSlots));
                continue;
            }
            Named &slot = slots[static_cast<std::size_t>(k)];
            std::optional<std::string> &field = n ? slot.port : slot.name;
            if (field)
                continue;
            field = e.value;
            if (notText)
                problem(e, NotTextWhy(ini));
        } else {
            // A key misspelt (Sha-256=, Lockd=) would leave the station unapproved or unlocked unseen.
            problem(e, "is not a key of [Station] (Firmware, Sha256, Name, Mode, Locked, SlotN, NameN)");
        }
    }
    for (const Named &slot : slots)
        if (slot.port && !slot.port->empty())
            StationSlots.push_back({*slot.port, slot.name.value_or("")});
}

void Settings::Read(const IniFile &ini) {
    Device = ReadText(ini, "Port", "Device", DeviceNotText);
    Bridge = ini.ReadString("Port", "Bridge", "auto");
    Fast = ini.ReadBool("Port", "Fast", false);
    // A relative name is taken from the settings file's folder, now: the working folder may move later
    // (the Windows file dialog moves it to the firmware's).
    RecordFile = ReadText(ini, "Record", "File", RecordFileNotText);
    const fs::path named = Utf8Path(RecordFile);
    if (!RecordFile.empty() && named.is_relative())
        RecordFile = Utf8String(Utf8Path(ini.Path()).parent_path() / named);
    std::string firmwareNotText; // one of StationProblems
    StationFirmware = ReadText(ini, "Station", "Firmware", firmwareNotText);
    if (const fs::path firmware = Utf8Path(StationFirmware);
        !StationFirmware.empty() && firmware.is_relative())
        StationFirmware = Utf8String(Utf8Path(ini.Path()).parent_path() / firmware);
    ReadStation(ini);

    HasLastFile = ini.SectionExists("LastFile");
    FileName = ReadText(ini, "LastFile", "FName", FileNameNotText);
    Counter = std::clamp(ini.ReadInteger("Counter", "Cnt", 0), 0, CounterMax);
    Left = ini.ReadInteger("WindowPos", "Left", -1);
    Top = ini.ReadInteger("WindowPos", "Top", -1);
    MC = Choice(ini.ReadInteger("MCtype", "MC", 0), 5);
    Bin = ini.ReadBool("SaveTo Hex/Bin", "bin", true);
    FileOpenExt = ini.ReadString("LastFile", "FileOpenExt", HexFirstFilter);
    StopBits = Choice(ini.ReadInteger("Port", "Stop-bits", 0), 2);
    DataBits = Choice(ini.ReadInteger("Port", "DataBits", 2), 3);
    Parity = Choice(ini.ReadInteger("Port", "Parity", 2), 3);
    BaudRate = Choice(ini.ReadInteger("Port", "BodRate", 6), 8);
}

void Settings::Write(IniFile &ini) const {
    ini.WriteString("LastFile", "FName", FileName);
    ini.WriteInteger("Counter", "Cnt", Counter);
    ini.WriteInteger("WindowPos", "Left", Left);
    ini.WriteInteger("WindowPos", "Top", Top);
    ini.WriteString("LastFile", "FileOpenExt", FileOpenExt);
    ini.WriteBool("SaveTo Hex/Bin", "bin", Bin);
    ini.WriteInteger("Port", "Stop-bits", StopBits);
    ini.WriteInteger("Port", "DataBits", DataBits);
    ini.WriteInteger("Port", "Parity", Parity);
    ini.WriteInteger("Port", "BodRate", BaudRate);
    ini.WriteInteger("MCtype", "MC", MC);
}

Settings LoadSettings(const std::string &path) {
    // Read under the settings' lock, where it comes soon: on Windows a file open for reading cannot be
    // replaced, and a reader would make another program's write fail. A lock that does not come is
    // not waited for longer: the file is read all the same.
    IniFileLock lock(path, std::chrono::milliseconds(500));
    IniFile ini(path);
    ini.Load(); // a missing or unreadable file reads as all defaults
    Settings settings;
    settings.Read(ini);
    return settings;
}

SettingsWrite WriteSettingsFile(const std::string &path, int count, const Settings *rest,
                                std::chrono::milliseconds wait) {
    const auto failed = [](SettingsWrite::Outcome outcome, std::string why) {
        return SettingsWrite{outcome, std::move(why)};
    };
    IniFileLock lock(path, wait);
    if (lock.TimedOut())
        return failed(SettingsWrite::LockHeld, "Could not write the settings file " + path + ": " +
                                                   lock.Path() + " is held by another program");
    IniFile ini(path);
    // Keep what others wrote into the file. One that is there but cannot be read whole is left as it
    // is: our keys alone written over it would lose everything else it holds.
    switch (ini.LoadFile()) {
    case ReadOutcome::Done:
    case ReadOutcome::Missing:
        break;
    case ReadOutcome::NotRegular:
        return failed(SettingsWrite::Failed,
                      "Could not write the settings file " + path + ": not a regular file");
    default:
        return failed(SettingsWrite::Failed, "Could not read the settings file " + path + "; left as it was");
    }
    const int there = std::clamp(ini.ReadInteger("Counter", "Cnt", 0), 0, Settings::CounterMax);
    const int counter = std::clamp(there + count, 0, Settings::CounterMax);
    if (rest) {
        Settings written = *rest;
        written.Counter = counter;
        written.Write(ini);
    } else {
        ini.WriteInteger("Counter", "Cnt", counter);
    }
    if (!ini.Save())
        return failed(SettingsWrite::Failed, "Could not write the settings file " + path);
    return {};
}

std::string SaveSettings(const std::string &path, const Settings &settings, int counterRead) {
    const std::chrono::milliseconds wait(10000);
    return WriteSettingsFile(path, settings.Counter - counterRead, &settings, wait).why;
}

std::optional<std::string> Sha256Digest(const std::string &text) {
    std::string digest;
    for (const char c : text) {
        if (c == ' ' || c == '\t')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digest.size() != 64)
        return std::nullopt;
    return digest;
}

std::string UncountedText(int wholeImages, const std::string &path) {
    return std::to_string(wholeImages) + (wholeImages == 1 ? " board" : " boards") +
           " with a whole image could not be counted in " + path;
}

SettingsWriter::SettingsWriter(TimerQueue &timers, std::string path, FileWork &work)
    : path_(std::move(path)), work_(work), self_(std::make_shared<SettingsWriter *>(this)),
      retry_(timers, [this] { Try(); }), deadline_(timers, [this] { GiveUp(); }) {}

SettingsWriter::~SettingsWriter() {
    *self_ = nullptr;
}

void SettingsWriter::Count(int wholeImages) {
    owed_ += wholeImages;
    Try();
}

void SettingsWriter::Finish(std::function<void(bool written)> done) {
    done_ = std::move(done);
    deadline_.Start(EndWaitMs);
    Try();
}

void SettingsWriter::GiveUp() {
    if (done_)
        Settle(false);
}

// One write at a time: what is owed when it comes back is what it did not take.
void SettingsWriter::Try() {
    if (inFlight_) {
        again_ = true;
        return;
    }
    retry_.Stop();
    if (owed_ == 0 && !rest_) {
        lockHeld_ = false;
        trouble_.clear();
        if (done_)
            Settle(true);
        return;
    }
    inFlight_ = true;
    again_ = false;
    const int counted = owed_;
    const std::optional<Settings> rest = rest_;
    const std::uint64_t restSent = restGiven_;
    const std::weak_ptr<SettingsWriter *> self = self_;
    work_.Run([path = path_, counted, rest, restSent, self]() -> FileWork::Reply {
        const SettingsWrite write =
            WriteSettingsFile(path, counted, rest ? &*rest : nullptr, std::chrono::milliseconds(0));
        return [self, write, counted, restSent] {
            if (const auto writer = self.lock(); writer && *writer)
                (*writer)->Tried(write, counted, restSent);
        };
    });
}

void SettingsWriter::Tried(const SettingsWrite &write, int counted, std::uint64_t restSent) {
    inFlight_ = false;
    lockHeld_ = write.outcome == SettingsWrite::LockHeld;
    trouble_ = write.why;
    if (write.outcome == SettingsWrite::Written) {
        owed_ -= counted;
        if (restSent == restGiven_)
            rest_.reset();
    }
    if (OnChanged)
        OnChanged();
    if (lockHeld_) {
        retry_.Start(RetryMs);
        return;
    }
    // Counted meanwhile, or the end's settings given meanwhile: tried now.
    if (write.outcome == SettingsWrite::Written && (again_ || owed_ != 0 || rest_)) {
        Try();
        return;
    }
    if (done_)
        Settle(trouble_.empty() && owed_ == 0 && !rest_);
}

void SettingsWriter::Settle(bool written) {
    retry_.Stop();
    deadline_.Stop();
    const std::function<void(bool)> done = std::move(done_);
    done_ = nullptr;
    done(written);
}

// ---------------------------------------------------------------------------------------------
// The window's part

void TForm1::ReadSettings() {
    ApplySettings(SharedSettings ? *SharedSettings : LoadSettings(IniPath));
}

void TForm1::ApplySettings(const Settings &s) {
    // Our own key: the port to use instead of searching for bridges. Needed before any connect below.
    // One read garbled is not opened; a port the host named needs none.
    PortDevice = s.Device;
    if (!s.DeviceNotText.empty() && PortOverride.empty())
        Host.Diagnostic(s.DeviceNotText + "; the bridges are searched for instead");
    // And which way the board is reached, where there are several.
    if (!ParseBridgeWay(s.Bridge, &Way)) {
        Way = BridgeWay::Auto;
        Host.Diagnostic("Tarnwick.ini: Bridge=" + s.Bridge +
                        " in section [Port] is not auto, library or com; auto is used");
    }
    RecordStation = s.StationName;
    // Our own key too: waits that end with the answer. The host may have turned it on already.
    FastMode = FastMode || s.Fast;
    // And where the record of each update goes, unless the host named a file.
    // A name read garbled is none: no record is written rather than one under a name nobody meant.
    if (RecordFile.empty()) {
        RecordFile = s.RecordFile;
        if (!s.RecordFileNotText.empty() && !SharedSettings)
            Host.Diagnostic(s.RecordFileNotText + "; no update record is written");
    }
    if (!s.FileNameNotText.empty() && !SharedSettings)
        Host.Diagnostic(s.FileNameNotText + "; the last file is not reloaded");

    if (s.HasLastFile) {
        QuietLoad = true;
        FileName.clear();
        lbFileClick();
    }
    SECnt.SetValue(s.Counter);
    CounterRead = SECnt.Value;
    Left = s.Left;
    Top = s.Top;
    rgMC.SetItemIndex(s.MC);
    rgMCClick();
    rbBIN.SetChecked(s.Bin);
    rbHEX.SetChecked(!s.Bin);
    OpenDlg.Filter = s.FileOpenExt;
    rgStopBt.SetItemIndex(s.StopBits);
    rgWordLength.SetItemIndex(s.DataBits);
    rgParity.SetItemIndex(s.Parity);
    rgBaudRate.SetItemIndex(s.BaudRate);
}

Settings TForm1::CurrentSettings() const {
    Settings s;
    s.HasLastFile = true;
    s.FileName = FileName;
    s.FileOpenExt = Settings::FilterAfter(FileExtensionIs(".hex"));
    s.Counter = SECnt.Value;
    s.Left = Left;
    s.Top = Top;
    s.MC = rgMC.ItemIndex;
    s.Bin = rbBIN.Checked;
    s.StopBits = rgStopBt.ItemIndex;
    s.DataBits = rgWordLength.ItemIndex;
    s.Parity = rgParity.ItemIndex;
    s.BaudRate = rgBaudRate.ItemIndex;
    return s;
}

void TForm1::WriteSettings() {
    // Tried at once, away from the host's loop; while another program holds the lock, again on the
    // host's timers, so that no host's loop waits for it.
    SettingsOut = std::make_unique<SettingsWriter>(Host.Timers(), IniPath, Host.Files());
    // What this run counted is added to what the file holds then: others may have counted meanwhile.
    SettingsOut->Save(CurrentSettings(), SECnt.Value - CounterRead);
    SettingsOut->Finish([this](bool written) {
        if (!written)
            Host.Diagnostic(SettingsOut->Trouble());
        // The window's own record lines, after its settings: the close is over once both are written or
        // given up.
        FlushRecords([this] {
            if (OnSettingsDone)
                OnSettingsDone();
        });
    });
}

void TForm1::FlushRecords(std::function<void()> then) {
    if (!OwnRecords || OwnRecords->Owed() == 0) {
        then();
        return;
    }
    RecordsFinishing = true;
    OwnRecords->Finish([this, then = std::move(then)](bool written) {
        RecordsFinishing = false;
        if (!written && OwnRecords->Trouble() != RecordTroubleTold)
            Host.Diagnostic(OwnRecords->Trouble());
        then();
    });
}

bool TForm1::SettingsWaiting() const {
    return (SettingsOut && SettingsOut->Finishing()) || RecordsFinishing;
}

int TForm1::UncountedImages() const {
    return SettingsOut ? SettingsOut->Uncounted() : 0;
}

std::string TForm1::SettingsLockPath() const {
    return IniFileLock::PathFor(IniPath);
}

void TForm1::GiveUpSettings() {
    if (SettingsOut)
        SettingsOut->GiveUp();
    if (OwnRecords)
        OwnRecords->GiveUp();
}

std::string TForm1::AddToCounter(const std::string &iniPath, int count) {
    return WriteSettingsFile(iniPath, count, nullptr, std::chrono::milliseconds(10000)).why;
}
