// The bridge functions through the vendor's own library, SiUSBXp.dll, loaded at run time where it is
// installed: for boards bound to the library's driver, which shows them as no COM port.
#pragma once

#include "PortList.h"

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

// The library, loaded once per process from the program's folder or the system folder, never from the
// current folder. loaded is false when it is absent or lacks a function; problem then says why
// ("SiUSBXp.dll: SI_SetLineControl missing"), or is empty when it is simply not installed.
struct LibraryState {
    bool loaded = false;
    std::string problem;
};
const LibraryState &SiUsbXpLibrary();

// How a DLL is loaded: LoadLibraryExW, or a test's stand-in.
using LoadLibraryExFn = HMODULE(WINAPI *)(LPCWSTR name, HANDLE file, DWORD flags);
// SiUSBXp.dll from the program's folder, else from the system folder, never from the current folder;
// on failure GetLastError() says why, ERROR_MOD_NOT_FOUND when it is in neither folder.
HMODULE LoadSiUsbXp(LoadLibraryExFn load = LoadLibraryExW);

// A library device as --port names it: "SiUSBXp:0" for device index 0.
std::string LibraryPortName(unsigned index);
// The index of a library device named so; false for any other name.
bool LibraryPortIndex(const std::string &name, unsigned *index);

// The backend over the library; with no library it lists no device.
std::unique_ptr<PortListBackend> MakeLibraryBridge();
// The library's devices, by name; empty without the library.
std::vector<std::string> ListLibraryPorts();
// The serial number of the library's device with this index now; empty when none is there or it has none.
std::string LibraryDeviceSerial(unsigned index);
// What else the library tells of that device (its path, which holds its instance); empty when nothing.
std::string LibraryDevicePlugging(unsigned index);
