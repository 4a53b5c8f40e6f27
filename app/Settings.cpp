// Reading and writing "Tarnwick.ini", the program's only memory between runs.
#include "IniFile.h"
#include "UTarnwick.h"
#include "Utf8Path.h"

#include <algorithm>
#include <filesystem>

namespace {
const char *const HexFirstFilter = "*.hex|*.hex|*.blc|*.blc|Any File|*.*";
const char *const BlcFirstFilter = "*.blc|*.blc|*.hex|*.hex|Any File|*.*";
} // namespace

void TForm1::ReadSettings() {
    if (SharedSettings) {
        ApplySettings(*SharedSettings);
        return;
    }
    IniFile ini(IniPath);
    ini.Load();  // a missing or unreadable file reads as all defaults
    ApplySettings(ini);
}

void TForm1::ApplySettings(const IniFile &ini) {
    // Our own key: the port to use instead of searching for bridges. Needed before any connect below.
    PortDevice = ini.ReadString("Port", "Device", "");
    // Our own key too: waits that end with the answer. The host may have turned it on already.
    FastMode = FastMode || ini.ReadBool("Port", "Fast", false);
    // And where the record of each update goes, unless the host named a file.
    if (RecordFile.empty())
        RecordFile = ini.ReadString("Record", "File", "");

    if (ini.SectionExists("LastFile")) {
        QuietLoad = true;
        FileName.clear();
        lbFileClick();
    }
    SECnt.SetValue(ini.ReadInteger("Counter", "Cnt", 0));
    CounterRead = SECnt.Value;
    Left = ini.ReadInteger("WindowPos", "Left", -1);
    Top = ini.ReadInteger("WindowPos", "Top", -1);
    rgMC.SetItemIndex(ini.ReadInteger("MCtype", "MC", 0));
    rgMCClick();
    const bool bin = ini.ReadBool("SaveTo Hex/Bin", "bin", true);
    rbBIN.SetChecked(bin);
    rbHEX.SetChecked(!bin);
    OpenDlg.Filter = ini.ReadString("LastFile", "FileOpenExt", HexFirstFilter);
    rgStopBt.SetItemIndex(ini.ReadInteger("Port", "Stop-bits", 0));
    rgWordLength.SetItemIndex(ini.ReadInteger("Port", "DataBits", 2));
    rgParity.SetItemIndex(ini.ReadInteger("Port", "Parity", 2));
    rgBaudRate.SetItemIndex(ini.ReadInteger("Port", "BodRate", 6));
}

void TForm1::WriteSettings() {
    // Others may count into the file meanwhile (a station in the same folder): it is read and replaced
    // under the settings' lock, and this run's count is added to the one it holds now.
    IniFileLock lock(IniPath);
    if (lock.TimedOut()) {
        Host.Diagnostic("Could not write the settings file " + IniPath + ": " + lock.Path() +
                        " is held by another program");
        return;
    }
    IniFile ini(IniPath);
    // Keep what others wrote into the file. One that is there but cannot be read whole is left as it
    // is: our keys alone written over it would lose everything else it holds.
    std::error_code ec;
    if (!ini.Load() && std::filesystem::exists(Utf8Path(IniPath), ec)) {
        Host.Diagnostic("Could not read the settings file " + IniPath + "; left as it was");
        return;
    }
    const int there = std::clamp(ini.ReadInteger("Counter", "Cnt", 0), SECnt.MinValue, SECnt.MaxValue);
    ini.WriteString("LastFile", "FName", FileName);
    ini.WriteInteger("Counter", "Cnt",
                     std::clamp(there + SECnt.Value - CounterRead, SECnt.MinValue, SECnt.MaxValue));
    ini.WriteInteger("WindowPos", "Left", Left);
    ini.WriteInteger("WindowPos", "Top", Top);
    ini.WriteString("LastFile", "FileOpenExt", FileExtensionIs(".hex") ? HexFirstFilter : BlcFirstFilter);
    ini.WriteBool("SaveTo Hex/Bin", "bin", rbBIN.Checked);
    ini.WriteInteger("Port", "Stop-bits", rgStopBt.ItemIndex);
    ini.WriteInteger("Port", "DataBits", rgWordLength.ItemIndex);
    ini.WriteInteger("Port", "Parity", rgParity.ItemIndex);
    ini.WriteInteger("Port", "BodRate", rgBaudRate.ItemIndex);
    ini.WriteInteger("MCtype", "MC", rgMC.ItemIndex);
    if (!ini.Save())
        Host.Diagnostic("Could not write the settings file " + IniPath);
}

std::string TForm1::AddToCounter(const std::string &iniPath, int count) {
    IniFileLock lock(iniPath);
    if (lock.TimedOut())
        return lock.Path() + " is held by another program";
    IniFile ini(iniPath);
    std::error_code ec;
    if (!ini.Load() && std::filesystem::exists(Utf8Path(iniPath), ec))
        return "it cannot be read";
    const int there = std::clamp(ini.ReadInteger("Counter", "Cnt", 0), 0, CounterMax);
    ini.WriteInteger("Counter", "Cnt", std::clamp(there + count, 0, CounterMax));
    if (!ini.Save())
        return "it cannot be written";
    return {};
}
