// "Tarnwick.ini", the program's only memory between runs, as a value: read from a file and written back
// without any window, by the window at its start and close and by a station that runs several.
#pragma once

#include "FileWork.h"
#include "TimerQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class IniFile;

struct Settings {
    // The counter of whole images stays within the range of the window's spin edit.
    static constexpr int CounterMax = 9999;
    // The open dialog's filters: the one kept names the kind of the last file first.
    static constexpr const char *HexFirstFilter = "*.hex|*.hex|*.blc|*.blc|Any File|*.*";
    static constexpr const char *BlcFirstFilter = "*.blc|*.blc|*.hex|*.hex|Any File|*.*";

    // [LastFile]: its presence has the window load its file quietly at the start; FName, the last file,
    // is never loaded.
    bool HasLastFile = false;
    std::string FileName;
    std::string FileOpenExt = HexFirstFilter;
    int Counter = 0;         // [Counter] Cnt, within 0 ... CounterMax
    int Left = -1, Top = -1; // [WindowPos]
    bool Bin = true;         // [SaveTo Hex/Bin] bin
    // [MCtype] MC and [Port]: entries of the window's choice groups, each read within its group (-1: none).
    int MC = 0;
    int StopBits = 0, DataBits = 2, Parity = 2, BaudRate = 6;
    // Our own keys. [Port] Device: the port to use instead of searching for bridges; Bridge: how the board
    // is reached, as written (auto, library or com); Fast: waits that end with the answer.
    std::string Device;
    std::string Bridge = "auto";
    bool Fast = false;
    // [Record] File: where the record of each update goes, a relative name taken from the settings
    // file's folder; empty: no record file.
    std::string RecordFile;
    // [Station], the station window's own, only read. Firmware: the file for the whole line (relative to
    // the settings file's folder); Mode: "all" (the default) or "watch"; Locked: the three of them and the
    // slots are the file's alone. SlotN/NameN (N from 1 to MaxSlots): a port as --port takes it, and the
    // name of its socket (empty when none: the port is shown); the slots in the order of N.
    static constexpr int MaxSlots = 64;
    struct Slot {
        std::string Port, Name;
    };
    std::string StationFirmware;
    // Sha256: the approved image's SHA-256 of the whole file, 64 hexadecimal digits kept in lower case; a
    // file with another is refused before any board. Empty: any file. Name: the station's, for its
    // records (empty: the computer's name).
    std::string StationSha256, StationName;
    std::string StationMode = "all";
    bool StationLocked = false;
    std::vector<Slot> StationSlots;
    // What [Station] says that is not understood, each naming its line ("Tarnwick.ini line 7: Locked=maybe
    // is not 1 or 0, yes or no, true or false, on or off"); a station refuses to start on it.
    std::vector<std::string> StationProblems;
    // A path or a name whose line holds bytes that are not text in the file's encoding is not used
    // garbled: the key reads as empty, and this says so with its line ("Tarnwick.ini line 4: File=...jsonl
    // in section [Record] is not text in the file's encoding (Windows-1251)"); empty when it is text.
    // In [Station] such a value is one of StationProblems.
    std::string RecordFileNotText, DeviceNotText, FileNameNotText;

    // Takes the values from a file's contents; a key that is missing or not a number gives its default.
    void Read(const IniFile &ini);
    void ReadStation(const IniFile &ini);
    // Writes the keys the window keeps, in its order, over what the file holds; the rest of the file
    // stays. Our own keys are only read.
    void Write(IniFile &ini) const;

    // The filter kept after a firmware file: *.hex first after a .hex file.
    static const char *FilterAfter(bool hexFile) { return hexFile ? HexFirstFilter : BlcFirstFilter; }
};

// The settings file at path, read under the settings' lock (IniFileLock) where it comes within half a
// second, else without it; a missing or unreadable one reads as all defaults.
Settings LoadSettings(const std::string &path);

// What one write of the settings file came to.
struct SettingsWrite {
    enum Outcome { Written, LockHeld, Failed } outcome = Written;
    std::string why; // the diagnostic, unless written
};

// Adds count to the file's "Counter"/"Cnt" and, when rest is given, writes its other keys as the window
// does at its close; everything else the file holds stays. Read and replaced under the settings' lock
// (IniFileLock), waited for up to wait (0: one try, which is what a program's loop may afford). A file
// that is there but cannot be read whole, or is not a regular file, is left as it is; a link is written
// through to its target.
SettingsWrite WriteSettingsFile(const std::string &path, int count, const Settings *rest,
                                std::chrono::milliseconds wait);

// Writes settings into the file at path as the window does at its close, waiting for the lock as long as
// it takes another program to let go of it. Others may have counted into the file meanwhile: the count
// written is the file's own plus what this run added since it read counterRead. Empty when done, else
// the diagnostic that says why not.
std::string SaveSettings(const std::string &path, const Settings &settings, int counterRead);

// What a program says of whole images its settings file at path did not get: "2 boards with a whole image
// could not be counted in PATH".
std::string UncountedText(int wholeImages, const std::string &path);
// A SHA-256 as a person writes it (any case, blanks between groups allowed): its 64 hexadecimal digits in
// lower case, as the loader gives a file's; none when it is not one.
std::optional<std::string> Sha256Digest(const std::string &text);

// What a run owes the settings file: the whole images it counted and, at its end, the rest of its
// settings. A write is tried at once, away from the loop (FileWork) and without waiting; while another
// program holds the lock it is tried again on a timer, so that the loop the run is on never waits for the
// lock or the file. Nothing owed is dropped: a write that failed otherwise is tried again with the next
// count, and only the end's bound gives it up.
class SettingsWriter {
public:
    // How often a lock held by another program is tried again.
    static constexpr unsigned RetryMs = 50;
    // How long the end of a run waits for the lock: as long as a write always waited for it.
    static constexpr unsigned EndWaitMs = 10000;

    SettingsWriter(TimerQueue &timers, std::string path, FileWork &work = FileWork::Inline());
    ~SettingsWriter();
    SettingsWriter(const SettingsWriter &) = delete;
    SettingsWriter &operator=(const SettingsWriter &) = delete;

    // Adds whole images to what is owed, and tries to write it.
    void Count(int wholeImages);
    // The settings to write with the count at the end, and whole images still to add, tried by Finish:
    // their Counter is ignored, the file's own plus what is owed is written.
    void Save(const Settings &rest, int wholeImages = 0) {
        rest_ = rest;
        ++restGiven_;
        owed_ += wholeImages;
    }
    // The run's end: done(written) once nothing is owed (at once when that is so already), when a try
    // fails for a reason other than the lock, or when the lock is still held after EndWaitMs or GiveUp.
    void Finish(std::function<void(bool written)> done);
    void GiveUp();
    // Finish has not yet called its done: the lock is held, and waited for.
    bool Finishing() const { return static_cast<bool>(done_); }

    // Whole images not yet in the file.
    int Uncounted() const { return owed_; }
    // The last try found the lock held by another program.
    bool LockHeld() const { return lockHeld_; }
    // Why the last try wrote nothing; empty after one that wrote.
    const std::string &Trouble() const { return trouble_; }
    const std::string &Path() const { return path_; }
    // After every try: its outcome may have changed what is owed or why.
    std::function<void()> OnChanged;

private:
    void Try();
    void Tried(const SettingsWrite &write, int counted, std::uint64_t restSent);
    void Settle(bool written);

    std::string path_;
    FileWork &work_;
    int owed_ = 0;
    std::optional<Settings> rest_;
    std::uint64_t restGiven_ = 0; // which Save rest_ is
    bool inFlight_ = false;       // a try is with the worker
    bool again_ = false;          // more was owed while it was
    bool lockHeld_ = false;
    std::string trouble_;
    std::function<void(bool)> done_;
    std::shared_ptr<SettingsWriter *> self_; // what the worker's reply finds: null once this is gone
    TimerQueue::Timer retry_, deadline_;
};
