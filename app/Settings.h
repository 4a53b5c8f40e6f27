// "Tarnwick.ini", the program's only memory between runs, as a value: read from a file and written back
// without any window, by the window at its start and close and by a station that runs several.
#pragma once

#include <string>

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

    // Takes the values from a file's contents; a key that is missing or not a number gives its default.
    void Read(const IniFile &ini);
    // Writes the keys the window keeps, in its order, over what the file holds; the rest of the file
    // stays. Our own keys are only read.
    void Write(IniFile &ini) const;

    // The filter kept after a firmware file: *.hex first after a .hex file.
    static const char *FilterAfter(bool hexFile) { return hexFile ? HexFirstFilter : BlcFirstFilter; }
};

// The settings file at path; a missing or unreadable one reads as all defaults.
Settings LoadSettings(const std::string &path);

// Writes settings into the file at path as the window does at its close: read and replaced under the
// settings' lock (IniFileLock), keeping everything else the file holds. Others may have counted into the
// file meanwhile: the count written is the file's own plus what this run added since it read counterRead.
// A file that is there but cannot be read whole is left as it is. Empty when done, else the diagnostic
// that says why not.
std::string SaveSettings(const std::string &path, const Settings &settings, int counterRead);
